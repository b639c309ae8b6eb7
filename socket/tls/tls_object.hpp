// The TLS object of socket.tls: a userdata that owns a socket and its TLS channel, with the
// stream buffer of TCP clients in front of it, so that it reads and writes as one does.
#pragma once

#include "channel.hpp"
#include "lua_compat.hpp"
#include "stream.hpp"

constexpr const char* kTlsClass = "tls{connection}";

struct TlsObject {
  TlsChannel channel;
  IoDriver driver;
  StreamBuffer stream;
  TimeoutState limits;
};

// True when the value at index is a TLS object.
bool is_tls_object(lua_State* L, int index);
