// setoption: the per-class option tables and the handlers that check a Lua value and apply it.
#include "options.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "auxiliar.hpp"
#include "inet.hpp"
#include "numbers.hpp"
#include "outcome.hpp"
#include "platform.hpp"

namespace {

// Zero from the platform call gives 1; any other code gives nil and the same fixed text, so the
// code itself never reaches Lua.
int push_applied(lua_State* L, int platform_result) {
  return push_outcome(L, platform_result != 0 ? "setsockopt failed" : nullptr);
}

// Shared by the on/off options: argument 3 becomes the int 1 or 0 that the platform layer hands to
// setsockopt.
int set_flag(lua_State* L, SocketHandle* handle, SocketOption option) {
  const int value = require_boolean(L, 3) ? 1 : 0;
  return push_applied(L, plat_set_int_option(handle, option, value));
}

int opt_keepalive(lua_State* L, SocketHandle* h) { return set_flag(L, h, SocketOption::KeepAlive); }
int opt_reuseaddr(lua_State* L, SocketHandle* h) {
  return set_flag(L, h, SocketOption::ReuseAddress);
}
int opt_nodelay(lua_State* L, SocketHandle* h) { return set_flag(L, h, SocketOption::NoDelay); }
int opt_dontroute(lua_State* L, SocketHandle* h) { return set_flag(L, h, SocketOption::DontRoute); }
int opt_broadcast(lua_State* L, SocketHandle* h) { return set_flag(L, h, SocketOption::Broadcast); }
int opt_multicast_loop(lua_State* L, SocketHandle* h) {
  return set_flag(L, h, SocketOption::MulticastLoop);
}

int opt_multicast_ttl(lua_State* L, SocketHandle* h) {
  // No range check is made here: -1 passes through low_32_bits as 4294967295 and the cast brings
  // back -1, while 2^32 + 5 arrives as 5.
  const auto ttl = static_cast<int32_t>(low_32_bits(luaL_checknumber(L, 3)));
  return push_applied(L, plat_set_int_option(h, SocketOption::MulticastTtl, ttl));
}

// Linger times are kept to 16 bits, so no value can reach the kernel as negative or huge.
int opt_linger(lua_State* L, SocketHandle* h) {
  luaL_checktype(L, 3, LUA_TTABLE);
  lua_getfield(L, 3, "on");
  // Only a real boolean passes, so a missing field or the number 1 is an error; the 'timeout'
  // check below is looser, as lua_isnumber also takes a numeric string such as "30".
  if (!lua_isboolean(L, -1)) raise_arg_error(L, 3, "boolean 'on' field expected");
  const bool on = lua_toboolean(L, -1) != 0;
  lua_getfield(L, 3, "timeout");
  if (!lua_isnumber(L, -1)) raise_arg_error(L, 3, "number 'timeout' field expected");
  // Out-of-range times wrap rather than fail: 65537 becomes 1 and -1 becomes 65535.
  const uint16_t seconds = low_16_bits(lua_tonumber(L, -1));
  lua_pop(L, 2);
  return push_applied(L, plat_set_linger(h, on, seconds));
}

// A field of the membership table as an address: "*" (when allowed) is the any-address.
uint32_t membership_address(lua_State* L, const char* field, bool wildcard) {
  lua_getfield(L, 3, field);
  if (!lua_isstring(L, -1)) {
    raise_arg_error(L, 3, lua_pushfstring(L, "string '%s' field expected", field));
  }
  // For a number field this converts the stack copy, and `text` then points into that copy, so the
  // pop must wait until parsing is done.
  const char* text = lua_tostring(L, -1);
  uint32_t address = 0;
  // The wildcard leaves `address` at 0, the any-address. Other text must be a dotted quad, as host
  // names are not looked up here.
  if (!(wildcard && std::strcmp(text, "*") == 0) && !parse_dotted_quad(text, &address)) {
    raise_arg_error(L, 3, lua_pushfstring(L, "invalid '%s' ip address", field));
  }
  lua_pop(L, 1);
  return address;
}

int set_membership(lua_State* L, SocketHandle* h, SocketOption option) {
  luaL_checktype(L, 3, LUA_TTABLE);
  // Both fields are checked before the socket is touched, so a bad 'interface' raises an error
  // with no membership changed. The group has no wildcard: "*" is refused.
  const uint32_t group = membership_address(L, "multiaddr", false);
  const uint32_t interface = membership_address(L, "interface", true);
  return push_applied(L, plat_set_membership(h, option, group, interface));
}

int opt_add_membership(lua_State* L, SocketHandle* h) {
  return set_membership(L, h, SocketOption::AddMembership);
}
int opt_drop_membership(lua_State* L, SocketHandle* h) {
  return set_membership(L, h, SocketOption::DropMembership);
}

int opt_v6only(lua_State* L, SocketHandle* h) { return set_flag(L, h, SocketOption::Ipv6Only); }
int opt_multicast_loop6(lua_State* L, SocketHandle* h) {
  return set_flag(L, h, SocketOption::Ipv6MulticastLoop);
}

// Hop limits: 0..255, or -1 for the system's default.
int set_hops(lua_State* L, SocketHandle* h, SocketOption option) {
  const double hops = luaL_checknumber(L, 3);
  if (!(hops >= -1 && hops <= 255)) raise_arg_error(L, 3, "hop limit out of range (-1 to 255)");
  return push_applied(L, plat_set_int_option(h, option, static_cast<int>(hops)));
}
int opt_unicast_hops(lua_State* L, SocketHandle* h) {
  return set_hops(L, h, SocketOption::Ipv6UnicastHops);
}
int opt_multicast_hops(lua_State* L, SocketHandle* h) {
  return set_hops(L, h, SocketOption::Ipv6MulticastHops);
}

// An IPv6 membership table: "multiaddr" an IPv6 literal, "interface" an interface's name or
// number, "*" or 0 for the system's choice.
int set_membership6(lua_State* L, SocketHandle* h, SocketOption option) {
  luaL_checktype(L, 3, LUA_TTABLE);
  lua_getfield(L, 3, "multiaddr");
  if (!lua_isstring(L, -1)) raise_arg_error(L, 3, "string 'multiaddr' field expected");
  NetAddress group;
  if (!plat_parse_ipv6(lua_tostring(L, -1), 0, &group)) {
    raise_arg_error(L, 3, "invalid 'multiaddr' ip address");
  }
  lua_getfield(L, 3, "interface");
  unsigned interface = 0;
  if (!lua_isnil(L, -1)) {
    if (!lua_isstring(L, -1)) raise_arg_error(L, 3, "string 'interface' field expected");
    const char* name = lua_tostring(L, -1);
    if (std::strcmp(name, "*") != 0 && std::strcmp(name, "0") != 0) {
      interface = plat_interface_index(name);
      if (interface == 0) raise_arg_error(L, 3, "invalid 'interface' interface");
    }
  }
  lua_pop(L, 2);
  return push_applied(L, plat_set_membership6(h, option, plat_ipv6_bytes(&group), interface));
}
int opt_add_membership6(lua_State* L, SocketHandle* h) {
  return set_membership6(L, h, SocketOption::Ipv6AddMembership);
}
int opt_drop_membership6(lua_State* L, SocketHandle* h) {
  return set_membership6(L, h, SocketOption::Ipv6DropMembership);
}

}  // namespace

const OptionEntry kTcp6Options[] = {
    {"keepalive", opt_keepalive}, {"reuseaddr", opt_reuseaddr},
    {"tcp-nodelay", opt_nodelay}, {"linger", opt_linger},
    {"ipv6-v6only", opt_v6only},  {"ipv6-unicast-hops", opt_unicast_hops},
    {nullptr, nullptr},
};

const OptionEntry kUdp6Options[] = {
    {"dontroute", opt_dontroute},
    {"reuseaddr", opt_reuseaddr},
    {"ipv6-v6only", opt_v6only},
    {"ipv6-unicast-hops", opt_unicast_hops},
    {"ipv6-multicast-hops", opt_multicast_hops},
    {"ipv6-multicast-loop", opt_multicast_loop6},
    {"ipv6-add-membership", opt_add_membership6},
    {"ipv6-drop-membership", opt_drop_membership6},
    {nullptr, nullptr},
};

const OptionEntry kTcpOptions[] = {
    {"keepalive", opt_keepalive}, {"reuseaddr", opt_reuseaddr}, {"tcp-nodelay", opt_nodelay},
    {"linger", opt_linger},       {nullptr, nullptr},
};

const OptionEntry kUdpOptions[] = {
    {"dontroute", opt_dontroute},
    {"broadcast", opt_broadcast},
    {"reuseaddr", opt_reuseaddr},
    {"ip-multicast-ttl", opt_multicast_ttl},
    {"ip-multicast-loop", opt_multicast_loop},
    {"ip-add-membership", opt_add_membership},
    {"ip-drop-membership", opt_drop_membership},
    {nullptr, nullptr},
};

int set_option(lua_State* L, const OptionEntry* options, SocketHandle* handle) {
  size_t length = 0;
  const char* name = luaL_checklstring(L, 2, &length);
  // Comparing lengths first keeps a name with an embedded zero byte from matching: "linger\0x" has
  // length 8, not 6.
  for (const OptionEntry* entry = options; entry->name; ++entry)
    if (std::strlen(entry->name) == length && std::memcmp(entry->name, name, length) == 0)
      return entry->handler(L, handle);
  char message[64];
  // The precision caps the name at 35 bytes, so the longest message is 20 + 35 + 1 characters plus
  // the terminator, 57 of the 64 bytes.
  std::snprintf(message, sizeof message, "unsupported option `%.35s'", name);
  raise_arg_error(L, 2, message);
}
