// setoption: per-class tables of named options and the dispatcher over them.
#pragma once

#include "io.hpp"
#include "lua_compat.hpp"

struct OptionEntry {
  const char* name;
  int (*handler)(lua_State* L, SocketHandle* handle);  // value at argument 3
};

// The tables end with {nullptr, nullptr}.
extern const OptionEntry kTcpOptions[];
extern const OptionEntry kUdpOptions[];
// Those of IPv6 sockets: the ones above that apply to IPv6, and the IPv6 level's own.
extern const OptionEntry kTcp6Options[];
extern const OptionEntry kUdp6Options[];

// Argument 2 names the option; returns the handler's result count.
int set_option(lua_State* L, const OptionEntry* options, SocketHandle* handle);
