// socket.resolver: lookups that never wait, for loops (socket.loop) that watch the resolver's
// descriptor with their other sockets. Answers read as socket.dns.toip's and tohostname's.
#include <cstring>

#include "auxiliar.hpp"
#include "inet.hpp"
#include "outcome.hpp"
#include "platform.hpp"
#include "platform_resolver.hpp"
#include "steps.hpp"

namespace {

constexpr const char* kResolverClass = "resolver";

struct ResolverObject {
  AsyncResolver* resolver;  // null once closed
  lua_Integer last_id;
};

ResolverObject* check(lua_State* L) {
  return static_cast<ResolverObject*>(require_class(L, kResolverClass, 1));
}

AsyncResolver* check_open(lua_State* L) {
  ResolverObject* r = check(L);
  if (!r->resolver) raise_message(L, "closed resolver");
  return r->resolver;
}

// socket.resolver([options]): options.servers, "host[:port],...", names the servers to ask.
int resolver_new(lua_State* L) {
  const char* servers = nullptr;
  if (!lua_isnoneornil(L, 1)) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "servers");
    if (!lua_isnil(L, -1)) {
      if (lua_type(L, -1) != LUA_TSTRING) raise_arg_error(L, 1, "servers must be a string");
      servers = lua_tostring(L, -1);
    }
  }
  auto* r = static_cast<ResolverObject*>(lua_newuserdata(L, sizeof(ResolverObject)));
  r->resolver = nullptr;
  r->last_id = 0;
  assign_class(L, kResolverClass, -1);
  const int code = plat_resolver_open(&r->resolver);
  if (code != 0) return push_failure(L, plat_host_message(code));
  if (servers && plat_resolver_set_servers(r->resolver, servers) != 0) {
    plat_resolver_close(r->resolver);
    r->resolver = nullptr;
    return push_failure(L, "invalid servers");
  }
  return 1;
}

// What a lookup answers as; kept in the low bits of its tag.
enum LookupKind : uint64_t { kToIp = 0, kToHostname = 1, kGetAddrInfo = 2, kKinds = 4 };

// Starts the lookup socket.dns.toip, tohostname or getaddrinfo would make of the text at
// index 2: for the first two an address is looked up by address, anything else by name; for
// getaddrinfo every address of the name, both families. Returns its id.
int start_lookup(lua_State* L, LookupKind kind) {
  AsyncResolver* resolver = check_open(L);
  size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  // A zero byte or an empty text names no host: neither is looked up.
  if (length == 0 || std::strlen(text) != length) {
    return push_failure(L, plat_host_message(kHostNotFound));
  }
  ResolverObject* r = check(L);
  const lua_Integer id = ++r->last_id;
  const uint64_t tag = static_cast<uint64_t>(id) * kKinds + kind;
  uint32_t address = 0;
  const int code = kind == kGetAddrInfo ? plat_resolver_all(resolver, text, tag)
                   : parse_dotted_quad(text, &address)
                       ? plat_resolver_by_address(resolver, address, tag)
                       : plat_resolver_by_name(resolver, text, tag);
  if (code != 0) return push_failure(L, plat_host_message(code));
  lua_pushinteger(L, id);
  return 1;
}

int meth_toip(lua_State* L) { return start_lookup(L, kToIp); }
int meth_tohostname(lua_State* L) { return start_lookup(L, kToHostname); }
int meth_getaddrinfo(lua_State* L) { return start_lookup(L, kGetAddrInfo); }

// A getaddrinfo answer as socket.dns.getaddrinfo gives it: { family =, addr = } entries.
void push_addresses(lua_State* L, const ResolverAnswer& answer) {
  lua_createtable(L, static_cast<int>(answer.address_count), 0);
  for (size_t i = 0; i < answer.address_count; ++i) {
    lua_createtable(L, 0, 2);
    lua_pushstring(L, answer.addresses[i].inet6 ? "inet6" : "inet");
    lua_setfield(L, -2, "family");
    lua_pushstring(L, answer.addresses[i].text);
    lua_setfield(L, -2, "addr");
    lua_rawseti(L, -2, static_cast<int>(i) + 1);
  }
}

int meth_getfd(lua_State* L) {
  ResolverObject* r = check(L);
  lua_pushinteger(L, r->resolver ? plat_resolver_handle(r->resolver) : -1);
  return 1;
}

int meth_dirty(lua_State* L) {
  check(L);
  lua_pushboolean(L, 0);
  return 1;
}

int meth_process(lua_State* L) {
  plat_resolver_process(check_open(L));
  return 0;
}

int meth_timeout(lua_State* L) {
  const double t = plat_resolver_timeout(check_open(L));
  if (t < 0) return 0;
  lua_pushnumber(L, t);
  return 1;
}

int meth_pending(lua_State* L) {
  ResolverObject* r = check(L);
  lua_pushinteger(L,
                  r->resolver ? static_cast<lua_Integer>(plat_resolver_pending(r->resolver)) : 0);
  return 1;
}

// The iterator of results(): the next answer as its id, then what toip or tohostname would
// return (the address or the name, and the host record; getaddrinfo's array of addresses), or
// its id, nil and the message.
int next_answer(lua_State* L) {
  ResolverObject* r = check(L);
  ResolverAnswer answer{};
  if (!r->resolver || !plat_resolver_next(r->resolver, &answer)) return 0;
  lua_pushinteger(L, static_cast<lua_Integer>(answer.tag / kKinds));
  const uint64_t kind = answer.tag % kKinds;
  if (kind == kGetAddrInfo) {
    if (answer.code != 0) {
      lua_pushnil(L);
      lua_pushstring(L, plat_host_message(answer.code));
      return 3;
    }
    push_addresses(L, answer);
    return 2;
  }
  const bool want_name = kind == kToHostname;
  char* const* addresses = answer.code == 0 ? plat_entry_addresses(answer.entry) : nullptr;
  if (answer.code != 0 || (!want_name && !addresses[0])) {
    lua_pushnil(L);
    lua_pushstring(L, plat_host_message(answer.code != 0 ? answer.code : kNoData));
    return 3;
  }
  if (want_name) {
    lua_pushstring(L, plat_entry_name(answer.entry));
  } else {
    uint32_t first;
    std::memcpy(&first, addresses[0], sizeof first);
    char quad[16];
    format_dotted_quad(first, quad);
    lua_pushstring(L, quad);
  }
  push_host_record(L, answer.entry);
  return 3;
}

int meth_results(lua_State* L) {
  check(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

int meth_close(lua_State* L) {
  ResolverObject* r = check(L);
  plat_resolver_close(r->resolver);
  r->resolver = nullptr;
  return push_success(L);
}

const luaL_Reg kMethods[] = {
    {"__gc", meth_close},      {"__tostring", describe_object},   {"close", meth_close},
    {"dirty", meth_dirty},     {"getaddrinfo", meth_getaddrinfo}, {"getfd", meth_getfd},
    {"pending", meth_pending}, {"process", meth_process},         {"timeout", meth_timeout},
    {"toip", meth_toip},       {"tohostname", meth_tohostname},   {nullptr, nullptr},
};

}  // namespace

int open_resolver(lua_State* L) {
  define_class(L, kResolverClass, kMethods);
  luaL_getmetatable(L, kResolverClass);
  lua_getfield(L, -1, "__index");
  lua_pushcfunction(L, next_answer);
  lua_pushcclosure(L, meth_results, 1);
  lua_setfield(L, -2, "results");
  lua_pop(L, 2);
  lua_pushcfunction(L, resolver_new);
  lua_setfield(L, -2, "resolver");
  return 0;
}
