#include "chunk.hpp"

namespace {

// Pushes the chunk's function: its bytecode where the interpreter takes it (another version, or
// LuaJIT given a lua5.1 build's, refuses it from the header on), else its compiled text.
void load_chunk(lua_State* L, const Chunk& chunk) {
  if (chunk.bytecode_length != 0) {
    if (luaL_loadbuffer(L, chunk.bytecode, chunk.bytecode_length, chunk.name) == 0) return;
    lua_pop(L, 1);
  }
  if (luaL_loadbuffer(L, chunk.text, chunk.length, chunk.name) != 0) raise_error(L);
}

}  // namespace

int run_chunk(lua_State* L, const Chunk& chunk) {
  const int argc = lua_gettop(L);
  load_chunk(L, chunk);
  lua_insert(L, 1);
  lua_call(L, argc, 1);
  return 1;
}

void call_chunk(lua_State* L, const Chunk& chunk, int argc) {
  load_chunk(L, chunk);
  lua_insert(L, -argc - 1);
  lua_call(L, argc, 0);
}
