// socket.tls: TLS objects over connected TCP clients. wrap() moves a client's descriptor into a
// new object whose stream buffer reads and writes through its channel; connect() (tls.lua) is
// resolve, connect, wrap and handshake in one call. Methods check the object, then work.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "auxiliar.hpp"
#include "buffer.hpp"
#include "chunk.hpp"
#include "context.hpp"
#include "inet.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "platform.hpp"
#include "poller.hpp"
#include "select.hpp"
#include "tcp.hpp"
#include "tls_object.hpp"

// socket/tls/connect.lua, embedded at build time.
extern const Chunk kTlsConnectChunk;

namespace {

int send_through(void* context, const char* data, size_t count, size_t* sent,
                 TimeoutState* limits) {
  return channel_write(&static_cast<TlsObject*>(context)->channel, data, count, sent, limits);
}

int receive_through(void* context, char* buffer, size_t capacity, size_t* received,
                    TimeoutState* limits) {
  return channel_read(&static_cast<TlsObject*>(context)->channel, buffer, capacity, received,
                      limits);
}

const char* message_of(void* context, int status) {
  return channel_message(&static_cast<TlsObject*>(context)->channel, status);
}

// A new object that owns no descriptor and no OpenSSL connection yet.
TlsObject* push_object(lua_State* L) {
  auto* tls = static_cast<TlsObject*>(lua_newuserdata(L, sizeof(TlsObject)));
  channel_init(&tls->channel);
  tls->driver = IoDriver{tls, send_through, receive_through, message_of};
  limits_init(&tls->limits, -1, -1);
  tls->limits.started_at = 0;
  stream_init(&tls->stream, &tls->driver, &tls->limits);
  tls->stream.line_limit = stream_line_limit(L);
  assign_class(L, kTlsClass, -1);
  return tls;
}

TlsObject* check(lua_State* L) { return static_cast<TlsObject*>(require_class(L, kTlsClass, 1)); }

// The stream methods carry the class's metatable as their upvalue (as the TCP client's do).
TlsObject* check_fast(lua_State* L) {
  void* block = lua_touserdata(L, 1);
  if (block && lua_getmetatable(L, 1)) {
    const bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_pop(L, 1);
    if (ours) return static_cast<TlsObject*>(block);
  }
  return check(L);
}

// wrap(tcp, params), and for connect() the same with the name it connected to as the default
// server name (argument 3).
int wrap(lua_State* L) {
  TlsParams params;
  read_tls_params(L, 2, &params, "wrap", 2);
  const bool buffered = tcp_client_buffered(L, 1);
  const char* name = params.servername;
  if (!name && lua_type(L, 3) == LUA_TSTRING) name = lua_tostring(L, 3);
  if (!params.server && params.verify && !name) {
    raise_arg_error(L, 2,
                    "a verifying client needs a servername (the name the certificate must "
                    "carry), or verify = false");
  }
  if (name && std::strlen(name) >= kTlsNameRoom) {
    raise_arg_error(L, 2, "TLS parameter 'servername' is too long");
  }
  // Bytes that came before the handshake are plain text from anyone on the path: they must
  // not be taken as part of the protected stream, nor silently dropped.
  if (buffered) return push_failure(L, "unread data before the TLS handshake");
  SSL_CTX* context = find_context(L, &params);
  if (!context) return push_failure(L, lua_tostring(L, -1));
  TlsObject* tls = push_object(L);
  TlsChannel* channel = &tls->channel;
  if (!channel_attach(channel, context, params.server)) return push_failure(L, channel->message);
  if (!params.server) {
    if (name && !channel_expect_name(channel, name)) return push_failure(L, channel->message);
    SSL_SESSION* session = nullptr;
    if (params.reuse) {
      const auto* other = static_cast<const TlsObject*>(lua_touserdata(L, params.reuse));
      if (other->channel.ssl) session = SSL_get1_session(other->channel.ssl);
    } else if (name) {
      session = take_cached_session(context, channel->expected_name);
    }
    if (session) {
      SSL_set_session(channel->ssl, session);
      SSL_SESSION_free(session);
    }
  }
  channel->handle = tcp_hand_over(L, 1, &tls->limits);
  if (params.has_timeout) limits_init(&tls->limits, params.timeout, -1);
  return 1;
}

// connect()'s check of its parameters (argument 1 here, 3 there) before it connects.
int check_connect_params(lua_State* L) {
  TlsParams params;
  read_tls_params(L, 1, &params, "connect", 3);
  return 0;
}

int meth_handshake(lua_State* L) {
  TlsObject* tls = check(L);
  const int r = channel_handshake(&tls->channel, limits_start(&tls->limits));
  return push_outcome(L, r == kIoDone ? nullptr : channel_message(&tls->channel, r));
}

int meth_close(lua_State* L) {
  TlsObject* tls = check(L);
  poller_forget_handle(L, 1, tls->channel.handle);
  channel_close(&tls->channel);
  return push_success(L);
}

int meth_shutdown(lua_State* L) {
  TlsObject* tls = check(L);
  const int method = check_shutdown_method(L, 2);
  // Our side's end of the stream is told in TLS before the socket's sending half closes.
  if (method != 0) channel_notify_close(&tls->channel);
  plat_shutdown(&tls->channel.handle, method);
  return push_success(L);
}

bool buffered(void* object) {
  auto* tls = static_cast<TlsObject*>(object);
  return !stream_empty(&tls->stream) || channel_pending(&tls->channel);
}

int meth_dirty(lua_State* L) {
  lua_pushboolean(L, buffered(check(L)));
  return 1;
}

// What the last call that timed out was waiting for, "read" or "write": an event loop waits
// for that before calling again (a read may have to write, and a write to read).
int meth_blockedon(lua_State* L) {
  lua_pushstring(L, check(L)->channel.wants_write ? "write" : "read");
  return 1;
}

// Whether the peer ended its side with close_notify: what tells a complete stream from one cut
// short, where the end of the stream is the end of the data (an FTP download).
int meth_closenotified(lua_State* L) {
  lua_pushboolean(L, check(L)->channel.peer_closed);
  return 1;
}

int meth_getfd(lua_State* L) {
  lua_pushinteger(L, check(L)->channel.handle);
  return 1;
}

int meth_getpeername(lua_State* L) { return push_peer_address(L, &check(L)->channel.handle); }
int meth_getsockname(lua_State* L) { return push_local_address(L, &check(L)->channel.handle); }
int meth_getstats(lua_State* L) { return stream_getstats(L, &check(L)->stream); }
int meth_setstats(lua_State* L) { return stream_setstats(L, &check(L)->stream); }
int meth_receive(lua_State* L) { return stream_receive(L, &check_fast(L)->stream); }
int meth_send(lua_State* L) { return stream_send(L, &check_fast(L)->stream); }
int meth_receivesome(lua_State* L) { return stream_receive_some(L, &check_fast(L)->stream); }
int meth_receiveheaders(lua_State* L) { return stream_receive_headers(L, &check_fast(L)->stream); }
int meth_settimeout(lua_State* L) { return timeout_meth_settimeout(L, &check(L)->limits); }
// The options of the descriptor's family, as for the TCP object it came from.
int meth_setoption(lua_State* L) {
  SocketHandle* handle = &check(L)->channel.handle;
  const bool inet6 = plat_socket_family(handle) == kFamilyInet6;
  return set_option(L, inet6 ? kTcp6Options : kTcpOptions, handle);
}

// The connection's established state, or nil and a message pushed.
SSL* established(lua_State* L, TlsObject* tls) {
  if (!tls->channel.ssl) {
    push_failure(L, "closed");
    return nullptr;
  }
  if (!tls->channel.established) {
    push_failure(L, "handshake not done");
    return nullptr;
  }
  return tls->channel.ssl;
}

int meth_info(lua_State* L) {
  SSL* ssl = established(L, check(L));
  if (!ssl) return 2;
  lua_createtable(L, 0, 4);
  lua_pushstring(L, SSL_get_version(ssl));
  lua_setfield(L, -2, "protocol");
  lua_pushstring(L, SSL_get_cipher_name(ssl));
  lua_setfield(L, -2, "cipher");
  lua_pushinteger(L, SSL_get_cipher_bits(ssl, nullptr));
  lua_setfield(L, -2, "bits");
  lua_pushboolean(L, SSL_session_reused(ssl));
  lua_setfield(L, -2, "resumed");
  return 1;
}

int meth_getalpn(lua_State* L) {
  SSL* ssl = established(L, check(L));
  if (!ssl) return 2;
  const unsigned char* name = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &name, &length);
  if (length == 0) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, reinterpret_cast<const char*>(name), length);
  }
  return 1;
}

// ---- getpeercertificate: the table is built in a protected call, so that OpenSSL's objects
// made for it are freed whatever happens while it is built.

struct CertificateJob {
  X509* certificate;
  GENERAL_NAMES* names;
  BIO* text;
};

void push_name(lua_State* L, BIO* text, const X509_NAME* name) {
  (void)BIO_reset(text);
  X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(text, &data);
  lua_pushlstring(L, data, length > 0 ? static_cast<size_t>(length) : 0);
}

void push_time(lua_State* L, const ASN1_TIME* time) {
  std::tm parts{};
  char text[32] = "";
  if (ASN1_TIME_to_tm(time, &parts) == 1)
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  lua_pushstring(L, text);
}

// An address of a certificate's names: IPv4 as a dotted quad, IPv6 in its short form.
void push_address(lua_State* L, const unsigned char* bytes, int length) {
  char text[48] = "";
  if (length == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (length == 16) {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    int best = -1, best_length = 1;  // the longest run of two or more zero groups
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_length) best = i, best_length = j - i;
      i = j > i ? j : i + 1;
    }
    size_t at = 0;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        at += std::snprintf(text + at, sizeof text - at, "::");
        i += best_length - 1;
        continue;
      }
      const bool colon = at > 0 && text[at - 1] != ':';
      at += std::snprintf(text + at, sizeof text - at, "%s%x", colon ? ":" : "", groups[i]);
    }
  }
  lua_pushstring(L, text);
}

int build_certificate(lua_State* L) {
  const auto* job = static_cast<const CertificateJob*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, 6);
  push_name(L, job->text, X509_get_subject_name(job->certificate));
  lua_setfield(L, -2, "subject");
  push_name(L, job->text, X509_get_issuer_name(job->certificate));
  lua_setfield(L, -2, "issuer");
  push_time(L, X509_get0_notBefore(job->certificate));
  lua_setfield(L, -2, "notbefore");
  push_time(L, X509_get0_notAfter(job->certificate));
  lua_setfield(L, -2, "notafter");
  lua_newtable(L);
  const int count = job->names ? sk_GENERAL_NAME_num(job->names) : 0;
  int next = 1;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(job->names, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      lua_pushlstring(L, reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                      static_cast<size_t>(ASN1_STRING_length(text)));
    } else if (name->type == GEN_IPADD) {
      push_address(L, ASN1_STRING_get0_data(name->d.iPAddress),
                   ASN1_STRING_length(name->d.iPAddress));
    } else {
      continue;
    }
    lua_rawseti(L, -2, next++);
  }
  lua_setfield(L, -2, "altnames");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
  if (X509_digest(job->certificate, EVP_sha256(), digest, &length) == 1) {
    for (unsigned i = 0; i < length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  lua_pushstring(L, hex);
  lua_setfield(L, -2, "sha256");
  return 1;
}

int meth_getpeercertificate(lua_State* L) {
  SSL* ssl = established(L, check(L));
  if (!ssl) return 2;
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (!certificate) return push_failure(L, "no certificate");
  CertificateJob job{certificate, nullptr, nullptr};
  lua_pushcfunction(L, build_certificate);
  lua_pushlightuserdata(L, &job);
  // Made only now: nothing below until the call's end raises.
  job.names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  job.text = BIO_new(BIO_s_mem());
  int status = LUA_ERRMEM;
  if (job.text) status = lua_pcall(L, 1, 1, 0);
  GENERAL_NAMES_free(job.names);
  BIO_free(job.text);
  ERR_clear_error();
  if (status == LUA_ERRMEM && !job.text) {
    lua_settop(L, 1);
    return push_failure(L, "not enough memory");
  }
  if (status != 0) raise_error(L);
  return 1;
}

const luaL_Reg kMethods[] = {
    {"__gc", meth_close},
    {"__tostring", describe_object},
    {"blockedon", meth_blockedon},
    {"close", meth_close},
    {"closenotified", meth_closenotified},
    {"dirty", meth_dirty},
    {"getalpn", meth_getalpn},
    {"getfd", meth_getfd},
    {"getpeercertificate", meth_getpeercertificate},
    {"getpeername", meth_getpeername},
    {"getsockname", meth_getsockname},
    {"getstats", meth_getstats},
    {"handshake", meth_handshake},
    {"info", meth_info},
    {"setoption", meth_setoption},
    {"setstats", meth_setstats},
    {"settimeout", meth_settimeout},
    {"shutdown", meth_shutdown},
    {nullptr, nullptr},
};

const luaL_Reg kStreamMethods[] = {
    {"receive", meth_receive},
    {"receiveheaders", meth_receiveheaders},
    {"receivesome", meth_receivesome},
    {"send", meth_send},
};

void add_stream_methods(lua_State* L) {
  luaL_getmetatable(L, kTlsClass);
  lua_getfield(L, -1, "__index");
  for (const luaL_Reg& method : kStreamMethods) {
    luaL_getmetatable(L, kTlsClass);
    lua_pushcclosure(L, method.func, 1);
    lua_setfield(L, -2, method.name);
  }
  lua_pop(L, 2);
}

SocketHandle descriptor_of(void* object) { return static_cast<TlsObject*>(object)->channel.handle; }
const SelectProbe kSelectProbe = {meth_getfd, meth_dirty, descriptor_of, buffered};

const luaL_Reg kFunctions[] = {
    {"wrap", wrap},
    {nullptr, nullptr},
};

}  // namespace

bool is_tls_object(lua_State* L, int index) {
  if (!lua_touserdata(L, index) || !lua_getmetatable(L, index)) return false;
  luaL_getmetatable(L, kTlsClass);
  const bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return ours;
}

extern "C" LUA_MODULE_EXPORT int luaopen_socket_tls(lua_State* L) {
  // The socket layer first: TLS objects are made from its TCP clients, and share its classes
  // and its stream buffer's settings.
  lua_getglobal(L, "require");
  lua_pushliteral(L, "socket");
  lua_call(L, 1, 0);
  open_contexts(L);
  define_class(L, kTlsClass, kMethods);
  add_stream_methods(L);
  select_register_probe(L, kTlsClass, &kSelectProbe);
  compat_register(L, "socket.tls", kFunctions);
  lua_pushvalue(L, -1);
  lua_pushcfunction(L, wrap);
  lua_pushcfunction(L, check_connect_params);
  call_chunk(L, kTlsConnectChunk, 3);  // adds connect
  return 1;
}
