// Addressing for the socket objects of both families, and the resolver functions of socket.dns.
#include "inet.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "numbers.hpp"
#include "outcome.hpp"

namespace {

// An empty text names no host; the resolver would answer with an internal failure of its own.
int lookup_name(const char* name, hostent** entry) {
  return name[0] == '\0' ? kHostNotFound : plat_host_by_name(name, entry);
}

// The resolver's entries hold IPv4 addresses as 4 bytes in network byte order.
uint32_t address_bytes(const char* bytes) {
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// The first address of a forward lookup of `name`; 0 or a resolver code.
int resolve_first(const char* name, uint32_t* address) {
  hostent* entry = nullptr;
  const int r = lookup_name(name, &entry);
  if (r != 0) return r;
  char* const* addresses = plat_entry_addresses(entry);
  if (!addresses[0]) return kNoData;
  *address = address_bytes(addresses[0]);
  return 0;
}

// A Lua string may hold a zero byte, which the resolver would read as the end of the name; no
// host has such a name, so it is not looked up at all.
const char* check_host_text(lua_State* L, int index) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  return std::strlen(text) == length ? text : nullptr;
}

void push_string_list(lua_State* L, char* const* list) {
  lua_newtable(L);
  for (int i = 0; list && list[i]; ++i) {
    lua_pushstring(L, list[i]);
    lua_rawseti(L, -2, i + 1);
  }
}

bool looks_ipv6(const char* text) { return std::strchr(text, ':') != nullptr; }

// A record of IPv6 addresses, shaped as push_host_record's: the name, no aliases, the list.
void push_ipv6_record(lua_State* L, const char* name, const NetAddress* list, size_t count) {
  lua_createtable(L, 0, 3);
  lua_pushstring(L, name);
  lua_setfield(L, -2, "name");
  lua_newtable(L);
  lua_setfield(L, -2, "alias");
  lua_createtable(L, static_cast<int>(count), 0);
  for (size_t i = 0; i < count; ++i) {
    char text[kAddressTextMax];
    plat_address_text(&list[i], text, sizeof text);
    lua_pushstring(L, text);
    lua_rawseti(L, -2, static_cast<int>(i) + 1);
  }
  lua_setfield(L, -2, "ip");
}

// toip and tohostname of an IPv6 literal: the address needs no lookup (toip gives it back
// without asking the resolver anything); its name does.
int dns_lookup_ipv6(lua_State* L, const char* text, bool want_name) {
  NetAddress address;
  if (!plat_parse_ipv6(text, 0, &address)) return push_failure(L, kInvalidAddress);
  char literal[kAddressTextMax];
  plat_address_text(&address, literal, sizeof literal);
  const char* name = literal;
  uint32_t mapped = 0;
  if (want_name && plat_address_mapped_ipv4(&address, &mapped)) {
    // An IPv4-mapped address has the name of its IPv4 address.
    hostent* entry = nullptr;
    const int r = plat_host_by_address(&mapped, 4, &entry);
    if (r != 0) return push_failure(L, plat_host_message(r));
    name = plat_entry_name(entry);
  } else if (want_name) {
    const int r = plat_name_of(&address, &name);
    if (r != 0) return push_failure(L, plat_host_message(r));
  }
  lua_pushstring(L, want_name ? name : literal);
  push_ipv6_record(L, name, &address, 1);
  return 2;
}

int dns_lookup(lua_State* L, bool want_name) {
  const char* text = check_host_text(L, 1);
  if (text && looks_ipv6(text)) return dns_lookup_ipv6(L, text, want_name);
  hostent* entry = nullptr;
  const int r = text ? lookup_host(text, &entry) : kHostNotFound;
  char* const* addresses = r == 0 ? plat_entry_addresses(entry) : nullptr;
  if (r != 0 || (!want_name && !addresses[0])) {
    // A name with IPv6 addresses only.
    const NetAddress* list = nullptr;
    size_t count = 0;
    if (text && (r == kHostNotFound || r == kNoData || r == 0) &&
        plat_resolve(text, kFamilyInet6, false, &list, &count) == 0) {
      if (want_name) {
        lua_pushstring(L, text);
      } else {
        char first[kAddressTextMax];
        plat_address_text(&list[0], first, sizeof first);
        lua_pushstring(L, first);
      }
      push_ipv6_record(L, text, list, count);
      return 2;
    }
    return push_failure(L, plat_host_message(r != 0 ? r : kNoData));
  }
  if (want_name) {
    lua_pushstring(L, plat_entry_name(entry));
  } else {
    char quad[16];
    format_dotted_quad(address_bytes(addresses[0]), quad);
    lua_pushstring(L, quad);
  }
  push_host_record(L, entry);
  return 2;
}

// Every address of a name, both families, in the resolver's order: an array of
// { family = "inet" or "inet6", addr = text }. Literals are taken as they are.
int dns_getaddrinfo(lua_State* L) {
  const char* text = check_host_text(L, 1);
  if (!text) return push_failure(L, plat_host_message(kHostNotFound));
  NetAddress literal;
  const NetAddress* list = &literal;
  size_t count = 1;
  uint32_t quad = 0;
  if (looks_ipv6(text)) {
    if (!plat_parse_ipv6(text, 0, &literal)) return push_failure(L, kInvalidAddress);
  } else if (parse_dotted_quad(text, &quad)) {
    plat_address_ipv4(&literal, quad, 0);
  } else {
    const int r = plat_resolve(text, kFamilyUnspecified, false, &list, &count);
    if (r != 0) return push_failure(L, plat_host_message(r));
  }
  lua_createtable(L, static_cast<int>(count), 0);
  for (size_t i = 0; i < count; ++i) {
    char address[kAddressTextMax];
    plat_address_text(&list[i], address, sizeof address);
    lua_createtable(L, 0, 2);
    lua_pushstring(L, family_name(plat_address_family(&list[i])));
    lua_setfield(L, -2, "family");
    lua_pushstring(L, address);
    lua_setfield(L, -2, "addr");
    lua_rawseti(L, -2, static_cast<int>(i) + 1);
  }
  return 1;
}

int dns_toip(lua_State* L) { return dns_lookup(L, false); }
int dns_tohostname(lua_State* L) { return dns_lookup(L, true); }

int dns_gethostname(lua_State* L) {
  char name[257];
  name[256] = '\0';
  if (plat_host_name(name, 256) != 0) return push_failure(L, "gethostname failed");
  lua_pushstring(L, name);
  return 1;
}

const luaL_Reg kDns[] = {
    {"toip", dns_toip},
    {"tohostname", dns_tohostname},
    {"gethostname", dns_gethostname},
    {"getaddrinfo", dns_getaddrinfo},
    {nullptr, nullptr},
};

using NameQuery = int (*)(SocketHandle*, sockaddr*, unsigned*);

int push_socket_name(lua_State* L, SocketHandle* handle, NameQuery query, const char* failure) {
  NetAddress address{};
  address.length = sizeof address.bytes;
  if (query(handle, as_sockaddr(&address), &address.length) != 0) return push_failure(L, failure);
  push_net_address(L, &address);
  if (plat_address_family(&address) != kFamilyInet6) return 2;
  lua_pushstring(L, "inet6");
  return 3;
}

// The IPv6 socket address of a text: a literal, a dotted quad (mapped), or a name.
const char* make_ipv6_address(const char* text, unsigned short port, NetAddress* out) {
  uint32_t quad = 0;
  if (looks_ipv6(text)) return plat_parse_ipv6(text, port, out) ? nullptr : kInvalidAddress;
  if (parse_dotted_quad(text, &quad)) {
    plat_address_ipv4_mapped(out, quad, port);
    return nullptr;
  }
  const NetAddress* list = nullptr;
  size_t count = 0;
  const int r = plat_resolve(text, kFamilyInet6, true, &list, &count);
  if (r != 0) return plat_host_message(r);
  *out = list[0];
  plat_address_set_port(out, port);
  return nullptr;
}

}  // namespace

// sscanf's %lu, as the address grammar is that of "%u.%u.%u.%u": white space before a number
// is tolerated, decimal only. The wider conversion keeps a part such as 4294967297 from
// wrapping around into a small, valid-looking number.
bool parse_dotted_quad(const char* text, uint32_t* address) {
  unsigned long part[4];
  int consumed = 0;
  const int converted =
      std::sscanf(text, "%lu.%lu.%lu.%lu%n", &part[0], &part[1], &part[2], &part[3], &consumed);
  if (converted <= 0 || consumed == 0 || text[consumed] != '\0') return false;
  for (unsigned long p : part)
    if (p > 255) return false;
  if (address) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(part[0]), static_cast<unsigned char>(part[1]),
        static_cast<unsigned char>(part[2]), static_cast<unsigned char>(part[3])};
    std::memcpy(address, bytes, sizeof bytes);
  }
  return true;
}

void format_dotted_quad(uint32_t address, char* out) {
  unsigned char b[4];
  std::memcpy(b, &address, sizeof b);
  std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

int lookup_host(const char* text, hostent** entry) {
  uint32_t address;
  if (parse_dotted_quad(text, &address)) return plat_host_by_address(&address, 4, entry);
  return lookup_name(text, entry);
}

int check_port(lua_State* L, int index) { return port_number(luaL_checknumber(L, index)); }

void push_host_record(lua_State* L, const hostent* entry) {
  lua_createtable(L, 0, 3);
  lua_pushstring(L, plat_entry_name(entry));
  lua_setfield(L, -2, "name");
  push_string_list(L, plat_entry_aliases(entry));
  lua_setfield(L, -2, "alias");
  lua_newtable(L);
  char* const* addresses = plat_entry_addresses(entry);
  for (int i = 0; addresses[i]; ++i) {
    char quad[16];
    format_dotted_quad(address_bytes(addresses[i]), quad);
    lua_pushstring(L, quad);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "ip");
}

const char* const kInvalidAddress = "invalid ip address";

const char* family_name(int family) { return family == kFamilyInet6 ? "inet6" : "inet"; }

const char* make_address(int family, const char* text, unsigned short port, NetAddress* out) {
  if (family == kFamilyInet6) return make_ipv6_address(text, port, out);
  uint32_t host = 0;
  if (!parse_dotted_quad(text, &host)) {
    const int r = resolve_first(text, &host);
    if (r != 0) return plat_host_message(r);
  }
  plat_address_ipv4(out, host, port);
  return nullptr;
}

const char* create_inet_socket(SocketHandle* handle, int type, int family) {
  const int r = plat_create(handle, family, type, 0);
  return r == 0 ? nullptr : plat_socket_message(r);
}

namespace {

const char* connect_inet6(SocketHandle* handle, const char* address, unsigned short port,
                          TimeoutState* limits) {
  if (std::strcmp(address, "*") == 0) {
    // As for IPv4: the unspecified family drops a datagram socket's peer.
    Ipv4Address none{};
    plat_ipv4_make(&none, kFamilyUnspecified, 0, port);
    return plat_socket_message(
        plat_connect(handle, as_sockaddr(&none), kIpv4AddressLength, limits));
  }
  NetAddress target;
  if (const char* failure = make_ipv6_address(address, port, &target)) return failure;
  return plat_socket_message(plat_connect(handle, as_sockaddr(&target), target.length, limits));
}

}  // namespace

const char* connect_inet(SocketHandle* handle, const char* address, unsigned short port,
                         TimeoutState* limits, int family) {
  if (family == kFamilyInet6) return connect_inet6(handle, address, port, limits);
  Ipv4Address target{};
  if (std::strcmp(address, "*") == 0) {
    // The unspecified family tells a datagram socket to drop its peer.
    plat_ipv4_make(&target, kFamilyUnspecified, 0, port);
  } else {
    uint32_t host = 0;
    if (!parse_dotted_quad(address, &host)) {
      const int r = resolve_first(address, &host);
      if (r != 0) return plat_host_message(r);
    }
    plat_ipv4_make(&target, kFamilyInet, host, port);
  }
  return plat_socket_message(
      plat_connect(handle, as_sockaddr(&target), kIpv4AddressLength, limits));
}

const char* bind_inet(SocketHandle* handle, const char* address, unsigned short port, int family) {
  if (family == kFamilyInet6) {
    NetAddress local;
    if (std::strcmp(address, "*") == 0) {
      plat_address_any(&local, kFamilyInet6, port);
    } else if (const char* failure = make_ipv6_address(address, port, &local)) {
      return failure;
    }
    const int r = plat_bind(handle, as_sockaddr(&local), local.length);
    if (r == 0) return nullptr;
    plat_destroy(handle);
    return plat_socket_message(r);
  }
  uint32_t host = 0;  // the any-address
  if (std::strcmp(address, "*") != 0 && !parse_dotted_quad(address, &host)) {
    const int r = resolve_first(address, &host);
    if (r != 0) return plat_host_message(r);
  }
  Ipv4Address local{};
  plat_ipv4_make(&local, kFamilyInet, host, port);
  const int r = plat_bind(handle, as_sockaddr(&local), kIpv4AddressLength);
  if (r == 0) return nullptr;
  plat_destroy(handle);
  return plat_socket_message(r);
}

int push_ipv4_address(lua_State* L, const Ipv4Address* address) {
  char quad[16];
  format_dotted_quad(plat_ipv4_host(address), quad);
  lua_pushstring(L, quad);
  lua_pushinteger(L, plat_ipv4_port(address));
  return 2;
}

int push_net_address(lua_State* L, const NetAddress* address) {
  char text[kAddressTextMax];
  plat_address_text(address, text, sizeof text);
  lua_pushstring(L, text);
  lua_pushinteger(L, plat_address_port(address));
  return 2;
}

int push_peer_address(lua_State* L, SocketHandle* handle) {
  return push_socket_name(L, handle, plat_peer_name, "getpeername failed");
}

int push_local_address(lua_State* L, SocketHandle* handle) {
  return push_socket_name(L, handle, plat_local_name, "getsockname failed");
}

int open_inet(lua_State* L) {
  lua_newtable(L);
  compat_setfuncs(L, kDns);
  lua_setfield(L, -2, "dns");
  return 0;
}
