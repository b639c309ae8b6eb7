/*
 * Compiles embedded Lua text, then slides the function beneath its arguments, because lua_call
 * expects it below them on the stack.
 */
#include "chunk.hpp"

int run_chunk(lua_State* L, const Chunk& chunk) {
  const int argc = lua_gettop(L);
  if (luaL_loadbuffer(L, chunk.text, chunk.length, chunk.name) != 0) raise_error(L);
  lua_insert(L, 1);
  lua_call(L, argc, 1);
  return 1;
}

void call_chunk(lua_State* L, const Chunk& chunk, int argc) {
  if (luaL_loadbuffer(L, chunk.text, chunk.length, chunk.name) != 0) raise_error(L);
  lua_insert(L, -argc - 1);
  lua_call(L, argc, 0);
}
