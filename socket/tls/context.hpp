// The parameters of socket.tls, read from a Lua table and checked, and the OpenSSL contexts
// made from them: one context per distinct set of parameters, shared by every connection that
// uses that set, kept for the life of the Lua state.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "lua_compat.hpp"

constexpr size_t kAlpnRoom = 256;  // the wire form of the protocol list (length-prefixed names)

// Strings point into the parameter table, which stays on the stack while they are used.
struct TlsParams {
  bool server;
  bool verify;
  bool has_timeout;
  double timeout;
  const char* cafile;
  const char* capath;
  const char* certificate;
  const char* key;
  const char* servername;
  const char* ciphers;
  const char* groups;
  int min_version;
  unsigned char alpn[kAlpnRoom];
  size_t alpn_length;
  int reuse;  // stack index of a TLS object whose session a client resumes, or 0
};

// Reads the table at `index` (nil or none: every default) into params; raises an argument
// error naming the key for an unknown key or a value of the wrong type, as argument `argument`
// of the function `function`.
void read_tls_params(lua_State* L, int index, TlsParams* params, const char* function,
                     int argument);

// The shared context for params, made on first use. Null with the message pushed when a file
// does not load or OpenSSL refuses a setting.
SSL_CTX* find_context(lua_State* L, const TlsParams* params);

// The session the context keeps for a server name, taken out of the cache (the caller owns the
// reference), or null.
SSL_SESSION* take_cached_session(SSL_CTX* context, const char* name);

// Registration step of socket.tls: the registry's context cache.
void open_contexts(lua_State* L);
