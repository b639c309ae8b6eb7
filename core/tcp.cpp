/*
 * Supplies an opener that ignores its state and returns zero results.
 */
#include "steps.hpp"

int open_tcp(lua_State*) { return 0; }
