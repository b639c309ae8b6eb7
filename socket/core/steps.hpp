// The registration steps of socket.core, each defined by its own unit. Each is called with the
// module table on top of the stack, registers into it and leaves the stack as it found it.
#pragma once

#include "lua_compat.hpp"

int open_auxiliar(lua_State* L);
int open_except(lua_State* L);
int open_timeout(lua_State* L);
int open_buffer(lua_State* L);
int open_inet(lua_State* L);
int open_tcp(lua_State* L);
int open_udp(lua_State* L);
int open_select(lua_State* L);
int open_poller(lua_State* L);
int open_resolver(lua_State* L);
