/*
 * Supplies an opener that adds nothing to Lua, returning zero results.
 */
#include "steps.hpp"

int open_select(lua_State*) { return 0; }
