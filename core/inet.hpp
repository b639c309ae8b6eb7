// IPv4 addresses and name resolution: the dotted-quad parser, host lookups, socket.dns, and
// the helpers that TCP and UDP objects use to create, bind and connect sockets.
#pragma once

#include <cstdint>
#include <lua.hpp>

#include "io.hpp"

struct hostent;

// True for a strict dotted quad; stores the address in network byte order when asked.
bool parse_dotted_quad(const char* text, uint32_t* address);
int lookup_host(const char* text, hostent** entry);
void push_host_record(lua_State* L, const hostent* entry);

// Each returns nullptr on success, else the message for Lua.
const char* create_inet_socket(SocketHandle* handle, int type);
const char* connect_inet(SocketHandle* handle, const char* address, unsigned short port,
                         TimeoutState* limits);
const char* bind_inet(SocketHandle* handle, const char* address, unsigned short port);

// Push the address text and port (or nil and the fixed message); always 2 results.
int push_peer_address(lua_State* L, SocketHandle* handle);
int push_local_address(lua_State* L, SocketHandle* handle);

// Registration step: the dns table.
int open_inet(lua_State* L);
