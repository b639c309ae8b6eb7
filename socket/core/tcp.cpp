// TCP objects: one userdata per socket, whose class (tcp{master}, tcp{server}, tcp{client})
// follows its life. Every method first checks the class it makes sense in, then works.
#include "tcp.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "auxiliar.hpp"
#include "buffer.hpp"
#include "chunk.hpp"
#include "inet.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "platform.hpp"
#include "poller.hpp"
#include "select.hpp"
#include "steps.hpp"

// socket/core/tcp_lines.lua, embedded at build time.
extern const Chunk kTcpLinesChunk;

namespace {

constexpr const char* kMaster = "tcp{master}";
constexpr const char* kClient = "tcp{client}";
constexpr const char* kServer = "tcp{server}";
constexpr const char* kAny = "tcp{any}";

// The fields refer to each other by address; a full userdata never moves, so that holds for
// the object's whole life.
struct TcpObject {
  SocketHandle handle;
  uint8_t receive_pace;  // whether receives find data waiting (see plat_receive_paced)
  uint8_t family;        // kFamilyInet or kFamilyInet6: how addresses are read, which options
  IoDriver driver;
  StreamBuffer stream;
  TimeoutState limits;
};

int send_through(void* context, const char* data, size_t count, size_t* sent,
                 TimeoutState* limits) {
  return plat_send(&static_cast<TcpObject*>(context)->handle, data, count, sent, limits);
}

int gather_through(void* context, const IoPiece* pieces, size_t count, size_t* sent,
                   TimeoutState* limits) {
  return plat_send_gathered(&static_cast<TcpObject*>(context)->handle, pieces, count, sent, limits);
}

int receive_through(void* context, char* buffer, size_t capacity, size_t* received,
                    TimeoutState* limits) {
  auto* tcp = static_cast<TcpObject*>(context);
  return plat_receive_paced(&tcp->handle, buffer, capacity, received, limits, &tcp->receive_pace);
}

// A new object of the class, with no limits and an empty window, that owns no descriptor yet.
TcpObject* push_object(lua_State* L, const char* class_name) {
  auto* tcp = static_cast<TcpObject*>(lua_newuserdata(L, sizeof(TcpObject)));
  tcp->handle = kInvalidSocket;
  tcp->receive_pace = 0;
  tcp->family = kFamilyInet;
  tcp->driver = IoDriver{tcp, send_through, receive_through, plat_io_message, gather_through};
  limits_init(&tcp->limits, -1, -1);
  tcp->limits.started_at = 0;
  stream_init(&tcp->stream, &tcp->driver, &tcp->limits);
  tcp->stream.line_limit = stream_line_limit(L);
  assign_class(L, class_name, -1);
  return tcp;
}

TcpObject* check(lua_State* L, const char* class_name) {
  return static_cast<TcpObject*>(require_class(L, class_name, 1));
}

// The hot stream methods carry the client metatable as their upvalue: telling a client from
// anything else then costs no lookup, neither by class name nor in the registry.
TcpObject* check_client(lua_State* L) {
  void* block = lua_touserdata(L, 1);
  if (block && lua_getmetatable(L, 1)) {
    const bool client = lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_pop(L, 1);
    if (client) return static_cast<TcpObject*>(block);
  }
  return check(L, kClient);  // raises the usual type error
}

// For compiled callers (tcp_lines.lua under LuaJIT): the line at the front of a client's window,
// taken as receive() would take it; 0 when receive() has to do the work.
int take_window_line(void* object, const char** line, size_t* length) {
  return stream_window_line(&static_cast<TcpObject*>(object)->stream, line, length) ? 1 : 0;
}

// Gives the client's receive its compiled line path where the interpreter has a compiler.
void add_compiled_lines(lua_State* L) {
  luaL_getmetatable(L, kClient);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(&take_window_line));
  call_chunk(L, kTcpLinesChunk, 2);
}

TcpObject* check_any(lua_State* L) { return static_cast<TcpObject*>(require_group(L, kAny, 1)); }

// Address text and port of bind and connect. A text holding a zero byte names no host (the
// resolver would see only its first part), so it yields nullptr and is never looked up.
const char* check_address(lua_State* L, int* port) {
  size_t length = 0;
  const char* address = luaL_checklstring(L, 2, &length);
  *port = check_port(L, 3);
  return std::strlen(address) == length ? address : nullptr;
}

int create_of_family(lua_State* L, int family) {
  // The object exists first, so a descriptor never lives without an owner to close it.
  TcpObject* tcp = push_object(L, kMaster);
  tcp->family = static_cast<uint8_t>(family);
  const char* message = create_inet_socket(&tcp->handle, kSocketStream, family);
  if (message) return push_failure(L, message);
  plat_set_nonblocking(&tcp->handle);
  return 1;
}

int tcp_create(lua_State* L) { return create_of_family(L, kFamilyInet); }
int tcp6_create(lua_State* L) { return create_of_family(L, kFamilyInet6); }

// The object a failed accept made, kept (in the registry under this key's address) for the
// next accept: a server that polls accept would otherwise leave a window's worth of garbage,
// with a finalizer, at every poll. Nothing else can reach it, and it stays as made: no
// descriptor, no limits, an empty window.
const char kSpareKey = 0;

// The kept object, or a new one; pushed.
TcpObject* push_accept_target(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kSpareKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isuserdata(L, -1)) return static_cast<TcpObject*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return push_object(L, kClient);
}

// Keeps the object on top of the stack for the next accept, or (with nil) forgets it.
void keep_spare(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kSpareKey));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int meth_accept(lua_State* L) {
  TcpObject* server = check(L, kServer);
  // As in the constructor, the object exists before the descriptor: allocating it may raise
  // (out of memory), which would leave an accepted descriptor with no owner to close it.
  TcpObject* client = push_accept_target(L);
  // The accepted descriptor comes out of the platform already non-blocking.
  const int r = plat_accept(&server->handle, &client->handle, nullptr, nullptr,
                            limits_start(&server->limits));
  if (r != kIoDone) {
    keep_spare(L);
    return push_failure(L, plat_socket_message(r));
  }
  lua_pushnil(L);
  keep_spare(L);
  // A kept object was made earlier: the age counts from the connection, and the line limit is
  // the one in force now.
  client->stream.created_at = clock_now();
  client->family = server->family;
  client->stream.line_limit = stream_line_limit(L);
  return 1;
}

int meth_bind(lua_State* L) {
  TcpObject* tcp = check(L, kMaster);
  int port = 0;
  const char* address = check_address(L, &port);
  if (port < 0) return push_failure(L, kInvalidPort);
  if (!address) return push_failure(L, plat_host_message(kHostNotFound));
  return push_outcome(L, bind_inet(&tcp->handle, address, port, tcp->family));
}

int meth_connect(lua_State* L) {
  TcpObject* tcp = check_any(L);
  int port = 0;
  const char* address = check_address(L, &port);
  // Nothing was tried: the object stays as it was.
  if (port < 0) return push_failure(L, kInvalidPort);
  const char* message = nullptr;
  if (!address) {
    message = plat_host_message(kHostNotFound);
  } else if (std::strcmp(address, "*") == 0) {
    // "*" asks for the unspecified family, which tells a datagram socket to drop its peer. A
    // stream socket has no such use for it: the system would report success and quietly
    // abort any connection, so refuse as a platform without that family would.
    message = plat_socket_message(EAFNOSUPPORT);
  } else {
    message = connect_inet(&tcp->handle, address, port, limits_start(&tcp->limits), tcp->family);
  }
  // Whatever the outcome: a connect that timed out goes on in the background, and the object
  // is used as a client once it reports writable.
  assign_class(L, kClient, 1);
  return push_outcome(L, message);
}

int meth_listen(lua_State* L) {
  TcpObject* tcp = check(L, kMaster);
  const double wanted = luaL_optnumber(L, 2, 32);
  const auto backlog = static_cast<int>(low_32_bits(wanted));
  const int r = plat_listen(&tcp->handle, backlog);
  if (r != 0) return push_failure(L, plat_socket_message(r));
  assign_class(L, kServer, 1);
  return push_success(L);
}

int meth_close(lua_State* L) {
  TcpObject* tcp = check_any(L);
  poller_forget_handle(L, 1, tcp->handle);
  plat_destroy(&tcp->handle);
  return push_success(L);
}

// The finalizer closes as close does, and leaves alone whatever else carries the metatable (a
// table given it by setmetatable is finalized too, from Lua 5.2 on): a finalizer that raises
// would surface as an error at whatever allocation set off the collection.
int meth_collect(lua_State* L) {
  auto* tcp = static_cast<TcpObject*>(probe_group(L, kAny, 1));
  if (tcp == nullptr) return 0;
  poller_forget_handle(L, 1, tcp->handle);
  plat_destroy(&tcp->handle);
  return 0;
}

int meth_shutdown(lua_State* L) {
  TcpObject* tcp = check(L, kClient);
  plat_shutdown(&tcp->handle, check_shutdown_method(L, 2));
  return push_success(L);
}

int meth_dirty(lua_State* L) {
  TcpObject* tcp = check_any(L);
  lua_pushboolean(L, !stream_empty(&tcp->stream));
  return 1;
}

int meth_getfd(lua_State* L) {
  TcpObject* tcp = check_any(L);
  lua_pushinteger(L, tcp->handle);
  return 1;
}

int meth_setfd(lua_State* L) {
  TcpObject* tcp = check_any(L);
  tcp->handle = static_cast<SocketHandle>(low_32_bits(luaL_checknumber(L, 2)));
  // The descriptor says which family it is; addresses and options follow it.
  tcp->family = plat_socket_family(&tcp->handle) == kFamilyInet6 ? kFamilyInet6 : kFamilyInet;
  return 0;
}

int meth_getpeername(lua_State* L) { return push_peer_address(L, &check_any(L)->handle); }
int meth_getsockname(lua_State* L) { return push_local_address(L, &check_any(L)->handle); }
int meth_getstats(lua_State* L) { return stream_getstats(L, &check(L, kClient)->stream); }
int meth_setstats(lua_State* L) { return stream_setstats(L, &check(L, kClient)->stream); }
int meth_receive(lua_State* L) { return stream_receive(L, &check_client(L)->stream); }
int meth_send(lua_State* L) { return stream_send(L, &check_client(L)->stream); }
int meth_receivesome(lua_State* L) { return stream_receive_some(L, &check_client(L)->stream); }
int meth_sendv(lua_State* L) { return stream_send_table(L, &check_client(L)->stream); }
int meth_receiveheaders(lua_State* L) {
  return stream_receive_headers(L, &check_client(L)->stream);
}
// Whether nothing waits to be read and the peer has not closed: the window is empty and the
// socket has neither bytes nor an end waiting. Never waits, reads nothing, leaves the
// timeouts alone.
int meth_quiet(lua_State* L) {
  TcpObject* tcp = check_client(L);
  lua_pushboolean(L, stream_empty(&tcp->stream) && plat_receive_quiet(&tcp->handle));
  return 1;
}
int meth_setoption(lua_State* L) {
  TcpObject* tcp = check_any(L);
  return set_option(L, tcp->family == kFamilyInet6 ? kTcp6Options : kTcpOptions, &tcp->handle);
}
int meth_settimeout(lua_State* L) { return timeout_meth_settimeout(L, &check_any(L)->limits); }

// socket.dial: a connection to the first of several addresses that answers. Attempts start
// in the list's order; each waits kDialStagger for an answer before the next one starts beside
// it, and a failure starts the next at once (a simple form of "happy eyeballs"). The first
// attempt to complete wins; every other one is closed. The whole of it is bounded by the
// caller's timeout.
constexpr size_t kDialMost = 16;
constexpr double kDialStagger = 0.25;

struct DialTarget {
  int family;
  const char* text;
};

int family_of_text(const char* text) { return std::strchr(text, ':') ? kFamilyInet6 : kFamilyInet; }

// Entry i of the address list (a string, or a table with "addr" and an optional "family");
// false at the end of the list. Raises for an entry of neither form. The texts stay
// referenced by the list for the whole call.
bool read_target(lua_State* L, int i, DialTarget* target) {
  lua_rawgeti(L, 1, i);
  const int type = lua_type(L, -1);
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return false;
  }
  if (type == LUA_TSTRING) {
    target->text = lua_tostring(L, -1);
    target->family = family_of_text(target->text);
  } else if (type == LUA_TTABLE) {
    lua_getfield(L, -1, "addr");
    if (lua_type(L, -1) != LUA_TSTRING) raise_arg_error(L, 1, "string 'addr' field expected");
    target->text = lua_tostring(L, -1);
    lua_getfield(L, -2, "family");
    const char* family = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    if (!family) {
      target->family = family_of_text(target->text);
    } else if (std::strcmp(family, "inet6") == 0) {
      target->family = kFamilyInet6;
    } else if (std::strcmp(family, "inet") == 0) {
      target->family = kFamilyInet;
    } else {
      raise_arg_error(L, 1, "invalid 'family' field (inet or inet6 expected)");
    }
    lua_pop(L, 2);
  } else {
    raise_arg_error(L, 1, "address strings or tables expected");
  }
  lua_pop(L, 1);
  return true;
}

// Starts one attempt: nullptr with the handle (connected at once, or in progress), or the
// failure's message with no handle left open.
const char* start_attempt(const DialTarget& target, unsigned short port, const char* laddress,
                          unsigned short lport, SocketHandle* handle, bool* connected) {
  NetAddress to;
  if (const char* failure = make_address(target.family, target.text, port, &to)) return failure;
  if (const char* failure = create_inet_socket(handle, kSocketStream, target.family)) {
    return failure;
  }
  plat_set_nonblocking(handle);
  if (laddress) {
    if (const char* failure = bind_inet(handle, laddress, lport, target.family)) {
      plat_destroy(handle);
      return failure;
    }
  }
  TimeoutState no_wait;
  limits_init(&no_wait, 0, -1);
  const int r = plat_connect(handle, as_sockaddr(&to), to.length, limits_start(&no_wait));
  *connected = r == kIoDone;
  if (r == kIoDone || r == kIoTimeout) return nullptr;
  plat_destroy(handle);
  return plat_socket_message(r);
}

int tcp_dial(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int port = check_port(L, 2);
  const double timeout = luaL_optnumber(L, 3, -1);
  const char* laddress = luaL_optstring(L, 4, nullptr);
  const int lport = lua_isnoneornil(L, 5) ? 0 : check_port(L, 5);
  if (port < 0 || lport < 0) return push_failure(L, kInvalidPort);
  DialTarget targets[kDialMost];
  size_t count = 0;
  while (count < kDialMost && read_target(L, static_cast<int>(count) + 1, &targets[count])) ++count;
  // The object exists before any descriptor, and nothing below raises.
  TcpObject* tcp = push_object(L, kClient);
  if (count == 0) return push_failure(L, plat_host_message(kHostNotFound));

  const double start = clock_now();
  const bool bounded = timeout >= 0;
  ReadyEntry pending[kDialMost];
  int families[kDialMost];
  size_t open = 0, next = 0;
  double next_due = start;
  const char* failure = nullptr;
  for (;;) {
    const double now = clock_now();
    if (bounded && now - start >= timeout) {
      failure = plat_socket_message(kIoTimeout);
      break;
    }
    if (next < count && (open == 0 || now >= next_due)) {
      SocketHandle handle = kInvalidSocket;
      bool connected = false;
      const DialTarget& target = targets[next++];
      if (const char* m = start_attempt(target, port, laddress, lport, &handle, &connected)) {
        failure = m;
        next_due = now;  // a failure starts the next attempt at once
        continue;
      }
      if (connected) {
        tcp->handle = handle;
        tcp->family = static_cast<uint8_t>(target.family);
        break;
      }
      pending[open] = ReadyEntry{handle, kWatchWrite, 0};
      families[open++] = target.family;
      next_due = now + kDialStagger;
      continue;
    }
    if (open == 0) break;  // every address failed; `failure` says how the last one did
    double wait = bounded ? timeout - (now - start) : -1;
    if (next < count) {
      const double until_next = next_due - now;
      if (wait < 0 || until_next < wait) wait = until_next > 0 ? until_next : 0;
    }
    TimeoutState limits;
    limits_init(&limits, wait, -1);
    const int ready = plat_wait_ready(pending, open, limits_start(&limits));
    if (ready < 0) {
      failure = plat_socket_message(-ready);
      break;
    }
    for (size_t k = 0; ready > 0 && k < open && tcp->handle == kInvalidSocket;) {
      if (!ready_to_write(pending[k])) {
        ++k;
        continue;
      }
      const int r = plat_pending_error(&pending[k].handle);
      if (r == 0) {
        tcp->handle = pending[k].handle;
        tcp->family = static_cast<uint8_t>(families[k]);
      } else {
        failure = plat_socket_message(r);
        plat_destroy(&pending[k].handle);
        next_due = clock_now();
      }
      // Remove entry k, keeping the others in their order.
      for (size_t j = k + 1; j < open; ++j) {
        pending[j - 1] = pending[j];
        families[j - 1] = families[j];
      }
      --open;
    }
    if (tcp->handle != kInvalidSocket) break;
  }
  for (size_t k = 0; k < open; ++k) plat_destroy(&pending[k].handle);
  if (tcp->handle == kInvalidSocket) return push_failure(L, failure);
  tcp->stream.created_at = clock_now();
  return 1;
}

const luaL_Reg kMethods[] = {
    {"__gc", meth_collect},
    {"__tostring", describe_object},
    {"accept", meth_accept},
    {"bind", meth_bind},
    {"close", meth_close},
    {"connect", meth_connect},
    {"dirty", meth_dirty},
    {"getfd", meth_getfd},
    {"getpeername", meth_getpeername},
    {"getsockname", meth_getsockname},
    {"getstats", meth_getstats},
    {"setstats", meth_setstats},
    {"listen", meth_listen},
    {"setfd", meth_setfd},
    {"setoption", meth_setoption},
    {"setpeername", meth_connect},
    {"setsockname", meth_bind},
    {"settimeout", meth_settimeout},
    {"shutdown", meth_shutdown},
    {nullptr, nullptr},
};

// Methods that take the client metatable as their upvalue (see check_client).
const luaL_Reg kStreamMethods[] = {
    {"quiet", meth_quiet},
    {"receive", meth_receive},
    {"receiveheaders", meth_receiveheaders},
    {"receivesome", meth_receivesome},
    {"send", meth_send},
    {"sendv", meth_sendv},
};

void add_stream_methods(lua_State* L, const char* class_name) {
  luaL_getmetatable(L, class_name);
  lua_getfield(L, -1, "__index");
  for (const luaL_Reg& method : kStreamMethods) {
    luaL_getmetatable(L, kClient);
    lua_pushcclosure(L, method.func, 1);
    lua_setfield(L, -2, method.name);
  }
  lua_pop(L, 2);
}

SocketHandle descriptor_of(void* object) { return static_cast<TcpObject*>(object)->handle; }
bool buffered(void* object) { return !stream_empty(&static_cast<TcpObject*>(object)->stream); }
const SelectProbe kSelectProbe = {meth_getfd, meth_dirty, descriptor_of, buffered};

}  // namespace

int check_shutdown_method(lua_State* L, int index) {
  size_t length = 0;
  const char* how = luaL_optlstring(L, index, "both", &length);
  static const char* const kMethods[] = {"receive", "send", "both"};
  for (int i = 0; i < 3; ++i)
    if (std::strlen(kMethods[i]) == length && std::memcmp(kMethods[i], how, length) == 0) return i;
  raise_arg_error(L, index, "invalid shutdown method");
}

bool tcp_client_buffered(lua_State* L, int index) {
  return !stream_empty(&static_cast<TcpObject*>(require_class(L, kClient, index))->stream);
}

StreamBuffer* tcp_client_stream(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (!block || !lua_getmetatable(L, index)) return nullptr;
  luaL_getmetatable(L, kClient);
  const bool client = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return client ? &static_cast<TcpObject*>(block)->stream : nullptr;
}

SocketHandle tcp_hand_over(lua_State* L, int index, TimeoutState* limits) {
  auto* tcp = static_cast<TcpObject*>(lua_touserdata(L, index));
  *limits = tcp->limits;
  const SocketHandle handle = tcp->handle;
  tcp->handle = kInvalidSocket;
  return handle;
}

int open_tcp(lua_State* L) {
  for (const char* name : {kMaster, kClient, kServer}) define_class(L, name, kMethods);
  for (const char* name : {kMaster, kClient, kServer}) join_group(L, name, kAny);
  for (const char* name : {kMaster, kClient, kServer}) add_stream_methods(L, name);
  for (const char* name : {kMaster, kClient, kServer})
    select_register_probe(L, name, &kSelectProbe);
  add_compiled_lines(L);
  lua_pushcfunction(L, tcp_create);
  lua_setfield(L, -2, "tcp");
  lua_pushcfunction(L, tcp6_create);
  lua_setfield(L, -2, "tcp6");
  lua_pushcfunction(L, tcp_dial);
  lua_setfield(L, -2, "dial");
  return 0;
}
