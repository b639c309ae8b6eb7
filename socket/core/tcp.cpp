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

int tcp_create(lua_State* L) {
  // The object exists first, so a descriptor never lives without an owner to close it.
  TcpObject* tcp = push_object(L, kMaster);
  const char* message = create_inet_socket(&tcp->handle, kSocketStream);
  if (message) return push_failure(L, message);
  plat_set_nonblocking(&tcp->handle);
  return 1;
}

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
  client->stream.line_limit = stream_line_limit(L);
  return 1;
}

int meth_bind(lua_State* L) {
  TcpObject* tcp = check(L, kMaster);
  int port = 0;
  const char* address = check_address(L, &port);
  if (port < 0) return push_failure(L, kInvalidPort);
  if (!address) return push_failure(L, plat_host_message(kHostNotFound));
  return push_outcome(L, bind_inet(&tcp->handle, address, port));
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
    message = connect_inet(&tcp->handle, address, port, limits_start(&tcp->limits));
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

int meth_shutdown(lua_State* L) {
  TcpObject* tcp = check(L, kClient);
  size_t length = 0;
  const char* how = luaL_optlstring(L, 2, "both", &length);
  static const char* const kMethods[] = {"receive", "send", "both"};
  int method = -1;
  for (int i = 0; i < 3; ++i)
    if (std::strlen(kMethods[i]) == length && std::memcmp(kMethods[i], how, length) == 0)
      method = i;
  if (method < 0) raise_arg_error(L, 2, "invalid shutdown method");
  plat_shutdown(&tcp->handle, method);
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
int meth_setoption(lua_State* L) { return set_option(L, kTcpOptions, &check_any(L)->handle); }
int meth_settimeout(lua_State* L) { return timeout_meth_settimeout(L, &check_any(L)->limits); }

const luaL_Reg kMethods[] = {
    {"__gc", meth_close},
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
    {"receive", meth_receive},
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

bool tcp_client_buffered(lua_State* L, int index) {
  return !stream_empty(&static_cast<TcpObject*>(require_class(L, kClient, index))->stream);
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
  return 0;
}
