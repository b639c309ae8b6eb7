#include "steps.hpp"

int open_buffer(lua_State*) { return 0; }
