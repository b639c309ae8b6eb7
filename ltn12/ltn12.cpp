// The opener of ltn12: runs the module's Lua text with the native helpers it uses, a table
// passed as the chunk's argument.
//
// file_source(handle, module, fallback) makes the source of ltn12.source.file for a Lua file
// handle: it reads the handle's FILE* itself, module.BLOCKSIZE bytes per call, where the
// interpreter's read would assemble a block of more than its buffer from pieces (lua5.1 reads
// 8 KiB at a time and joins them). Its chunks are those that handle:read(BLOCKSIZE) gives.
// Anything the fast path does not cover (a handle closed behind the source's back, a BLOCKSIZE
// that is not a positive whole number) goes to `fallback`, the source made of the handle's own
// methods, so that it behaves exactly as that source would. Any other value than a file handle
// gets `fallback` itself.
//
// send_file(src, sock, size) moves what such a source would give next straight to a connected
// TCP object (ltn12.pump.socket, see init.lua): the bytes go from the FILE* through a block of
// the source's own into the socket, no Lua string made for them.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "buffer.hpp"
#include "chunk.hpp"
#include "lua_compat.hpp"
#include "tcp.hpp"

extern const Chunk kLtn12Chunk;

namespace {

// The upvalues of a file source.
constexpr int kHandle = 1;    // the file handle; nil once the source has ended
constexpr int kModule = 2;    // the ltn12 table, read for BLOCKSIZE at each call
constexpr int kFallback = 3;  // the source made of the handle's methods
constexpr int kBlock = 4;     // a userdata whose memory receives each block

// The largest block read at once; larger settings go through the handle's own read.
constexpr lua_Number kLargestBlock = 1 << 30;

// The FILE* of the handle at `index` (the interpreter's own type check), or null when the
// handle is closed. lua5.1 and LuaJIT keep a FILE* first in the handle, 5.2 on a luaL_Stream
// whose close function is cleared when it closes.
FILE* handle_file(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 502
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, index, LUA_FILEHANDLE));
  return stream->closef ? stream->f : nullptr;
#else
  return *static_cast<FILE**>(luaL_checkudata(L, index, LUA_FILEHANDLE));
#endif
}

// Whether the value at `index` is a file handle of the interpreter's io library.
bool is_file_handle(lua_State* L, int index) {
  if (!lua_touserdata(L, index) || !lua_getmetatable(L, index)) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

// The block size to read now, or 0 when the setting is one the fast path leaves to the handle;
// `module` is the index of the ltn12 table.
size_t block_size(lua_State* L, int module) {
  lua_getfield(L, module, "BLOCKSIZE");
  size_t size = 0;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    const lua_Number value = lua_tonumber(L, -1);
    if (value >= 1 && value <= kLargestBlock &&
        value == static_cast<lua_Number>(static_cast<size_t>(value))) {
      size = static_cast<size_t>(value);
    }
  }
  lua_pop(L, 1);
  return size;
}

// Memory for `size` bytes, kept between calls and replaced by a larger one when needed.
char* block_memory(lua_State* L, size_t size) {
  if (lua_objlen(L, lua_upvalueindex(kBlock)) < size) {
    lua_newuserdata(L, size);
    lua_replace(L, lua_upvalueindex(kBlock));
  }
  return static_cast<char*>(lua_touserdata(L, lua_upvalueindex(kBlock)));
}

// The end of the file or a read error: the handle on top of the stack is closed (through its
// own method, as the source of methods does) and taken off the stack; the source has dropped
// it before.
void close_handle(lua_State* L) {
  lua_getfield(L, -1, "close");
  lua_insert(L, -2);
  lua_call(L, 1, 0);
}

// The source ends: the results are nil or nil and the message.
int finish(lua_State* L, const char* message) {
  lua_pushvalue(L, lua_upvalueindex(kHandle));
  lua_pushnil(L);
  lua_replace(L, lua_upvalueindex(kHandle));
  close_handle(L);
  lua_pushnil(L);
  if (!message) return 1;
  lua_pushstring(L, message);
  return 2;
}

int delegate(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(kFallback));
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L);
}

int read_block(lua_State* L) {
  lua_settop(L, 0);
  if (lua_isnil(L, lua_upvalueindex(kHandle))) {
    lua_pushnil(L);
    return 1;
  }
  const size_t size = block_size(L, lua_upvalueindex(kModule));
  lua_pushvalue(L, lua_upvalueindex(kHandle));
  FILE* file = handle_file(L, 1);
  lua_pop(L, 1);
  if (!file || size == 0) return delegate(L);
  char* block = block_memory(L, size);
  clearerr(file);
  const size_t got = std::fread(block, 1, size, file);
  if (std::ferror(file)) {
    const int error = errno;
    return finish(L, std::strerror(error));
  }
  if (got == 0) return finish(L, nullptr);
  lua_pushlstring(L, block, got);
  return 1;
}

int file_source(lua_State* L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  luaL_checkany(L, 3);
  if (!is_file_handle(L, 1)) {
    lua_settop(L, 3);
    return 1;
  }
  lua_settop(L, 3);
  lua_newuserdata(L, 0);
  lua_pushcclosure(L, read_block, 4);
  return 1;
}

// The bytes send_file reads at once for `wanted`: whole blocks of the source's size, as many
// as a sink gathering its chunks until it holds `wanted` bytes would take (at least one); 0
// when that is more than the fast path reads at once or `wanted` is not a number it can use.
size_t gathered_size(size_t block, lua_Number wanted) {
  if (std::isnan(wanted)) return 0;
  if (wanted <= static_cast<lua_Number>(block)) return block;
  const lua_Number blocks = std::ceil(wanted / static_cast<lua_Number>(block));
  if (blocks * static_cast<lua_Number>(block) > kLargestBlock) return 0;
  return static_cast<size_t>(blocks) * block;
}

// send_file(src, sock, wanted). Nothing (no result) when src is not a file source this code
// made that reads its handle's FILE* now, or sock not a TCP client: nothing was read, and the
// caller goes on with the source and the socket's methods. Otherwise one read of
// gathered_size bytes, as the source's calls would have read them one block after another:
//   count      the bytes read (count > 0), all of them sent;
//   0          the file has ended: the source has closed its handle and ends, as its own call
//              at the end does;
//   false, m   the read failed with message m: the source has closed its handle and ends
//              (what the failed read gave is dropped, as the source drops it);
//   nil, m, n  the send failed with message m after n of the bytes read (they are consumed).
int send_file(lua_State* L) {
  lua_settop(L, 3);
  const lua_Number wanted = luaL_checknumber(L, 3);
  if (lua_tocfunction(L, 1) != read_block) return 0;
  StreamBuffer* stream = tcp_client_stream(L, 2);
  if (!stream) return 0;
  lua_getupvalue(L, 1, kHandle);  // 4
  lua_getupvalue(L, 1, kModule);  // 5
  lua_getupvalue(L, 1, kBlock);   // 6
  if (lua_isnil(L, 4)) return 0;
  FILE* file = handle_file(L, 4);
  const size_t block = block_size(L, 5);
  const size_t size = block == 0 ? 0 : gathered_size(block, wanted);
  if (!file || size == 0) return 0;
  if (lua_objlen(L, 6) < size) {
    lua_newuserdata(L, size);
    lua_pushvalue(L, -1);
    lua_setupvalue(L, 1, kBlock);
    lua_replace(L, 6);
  }
  char* memory = static_cast<char*>(lua_touserdata(L, 6));
  clearerr(file);
  const size_t got = std::fread(memory, 1, size, file);
  const bool failed = std::ferror(file) != 0;
  if (failed || got == 0) {
    const int error = errno;
    lua_pushnil(L);
    lua_setupvalue(L, 1, kHandle);
    lua_pushvalue(L, 4);
    close_handle(L);
    if (!failed) {
      lua_pushinteger(L, 0);
      return 1;
    }
    lua_pushboolean(L, 0);
    lua_pushstring(L, std::strerror(error));
    return 2;
  }
  size_t sent = 0;
  const int status = stream_send_bytes(stream, memory, got, &sent);
  if (status != kIoDone) {
    lua_pushnil(L);
    lua_pushstring(L, stream_message(stream, status));
    lua_pushinteger(L, static_cast<lua_Integer>(sent));
    return 3;
  }
  lua_pushinteger(L, static_cast<lua_Integer>(got));
  return 1;
}

const luaL_Reg kNative[] = {
    {"file_source", file_source},
    {"send_file", send_file},
    {nullptr, nullptr},
};

}  // namespace

extern "C" LUA_MODULE_EXPORT int luaopen_ltn12(lua_State* L) {
  lua_settop(L, 0);
  lua_newtable(L);
  compat_setfuncs(L, kNative);
  return run_chunk(L, kLtn12Chunk);
}
