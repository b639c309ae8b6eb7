// orrery: the module users require. Its functions are Lua (orrery/init.lua, embedded); this
// opener first makes its submodules findable at once (siblings.hpp), then runs the chunk.
#include "chunk.hpp"
#include "siblings.hpp"

extern const Chunk kOrreryChunk;

extern "C" LUA_MODULE_EXPORT int luaopen_orrery(lua_State* L) {
  orrery::preload_siblings(L);
  return run_chunk(L, kOrreryChunk);
}
