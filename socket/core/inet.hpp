// Addresses and name resolution: the dotted-quad parser, IPv6 literals, host lookups,
// socket.dns, and the helpers that TCP and UDP objects of either family use to create, bind
// and connect sockets.
#pragma once

#include <cstdint>

#include "io.hpp"
#include "lua_compat.hpp"
#include "platform.hpp"

struct hostent;

// True for a strict dotted quad; stores the address in network byte order when asked.
bool parse_dotted_quad(const char* text, uint32_t* address);
int lookup_host(const char* text, hostent** entry);
void push_host_record(lua_State* L, const hostent* entry);

// The port argument of bind, connect, setpeername, setsockname and sendto: a number (numeric
// text too; anything else raises), truncated toward zero, or -1 when that lies outside
// 0..65535. The method then returns nil and kInvalidPort before it resolves or sends anything.
int check_port(lua_State* L, int index);
constexpr const char* kInvalidPort = "invalid port";

// The message of a text that looks like an IP address (it holds a ':') but is not one.
extern const char* const kInvalidAddress;

// Each returns nullptr on success, else the message for Lua. `type` is kSocketStream or
// kSocketDatagram; `family` kFamilyInet or kFamilyInet6. IPv4 sockets take dotted quads and
// names (resolved to IPv4); IPv6 sockets take IPv6 literals (with a zone), dotted quads (as
// IPv4-mapped addresses) and names (their IPv6 addresses, else their IPv4 ones mapped).
const char* create_inet_socket(SocketHandle* handle, int type, int family = kFamilyInet);
const char* connect_inet(SocketHandle* handle, const char* address, unsigned short port,
                         TimeoutState* limits, int family = kFamilyInet);
const char* bind_inet(SocketHandle* handle, const char* address, unsigned short port,
                      int family = kFamilyInet);
// The socket address of a text for a socket of the family (names resolved, first address).
const char* make_address(int family, const char* text, unsigned short port, NetAddress* out);

// Push the address text and port (or nil and the fixed message): 2 results, and for an IPv6
// address a third, "inet6".
int push_peer_address(lua_State* L, SocketHandle* handle);
int push_local_address(lua_State* L, SocketHandle* handle);
// Push an address's text and port (for a datagram's sender); always 2 results.
int push_ipv4_address(lua_State* L, const Ipv4Address* address);
int push_net_address(lua_State* L, const NetAddress* address);
// "inet" or "inet6".
const char* family_name(int family);
// Writes the dotted quad of a network-order address; `out` holds at least 16 bytes.
void format_dotted_quad(uint32_t address, char* out);

// Registration step: the dns table.
int open_inet(lua_State* L);
