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
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chunk.hpp"
#include "lua_compat.hpp"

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

// The block size to read now, or 0 when the setting is one the fast path leaves to the handle.
size_t block_size(lua_State* L) {
  lua_getfield(L, lua_upvalueindex(kModule), "BLOCKSIZE");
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

// The end of the file or a read error: the handle is closed (through its own method, as the
// source of methods does) and dropped, and the results are nil or nil and the message.
int finish(lua_State* L, const char* message) {
  lua_pushvalue(L, lua_upvalueindex(kHandle));
  lua_pushnil(L);
  lua_replace(L, lua_upvalueindex(kHandle));
  lua_getfield(L, -1, "close");
  lua_insert(L, -2);
  lua_call(L, 1, 0);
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
  const size_t size = block_size(L);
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

const luaL_Reg kNative[] = {
    {"file_source", file_source},
    {nullptr, nullptr},
};

}  // namespace

extern "C" LUA_MODULE_EXPORT int luaopen_ltn12(lua_State* L) {
  lua_settop(L, 0);
  lua_newtable(L);
  compat_setfuncs(L, kNative);
  return run_chunk(L, kLtn12Chunk);
}
