/*
 * Supplies an opener that leaves the Lua stack alone, returning zero results.
 */
#include "inet.hpp"

int open_inet(lua_State*) { return 0; }
