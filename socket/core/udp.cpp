// UDP objects: the udp constructor and the methods of udp{connected} and udp{unconnected}.
// Datagrams are read whole into a buffer on the stack of the call; nothing is kept between
// calls, so a UDP object is never dirty.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "auxiliar.hpp"
#include "inet.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "platform.hpp"
#include "poller.hpp"
#include "select.hpp"
#include "steps.hpp"

namespace {

// The class name doubles as the connection state: meth_setpeername moves an object between these
// two classes, and check_class then decides which methods accept it.
constexpr const char* kConnected = "udp{connected}";
constexpr const char* kUnconnected = "udp{unconnected}";
// Group joined by both classes in open_udp, for the methods that work in either state.
constexpr const char* kAny = "udp{any}";
// Serves as both the default receive size and the length of the stack buffer in receive_datagram,
// so raising it costs stack on every receive.
constexpr uint32_t kDatagramMax = 8192;

struct UdpObject {
  SocketHandle handle;
  TimeoutState limits;
  int family;  // kFamilyInet or kFamilyInet6: how addresses are read, which options apply
};

UdpObject* check_any(lua_State* L) { return static_cast<UdpObject*>(require_group(L, kAny, 1)); }

UdpObject* check_class(lua_State* L, const char* class_name) {
  return static_cast<UdpObject*>(require_class(L, class_name, 1));
}

// Any size outside 0..8191 (negative, huge, NaN) reads the largest datagram we take.
size_t check_size(lua_State* L, int index) {
  // Truncation comes before the range test, so -0.5 becomes -0.0 and asks for zero bytes, while -1
  // falls back to 8192.
  const double size = std::trunc(luaL_optnumber(L, index, kDatagramMax));
  // The test is made on the double because converting a negative, NaN or huge value to size_t is
  // undefined.
  return size >= 0 && size < kDatagramMax ? static_cast<size_t>(size) : kDatagramMax;
}

// A zero-byte read is the Closed status; on a datagram socket it means an empty datagram or a
// closed object, never a peer's end of stream.
const char* udp_message(int code) {
  return code == kIoClosed ? "refused" : plat_socket_message(code);
}

int push_udp_failure(lua_State* L, int code) { return push_failure(L, udp_message(code)); }

int create_of_family(lua_State* L, int family) {
  // The object exists before its descriptor, so a failed allocation cannot leak one.
  auto* udp = static_cast<UdpObject*>(lua_newuserdata(L, sizeof(UdpObject)));
  udp->handle = kInvalidSocket;
  udp->family = family;
  limits_init(&udp->limits, -1, -1);
  assign_class(L, kUnconnected, -1);
  if (const char* failure = create_inet_socket(&udp->handle, kSocketDatagram, family)) {
    return push_failure(L, failure);
  }
  plat_set_nonblocking(&udp->handle);
  return 1;
}

int udp_create(lua_State* L) { return create_of_family(L, kFamilyInet); }
int udp6_create(lua_State* L) { return create_of_family(L, kFamilyInet6); }

// Passes no address, so the object must already have a peer. The data goes out in one plat_send
// call, with no loop over a remainder, since a datagram is sent as a unit.
int meth_send(lua_State* L) {
  UdpObject* udp = check_class(L, kConnected);
  size_t count = 0;
  const char* data = luaL_checklstring(L, 2, &count);
  size_t sent = 0;
  // limits_start marks the beginning of a new operation, so the total limit counts afresh for each
  // call.
  const int r = plat_send(&udp->handle, data, count, &sent, limits_start(&udp->limits));
  if (r != kIoDone) return push_udp_failure(L, r);
  lua_pushinteger(L, static_cast<lua_Integer>(sent));
  return 1;
}

int meth_sendto(lua_State* L) {
  UdpObject* udp = check_class(L, kUnconnected);
  size_t count = 0;
  const char* data = luaL_checklstring(L, 2, &count);
  const char* address = luaL_checkstring(L, 3);
  const int port = check_port(L, 4);
  // Literals only: names are not resolved. An IPv6 object takes IPv6 literals and dotted
  // quads (as IPv4-mapped addresses).
  NetAddress to;
  uint32_t host = 0;
  const bool quad = parse_dotted_quad(address, &host);
  if (!quad && (udp->family != kFamilyInet6 || !plat_parse_ipv6(address, 0, &to))) {
    raise_arg_error(L, 3, kInvalidAddress);
  }
  if (port < 0) return push_failure(L, kInvalidPort);
  if (!quad) {
    plat_address_set_port(&to, static_cast<uint16_t>(port));
  } else if (udp->family == kFamilyInet6) {
    plat_address_ipv4_mapped(&to, host, static_cast<uint16_t>(port));
  } else {
    plat_address_ipv4(&to, host, static_cast<uint16_t>(port));
  }
  size_t sent = 0;
  const int r = plat_send_to(&udp->handle, data, count, &sent, as_sockaddr(&to), to.length,
                             limits_start(&udp->limits));
  if (r != kIoDone) return push_udp_failure(L, r);
  lua_pushinteger(L, static_cast<lua_Integer>(sent));
  return 1;
}

// Both receive forms: the sender is reported when `from` is given.
int receive_datagram(lua_State* L, UdpObject* udp, NetAddress* from) {
  const size_t size = check_size(L, 2);
  char datagram[kDatagramMax];
  size_t received = 0;
  unsigned length = from ? sizeof from->bytes : 0;
  const int r =
      plat_receive_from(&udp->handle, datagram, size, &received, from ? as_sockaddr(from) : nullptr,
                        from ? &length : nullptr, limits_start(&udp->limits));
  if (r != kIoDone) return push_udp_failure(L, r);
  lua_pushlstring(L, datagram, received);
  if (!from) return 1;
  from->length = length;
  push_net_address(L, from);
  return 3;
}

int meth_receive(lua_State* L) { return receive_datagram(L, check_any(L), nullptr); }

int meth_receivefrom(lua_State* L) {
  NetAddress from;
  return receive_datagram(L, check_class(L, kUnconnected), &from);
}

int meth_setpeername(lua_State* L) {
  UdpObject* udp = check_any(L);
  const char* address = luaL_checkstring(L, 2);
  const bool drop_peer = std::strcmp(address, "*") == 0;
  const int port = drop_peer && lua_isnoneornil(L, 3) ? 0 : check_port(L, 3);
  if (port < 0) return push_failure(L, kInvalidPort);
  if (const char* failure =
          connect_inet(&udp->handle, address, port, limits_start(&udp->limits), udp->family)) {
    return push_failure(L, failure);
  }
  assign_class(L, drop_peer ? kUnconnected : kConnected, 1);
  return push_success(L);
}

int meth_setsockname(lua_State* L) {
  UdpObject* udp = check_class(L, kUnconnected);
  const char* address = luaL_checkstring(L, 2);
  const int port = check_port(L, 3);
  if (port < 0) return push_failure(L, kInvalidPort);
  return push_outcome(L, bind_inet(&udp->handle, address, port, udp->family));
}

int meth_getpeername(lua_State* L) {
  return push_peer_address(L, &check_class(L, kConnected)->handle);
}

int meth_getsockname(lua_State* L) { return push_local_address(L, &check_any(L)->handle); }

int meth_setoption(lua_State* L) {
  UdpObject* udp = check_any(L);
  return set_option(L, udp->family == kFamilyInet6 ? kUdp6Options : kUdpOptions, &udp->handle);
}

int meth_settimeout(lua_State* L) { return timeout_meth_settimeout(L, &check_any(L)->limits); }

int meth_getfd(lua_State* L) {
  lua_pushinteger(L, check_any(L)->handle);
  return 1;
}

int meth_setfd(lua_State* L) {
  UdpObject* udp = check_any(L);
  udp->handle = static_cast<SocketHandle>(low_32_bits(luaL_checknumber(L, 2)));
  // The descriptor says which family it is; addresses and options follow it.
  udp->family = plat_socket_family(&udp->handle) == kFamilyInet6 ? kFamilyInet6 : kFamilyInet;
  return 0;
}

int meth_dirty(lua_State* L) {
  check_any(L);
  lua_pushboolean(L, 0);
  return 1;
}

int meth_close(lua_State* L) {
  UdpObject* udp = check_any(L);
  poller_forget_handle(L, 1, udp->handle);
  plat_destroy(&udp->handle);
  return push_success(L);
}

// The finalizer closes as close does, and leaves alone whatever else carries the metatable (a
// table given it by setmetatable is finalized too, from Lua 5.2 on): a finalizer that raises
// would surface as an error at whatever allocation set off the collection.
int meth_collect(lua_State* L) {
  auto* udp = static_cast<UdpObject*>(probe_group(L, kAny, 1));
  if (udp == nullptr) return 0;
  poller_forget_handle(L, 1, udp->handle);
  plat_destroy(&udp->handle);
  return 0;
}

const luaL_Reg kMethods[] = {
    {"__gc", meth_collect},
    {"__tostring", describe_object},
    {"close", meth_close},
    {"dirty", meth_dirty},
    {"getfd", meth_getfd},
    {"getpeername", meth_getpeername},
    {"getsockname", meth_getsockname},
    {"receive", meth_receive},
    {"receivefrom", meth_receivefrom},
    {"send", meth_send},
    {"sendto", meth_sendto},
    {"setfd", meth_setfd},
    {"setoption", meth_setoption},
    {"setpeername", meth_setpeername},
    {"setsockname", meth_setsockname},
    {"settimeout", meth_settimeout},
    {nullptr, nullptr},
};

SocketHandle descriptor_of(void* object) { return static_cast<UdpObject*>(object)->handle; }

// Registered by address for both classes, so it needs static lifetime.
const SelectProbe kProbe = {meth_getfd, meth_dirty, descriptor_of, nullptr};

const luaL_Reg kFunctions[] = {
    {"udp", udp_create},
    {"udp6", udp6_create},
    {nullptr, nullptr},
};

}  // namespace

// Defines the classes first, because the group and probe registrations refer to them by name.
int open_udp(lua_State* L) {
  define_class(L, kConnected, kMethods);
  define_class(L, kUnconnected, kMethods);
  join_group(L, kConnected, kAny);
  join_group(L, kUnconnected, kAny);
  join_group(L, kConnected, "select{able}");
  join_group(L, kUnconnected, "select{able}");
  select_register_probe(L, kConnected, &kProbe);
  select_register_probe(L, kUnconnected, &kProbe);
  compat_setfuncs(L, kFunctions);
  return 0;
}
