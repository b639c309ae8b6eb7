// The opener shared by every Lua-level module of both libraries: the module's source text is
// embedded in the library and run in the calling state on each require.
#pragma once

#include <cstddef>

#include "lua_compat.hpp"

struct Chunk {
  const char* text;
  size_t length;
  const char* name;  // "@path/in/the/repository.lua"
  // The same compiled by the interpreter the build is for (or none): loaded instead of the text
  // where the running interpreter takes it.
  const char* bytecode;
  size_t bytecode_length;
};

// Loads the chunk, calls it with the opener's arguments and returns its first result.
// A chunk that does not load raises its load error; errors while it runs propagate.
int run_chunk(lua_State* L, const Chunk& chunk);

// Loads the chunk and calls it with the `argc` values on top of the stack (popped), keeping no
// results; raises as run_chunk does.
void call_chunk(lua_State* L, const Chunk& chunk, int argc);
