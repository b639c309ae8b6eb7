/*
 * Supplies an opener that pushes nothing and reports zero results.
 */
#include "steps.hpp"

int open_udp(lua_State*) { return 0; }
