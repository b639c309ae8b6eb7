// socket.poller: a persistent interest set of socket objects (see docs/poller.md).
#pragma once

#include "io.hpp"
#include "lua_compat.hpp"

// Called by an object's close before its descriptor goes: every poller of the state that holds
// the object (at `index`) under `handle` forgets it, while the descriptor is still open (so that
// the system's set lets go of it too, and a descriptor reused later is never reported as this
// object). Costs one registry look-up where no poller was ever made.
void poller_forget_handle(lua_State* L, int index, SocketHandle handle);

// Registration step: socket.poller.
int open_poller(lua_State* L);
