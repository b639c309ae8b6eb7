// Parameters and contexts of socket.tls. A context is what OpenSSL loads once and many
// connections share: the trust store, the certificate and key, the protocol floor, the groups,
// the ciphers, the ALPN list, and the client's cache of sessions to resume.
#include "context.hpp"

#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "channel.hpp"
#include "tls_object.hpp"

namespace {

// Key-exchange groups unless `groups` says otherwise: the two cheapest first (a client sends a
// key share for the first), the larger curves after them for servers that want only those.
const char kDefaultGroups[] = "X25519:P-256:P-384:P-521";

// ------------------------------------------------------------------------------------------
// Reading the parameters

enum class Kind { String, Boolean, Number, List, Object };

// The words complete bad_value's sentence, article included: a wrong `verify` gives "TLS parameter
// 'verify' must be a boolean".
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::List:
      return "a list of strings";
    case Kind::Object:
      return "a TLS object";
  }
  return "";
}

// Where a parameter error is reported: the function and argument the caller sees.
struct Origin {
  const char* function;
  int argument;
};

// Builds the message by hand so that it names the function and argument in `origin`. Level 1 is
// the caller of the running C function, so the position is that of the calling code. `problem` may
// itself lie on the stack; it stays below the two pieces that are joined.
[[noreturn]] void bad_param(lua_State* L, const Origin& origin, const char* problem) {
  luaL_where(L, 1);
  lua_pushfstring(L, "bad argument #%d to '%s' (%s)", origin.argument, origin.function, problem);
  lua_concat(L, 2);
  raise_error(L);
}

[[noreturn]] void bad_value(lua_State* L, const Origin& origin, const char* key,
                            const char* wanted) {
  bad_param(L, origin, lua_pushfstring(L, "TLS parameter '%s' must be %s", key, wanted));
}

// Compares exact types because Lua's own conversions are too lenient here: the number 5 is no
// String and the text "5" is no Number. For a List only the table is checked; read_alpn checks its
// elements.
bool is_kind(lua_State* L, int value, Kind kind) {
  switch (kind) {
    case Kind::String:
      return lua_type(L, value) == LUA_TSTRING;
    case Kind::Boolean:
      return lua_type(L, value) == LUA_TBOOLEAN;
    case Kind::Number:
      return lua_type(L, value) == LUA_TNUMBER;
    case Kind::List:
      return lua_type(L, value) == LUA_TTABLE;
    case Kind::Object:
      return is_tls_object(L, value);
  }
  return false;
}

// The ALPN list in its wire form: each name preceded by its length.
void read_alpn(lua_State* L, const Origin& index, int list, TlsParams* params) {
  // For example {"h2", "http/1.1"} becomes 2 "h2" 8 "http/1.1", which is 3 + 9 = 12 bytes. An
  // empty list gives length 0, which configure treats as no ALPN at all.
  const int count = static_cast<int>(lua_objlen(L, list));
  size_t length = 0;
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, list, i);
    size_t size = 0;
    const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
    // Runs before anything is written: a name must fit its one length byte, and the total,
    // counting that byte, must fit the array. A hole in the list reads as nil and fails here too.
    if (!name || size == 0 || size > 255 || length + 1 + size > kAlpnRoom) {
      bad_value(L, index, "alpn", "a list of protocol names (1 to 255 bytes, 255 in all)");
    }
    params->alpn[length] = static_cast<unsigned char>(size);
    std::memcpy(params->alpn + length + 1, name, size);
    length += 1 + size;
    lua_pop(L, 1);
  }
  params->alpn_length = length;
}

// One key and its value (at the top of the stack, the key below it).
void read_param(lua_State* L, const Origin& index, TlsParams* params) {
  struct Entry {
    const char* name;
    Kind kind;
  };
  static const Entry kEntries[] = {
      {"mode", Kind::String},    {"verify", Kind::Boolean},    {"timeout", Kind::Number},
      {"cafile", Kind::String},  {"capath", Kind::String},     {"certificate", Kind::String},
      {"key", Kind::String},     {"servername", Kind::String}, {"protocol", Kind::String},
      {"ciphers", Kind::String}, {"groups", Kind::String},     {"alpn", Kind::List},
      {"resume", Kind::Object},
  };
  // The type is tested before lua_tostring touches the key: converting a number key in place would
  // confuse the lua_next walk in read_tls_params.
  if (lua_type(L, -2) != LUA_TSTRING) {
    bad_param(L, index, "TLS parameters are named by strings");
  }
  const char* key = lua_tostring(L, -2);
  const Entry* entry = nullptr;
  for (const Entry& candidate : kEntries) {
    if (std::strcmp(candidate.name, key) == 0) entry = &candidate;
  }
  if (!entry) bad_param(L, index, lua_pushfstring(L, "unknown TLS parameter '%s'", key));
  // An absolute index, so that it still names the value after messages or list elements are
  // pushed.
  const int value = lua_gettop(L);
  if (!is_kind(L, value, entry->kind)) bad_value(L, index, key, kind_name(entry->kind));
  // Non-null for each String entry, since is_kind has passed; the comparisons of `text` below rely
  // on that.
  const char* text = entry->kind == Kind::String ? lua_tostring(L, value) : nullptr;
  if (std::strcmp(key, "mode") == 0) {
    if (std::strcmp(text, "client") != 0 && std::strcmp(text, "server") != 0) {
      bad_value(L, index, key, "\"client\" or \"server\"");
    }
    params->server = text[0] == 's';
  } else if (std::strcmp(key, "verify") == 0) {
    params->verify = lua_toboolean(L, value) != 0;
  } else if (std::strcmp(key, "timeout") == 0) {
    // The flag tells a `timeout` of -1 given by the caller from the default, which is also -1.
    params->has_timeout = true;
    params->timeout = lua_tonumber(L, value);
  } else if (std::strcmp(key, "protocol") == 0) {
    if (std::strcmp(text, "tls1.2") == 0) {
      params->min_version = TLS1_2_VERSION;
    } else if (std::strcmp(text, "tls1.3") == 0) {
      params->min_version = TLS1_3_VERSION;
    } else {
      bad_value(L, index, key, "\"tls1.2\" or \"tls1.3\"");
    }
  } else if (std::strcmp(key, "alpn") == 0) {
    read_alpn(L, index, value, params);
  } else if (std::strcmp(key, "resume") == 0) {
    params->reuse = lua_gettop(L) - 1;  // fixed up by the caller: see read_tls_params
  } else {
    // The last arm takes whatever is left, which is `groups` today. A new String entry in kEntries
    // needs its own arm here, or its text would land in `groups`. The pointer stored is borrowed
    // from Lua: it holds only while the parameter table, or something else, keeps the string
    // alive.
    const char** field = std::strcmp(key, "cafile") == 0        ? &params->cafile
                         : std::strcmp(key, "capath") == 0      ? &params->capath
                         : std::strcmp(key, "certificate") == 0 ? &params->certificate
                         : std::strcmp(key, "key") == 0         ? &params->key
                         : std::strcmp(key, "servername") == 0  ? &params->servername
                         : std::strcmp(key, "ciphers") == 0     ? &params->ciphers
                                                                : &params->groups;
    *field = text;
  }
}

// ------------------------------------------------------------------------------------------
// Contexts

constexpr int kSessionSlots = 16;
// Contexts kept at most; past that the cache starts afresh (connections keep theirs).
constexpr int kContextLimit = 32;

// A slot is empty when `session` is null; `name` may then still hold the last name used and means
// nothing.
struct SessionSlot {
  char name[kTlsNameRoom];
  SSL_SESSION* session;
};

// What a context carries beside OpenSSL's own state, freed with the context.
struct ContextRecord {
  unsigned char alpn[kAlpnRoom];
  size_t alpn_length;
  // Counts the slots handed out to names that had none; keep_session takes it modulo
  // kSessionSlots.
  unsigned next_slot;
  SessionSlot slots[kSessionSlots];
};

// OpenSSL calls this when the last reference to the context goes, so the sessions outlive the Lua
// holder for as long as a connection still uses the context. The record is null if configure never
// attached one; empty slots are fine, as SSL_SESSION_free accepts null.
void free_record(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  auto* record = static_cast<ContextRecord*>(pointer);
  if (!record) return;
  for (SessionSlot& slot : record->slots) SSL_SESSION_free(slot.session);
  std::free(record);
}

// The index is reserved once for the process and shared by all contexts; reserving it again would
// yield a different index, under which no record is found.
int record_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_record);
  return index;
}

ContextRecord* record_of(SSL_CTX* context) {
  return static_cast<ContextRecord*>(SSL_CTX_get_ex_data(context, record_index()));
}

// A client's new session (TLS 1.3 sends them after the handshake): kept under the server name
// for the next connection to the same name, replacing the one kept before.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  const auto* channel = static_cast<const TlsChannel*>(SSL_get_app_data(ssl));
  ContextRecord* record = record_of(SSL_get_SSL_CTX(ssl));
  // Without a name there is nothing to look the session up by later. Returning 0 tells OpenSSL
  // that the reference was not taken, so it releases the session itself.
  if (!channel || !record || channel->expected_name[0] == '\0' ||
      !SSL_SESSION_is_resumable(session)) {
    return 0;
  }
  // Searching for the name first keeps one name to one slot. A name whose session was taken by
  // take_cached_session no longer matches and is given a new slot.
  SessionSlot* target = nullptr;
  for (SessionSlot& slot : record->slots) {
    if (slot.session && std::strcmp(slot.name, channel->expected_name) == 0) target = &slot;
  }
  // Slots are handed out in turn, whether or not others are empty: next_slot values 0 to 15 fill
  // the sixteen, and 16 comes back to slot 0 and replaces what it holds.
  if (!target) target = &record->slots[record->next_slot++ % kSessionSlots];
  SSL_SESSION_free(target->session);
  std::memcpy(target->name, channel->expected_name, kTlsNameRoom);
  target->session = session;
  return 1;  // the slot owns the reference now
}

// Our list goes in the place of the server's, so our order decides: with "h2", "http/1.1" here and
// a client offering them the other way round, "h2" is chosen. Without a common name the handshake
// goes on with no protocol agreed.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned offered_length, void* argument) {
  auto* context = static_cast<SSL_CTX*>(argument);
  const ContextRecord* record = record_of(context);
  unsigned char* chosen = nullptr;
  if (!record || SSL_select_next_proto(&chosen, out_length, record->alpn,
                                       static_cast<unsigned>(record->alpn_length), offered,
                                       offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The Lua holder of one context reference.
const char kHolderClass[] = "netwire.tls.context";
// Only the address matters: it is a registry key that no other module can have by accident.
const char kCacheKey = 0;

struct ContextHolder {
  SSL_CTX* context;
};

// Gives up the holder's reference only; connections made from the context have their own.
// `context` may be null when set-up failed early, which SSL_CTX_free accepts.
int holder_gc(lua_State* L) {
  auto* holder = static_cast<ContextHolder*>(lua_touserdata(L, 1));
  SSL_CTX_free(holder->context);
  holder->context = nullptr;
  return 0;
}

// OpenSSL's reason for the last failure, or a fallback.
const char* openssl_reason() {
  // Peeking leaves the queue as it is. find_context empties it before set-up starts, so an older
  // failure is not reported here.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason ? reason : "unknown reason";
}

// Sets up a new context as params ask; the message pushed and false when a setting fails.
bool configure(lua_State* L, SSL_CTX* context, const TlsParams* params) {
  // Zeroed memory makes each slot empty and starts next_slot at 0. Once SSL_CTX_set_ex_data
  // succeeds the record belongs to the context, so the later failure returns must not free it.
  auto* record = static_cast<ContextRecord*>(std::calloc(1, sizeof(ContextRecord)));
  if (!record || !SSL_CTX_set_ex_data(context, record_index(), record)) {
    std::free(record);
    lua_pushliteral(L, "not enough memory");
    return false;
  }
  std::memcpy(record->alpn, params->alpn, params->alpn_length);
  record->alpn_length = params->alpn_length;
  SSL_CTX_set_min_proto_version(context, params->min_version);
  // Partial writes let channel_write report fewer bytes than it was given. The moving buffer
  // matters after a time-out: the caller may repeat the write with the same bytes at another
  // address, which OpenSSL would otherwise refuse.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The channel counts its handshake as done once `established` is set, so a second one on the
  // same connection is refused.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  const char* groups = params->groups ? params->groups : kDefaultGroups;
  if (SSL_CTX_set1_groups_list(context, groups) != 1) {
    lua_pushfstring(L, "invalid groups '%s'", groups);
    return false;
  }
  // This list governs TLS 1.2 and older; OpenSSL keeps the TLS 1.3 suites in a separate setting,
  // which stays at its default.
  if (params->ciphers && SSL_CTX_set_cipher_list(context, params->ciphers) != 1) {
    lua_pushfstring(L, "no cipher matches '%s'", params->ciphers);
    return false;
  }
  if (params->certificate) {
    // Without `key`, the certificate file is expected to hold the private key as well.
    const char* key = params->key ? params->key : params->certificate;
    if (SSL_CTX_use_certificate_chain_file(context, params->certificate) != 1) {
      lua_pushfstring(L, "cannot load certificate '%s': %s", params->certificate, openssl_reason());
      return false;
    }
    // The certificate has to be loaded first, because the check compares the key with it. A key
    // that loads but does not match is reported by the same message.
    if (SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
      lua_pushfstring(L, "cannot load key '%s': %s", key, openssl_reason());
      return false;
    }
  } else if (params->server) {
    lua_pushliteral(L, "a server needs a certificate and its key");
    return false;
  }
  if (params->verify) {
    // `cafile` and `capath` replace the system's store rather than add to it. Either may be null
    // as long as the other is given.
    const bool own_store = params->cafile || params->capath;
    if (own_store ? SSL_CTX_load_verify_locations(context, params->cafile, params->capath) != 1
                  : SSL_CTX_set_default_verify_paths(context) != 1) {
      lua_pushfstring(L, "cannot load CA certificates '%s': %s",
                      params->cafile   ? params->cafile
                      : params->capath ? params->capath
                                       : "system",
                      openssl_reason());
      return false;
    }
    int mode = SSL_VERIFY_PEER;
    if (params->server) {
      // With SSL_VERIFY_PEER alone a server would still accept a client that sends no certificate.
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      // These are the CA names the server sends to help a client pick its certificate; with
      // `capath` alone none are set here. The context takes ownership of the list.
      if (params->cafile)
        SSL_CTX_set_client_CA_list(context, SSL_load_client_CA_file(params->cafile));
    }
    SSL_CTX_set_verify(context, mode, nullptr);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  if (params->server) {
    // OpenSSL needs this label to resume sessions on a server that verifies clients. The size
    // leaves out the terminating zero: 7 bytes.
    static const unsigned char kSessionContext[] = "netwire";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    if (params->alpn_length) SSL_CTX_set_alpn_select_cb(context, select_alpn, context);
  } else {
    // The client mode is what makes OpenSSL call keep_session; its internal store is turned off
    // because the record's slots hold the sessions.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, keep_session);
    // Unlike the other setters here, SSL_CTX_set_alpn_protos returns 0 on success.
    if (params->alpn_length &&
        SSL_CTX_set_alpn_protos(context, params->alpn,
                                static_cast<unsigned>(params->alpn_length))) {
      lua_pushliteral(L, "invalid ALPN list");
      return false;
    }
  }
  return true;
}

// The length in front keeps neighbouring fields from running together, and null stays distinct
// from empty: null is "-", "" is "0:" and "ab" is "2:ab".
void add_field(luaL_Buffer* key, const char* value) {
  if (!value) {
    luaL_addchar(key, '-');
    return;
  }
  const size_t length = std::strlen(value);
  lua_pushfstring(key->L, "%d:", static_cast<int>(length));
  luaL_addvalue(key);
  luaL_addlstring(key, value, length);
}

// A text that tells apart every two parameter sets that make different contexts.
void push_context_key(lua_State* L, const TlsParams* params) {
  // A verifying client with nothing else set gives "CV2------0:". The server name, timeout and
  // resumed object are left out because configure does not use them. Any new parameter that
  // configure does use must be added here, or a context with other settings would be returned.
  // Files count by path, so a file changed on disk is not read again while its context is cached.
  luaL_Buffer key;
  luaL_buffinit(L, &key);
  luaL_addchar(&key, params->server ? 'S' : 'C');
  luaL_addchar(&key, params->verify ? 'V' : 'N');
  luaL_addchar(&key, params->min_version == TLS1_3_VERSION ? '3' : '2');
  add_field(&key, params->cafile);
  add_field(&key, params->capath);
  add_field(&key, params->certificate);
  add_field(&key, params->key);
  add_field(&key, params->ciphers);
  add_field(&key, params->groups);
  lua_pushfstring(L, "%d:", static_cast<int>(params->alpn_length));
  luaL_addvalue(&key);
  luaL_addlstring(&key, reinterpret_cast<const char*>(params->alpn), params->alpn_length);
  luaL_pushresult(&key);
}

void push_cache(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kCacheKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

}  // namespace

// `index` must be absolute, since the walk pushes onto the stack. With `resume` given, one extra
// value is left on the stack at return; the caller must keep it there while it uses `reuse`.
void read_tls_params(lua_State* L, int index, TlsParams* params, const char* function,
                     int argument) {
  params->server = false;
  params->verify = true;
  params->has_timeout = false;
  params->timeout = -1;
  params->cafile = params->capath = params->certificate = params->key = nullptr;
  params->servername = params->ciphers = params->groups = nullptr;
  params->min_version = TLS1_2_VERSION;
  params->alpn_length = 0;
  params->reuse = 0;
  if (lua_isnoneornil(L, index)) return;
  const Origin origin{function, argument};
  if (!lua_istable(L, index)) {
    bad_param(L, origin, lua_pushfstring(L, "table expected, got %s", luaL_typename(L, index)));
  }
  // Table order is unspecified, so `verify` may be read before or after `mode`. The server's
  // default can therefore be settled only once the walk is over.
  bool verify_given = false;
  lua_pushnil(L);
  while (lua_next(L, index)) {
    if (lua_type(L, -2) == LUA_TSTRING && std::strcmp(lua_tostring(L, -2), "verify") == 0) {
      verify_given = true;
    }
    read_param(L, origin, params);
    lua_pop(L, 1);
  }
  // Servers ask for client certificates only when told to.
  if (params->server && !verify_given) params->verify = false;
  // Until here `reuse` is only a nonzero mark: the slot it names is overwritten as the walk goes
  // on. It now becomes the object's real index.
  if (params->reuse) {
    lua_getfield(L, index, "resume");  // stays on the stack while the object is used
    params->reuse = lua_gettop(L);
  }
}

// On success the stack is as before and the pointer is borrowed: the cached holder owns the
// reference, so the caller needs its own, such as SSL_new takes, before the holder can be
// collected. On failure the result is null and exactly one message is left on the stack.
SSL_CTX* find_context(lua_State* L, const TlsParams* params) {
  push_cache(L);
  const int cache = lua_gettop(L);
  push_context_key(L, params);
  // The lookup consumes this copy; the original stays below the holder as the key for the final
  // store.
  lua_pushvalue(L, -1);
  lua_rawget(L, cache);
  if (lua_isuserdata(L, -1)) {
    SSL_CTX* context = static_cast<ContextHolder*>(lua_touserdata(L, -1))->context;
    lua_settop(L, cache - 1);
    return context;
  }
  lua_pop(L, 1);
  // The holder exists before the context, so that a raise never leaves one without an owner.
  auto* holder = static_cast<ContextHolder*>(lua_newuserdata(L, sizeof(ContextHolder)));
  holder->context = nullptr;
  luaL_getmetatable(L, kHolderClass);
  lua_setmetatable(L, -2);
  ERR_clear_error();
  holder->context = SSL_CTX_new(params->server ? TLS_server_method() : TLS_client_method());
  if (!holder->context) {
    lua_settop(L, cache - 1);
    lua_pushliteral(L, "not enough memory");
    return nullptr;
  }
  if (!configure(L, holder->context, params)) {
    ERR_clear_error();
    lua_replace(L, cache);  // the message stays; the holder goes to the collector
    lua_settop(L, cache);
    return nullptr;
  }
  // A cache grown past its bound starts afresh.
  lua_pushliteral(L, "n");
  // The count shares the table with the contexts but cannot clash with them, since their keys
  // begin with 'S' or 'C'. A missing count reads as 0.
  lua_rawget(L, cache);
  const int count = static_cast<int>(lua_tointeger(L, -1)) + 1;
  lua_pop(L, 1);
  // The 33rd context finds 32 counted and goes into a new table with a count of 1. Both the
  // registry and the stack slot must change, as the stores below go through the slot.
  if (count > kContextLimit) {
    lua_newtable(L);
    lua_replace(L, cache);
    lua_pushlightuserdata(L, const_cast<char*>(&kCacheKey));
    lua_pushvalue(L, cache);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_pushliteral(L, "n");
  lua_pushinteger(L, count > kContextLimit ? 1 : count);
  lua_rawset(L, cache);
  lua_rawset(L, cache);  // key -> holder
  SSL_CTX* context = holder->context;
  lua_settop(L, cache - 1);
  return context;
}

// The reference moves from the slot to the caller, who must free it. Null means there is no
// record, the name is empty or no session is kept under exactly this name.
SSL_SESSION* take_cached_session(SSL_CTX* context, const char* name) {
  ContextRecord* record = record_of(context);
  if (!record || name[0] == '\0') return nullptr;
  for (SessionSlot& slot : record->slots) {
    if (slot.session && std::strcmp(slot.name, name) == 0) {
      SSL_SESSION* session = slot.session;
      slot.session = nullptr;  // a ticket is for one use
      return session;
    }
  }
  return nullptr;
}

// Must run before find_context, which needs the cache table, and the metatable complete: from Lua
// 5.2 on, `__gc` has to be present when the metatable is set for the holder to be finalized.
void open_contexts(lua_State* L) {
  if (luaL_newmetatable(L, kHolderClass)) {
    lua_pushcfunction(L, holder_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  lua_pushlightuserdata(L, const_cast<char*>(&kCacheKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool present = lua_istable(L, -1);
  lua_pop(L, 1);
  // Opening the module again in the same state keeps the contexts already cached.
  if (present) return;
  lua_pushlightuserdata(L, const_cast<char*>(&kCacheKey));
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}
