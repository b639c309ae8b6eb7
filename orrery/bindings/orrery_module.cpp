// orrery and orrery.cli: the module users require and the one the commands share. Their
// functions are Lua (orrery/init.lua and orrery/cli.lua, embedded); each opener first makes the
// other modules findable at once (siblings.hpp), then runs its chunk.
#include "chunk.hpp"
#include "siblings.hpp"

extern const Chunk kOrreryChunk;
extern const Chunk kOrreryCliChunk;

extern "C" LUA_MODULE_EXPORT int luaopen_orrery(lua_State* L) {
  orrery::preload_siblings(L);
  return run_chunk(L, kOrreryChunk);
}

extern "C" LUA_MODULE_EXPORT int luaopen_orrery_cli(lua_State* L) {
  orrery::preload_siblings(L);
  return run_chunk(L, kOrreryCliChunk);
}
