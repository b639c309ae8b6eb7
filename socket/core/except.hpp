// Try and protected functions: protocol code raises failures as a wrapped error (a plain table
// whose entry 1 is the message) and turns them back into nil, message at its public boundary.
#pragma once

#include "lua_compat.hpp"

// Registration step: newtry and protect.
int open_except(lua_State* L);
