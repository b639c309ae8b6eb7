// What the fuzz targets written as a Lua check share: the line hook that brings the Lua code's
// coverage to libFuzzer, and running the check on one input.
//
// The interpreter is not instrumented, so the Lua code's own coverage reaches libFuzzer through
// its extra counters: a line hook counts each pair of consecutive lines run, as edges.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

namespace lua_check {
namespace detail {

constexpr size_t kLineEdges = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"))) inline uint8_t line_edges[kLineEdges];
inline uint32_t previous_line = 0;

inline void count_line(lua_State*, lua_Debug* event) {
  const auto line = static_cast<uint32_t>(event->currentline);
  const uint32_t edge = (line * 2654435761u) ^ (previous_line << 1);
  ++line_edges[edge % kLineEdges];
  previous_line = line;
}

// The check function, left in the registry under this key's address.
inline const char kCheckKey = 0;

[[noreturn]] inline void fail(lua_State* L) {
  std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
  std::abort();
}

}  // namespace detail

// Loads `path` and calls it with `arguments` values from the stack (popped); the function it
// returns becomes the check, and lines start being counted. A failure stops the fuzzer.
inline void install(lua_State* L, const char* path, int arguments) {
  if (luaL_loadfile(L, path) != 0) detail::fail(L);
  lua_insert(L, -arguments - 1);
  if (lua_pcall(L, arguments, 1, 0) != 0) detail::fail(L);
  lua_pushlightuserdata(L, const_cast<char*>(&detail::kCheckKey));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_sethook(L, detail::count_line, LUA_MASKLINE, 0);
}

// Runs the check on one input: an error it raises is a finding.
inline void run(lua_State* L, const uint8_t* data, size_t size) {
  detail::previous_line = 0;
  lua_pushlightuserdata(L, const_cast<char*>(&detail::kCheckKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
  if (lua_pcall(L, 1, 0, 0) != 0) detail::fail(L);
  // What the input allocated through Lua goes now: libFuzzer looks for leaks after every input
  // whose allocations and frees do not balance, and that scan costs far more than this.
  lua_gc(L, LUA_GCCOLLECT, 0);
}

}  // namespace lua_check
