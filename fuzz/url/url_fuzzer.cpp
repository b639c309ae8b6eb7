// socket.url under arbitrary strings: the properties of check.lua (escaping round trips,
// parse/build stable after one round, resolution equal to the rescanning reference) in a Lua
// state of the fuzzer's own, with the module as the library embeds it.
//
// The interpreter is not instrumented, so the Lua code's own coverage reaches libFuzzer through
// its extra counters: a line hook counts each pair of consecutive lines run, as edges.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

extern "C" int luaopen_socket_url(lua_State* L);

namespace {

constexpr size_t kLineEdges = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t g_line_edges[kLineEdges];
uint32_t g_previous_line = 0;

void count_line(lua_State*, lua_Debug* event) {
  const auto line = static_cast<uint32_t>(event->currentline);
  const uint32_t edge = (line * 2654435761u) ^ (g_previous_line << 1);
  ++g_line_edges[edge % kLineEdges];
  g_previous_line = line;
}

// The check function, left in the registry under this key's address.
const char kCheckKey = 0;

lua_State* prepare() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_socket_url);
  lua_pushliteral(L, "socket.url");
  lua_call(L, 1, 1);
  if (luaL_loadfile(L, FUZZ_SOURCE_DIR "/url/check.lua") != 0 ||
      luaL_dofile(L, NETWIRE_SOURCE_DIR "/tests/support/url_reference.lua") != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_pushvalue(L, -3);  // the module
  lua_insert(L, -2);     // check chunk, module, reference
  lua_call(L, 2, 1);
  lua_remove(L, -2);
  lua_pushlightuserdata(L, const_cast<char*>(&kCheckKey));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_sethook(L, count_line, LUA_MASKLINE, 0);
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lua_State* L = prepare();
  g_previous_line = 0;
  lua_pushlightuserdata(L, const_cast<char*>(&kCheckKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  // What the input allocated through Lua goes now: libFuzzer looks for leaks after every input
  // whose allocations and frees do not balance, and that scan costs far more than this.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
