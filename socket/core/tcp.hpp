// What other units (socket.tls) may do with a TCP client besides its methods.
#pragma once

#include "io.hpp"
#include "lua_compat.hpp"
#include "stream.hpp"

// The way of shutdown named by argument `index` ("receive", "send" or "both", the default) as
// plat_shutdown takes it; raises an argument error for any other.
int check_shutdown_method(lua_State* L, int index);

// Checks that the value at index is a tcp{client} (raising the usual type error otherwise) and
// tells whether received bytes wait unread in its window.
bool tcp_client_buffered(lua_State* L, int index);

// Hands the client's descriptor and limits over to the caller: the object is left closed, its
// window as it was. The value at index must have passed tcp_client_buffered.
SocketHandle tcp_hand_over(lua_State* L, int index, TimeoutState* limits);

// The stream of the value at index when it is a tcp{client} (its metatable the client class's),
// else null; raises nothing. For native code that sends bytes it did not get as a Lua string.
StreamBuffer* tcp_client_stream(lua_State* L, int index);
