// socket.http's response reading under arbitrary server bytes: the properties of check.lua
// (request never raises, and what it returns and hands to the sink does not depend on how the
// bytes arrive) in a Lua state of the fuzzer's own, with the modules as the library embeds them.
//
// The interpreter is not instrumented, so the Lua code's own coverage reaches libFuzzer through
// its extra counters: a line hook counts each pair of consecutive lines run, as edges.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

extern "C" int luaopen_socket_core(lua_State* L);
extern "C" int luaopen_socket(lua_State* L);
extern "C" int luaopen_socket_url(lua_State* L);
extern "C" int luaopen_socket_http(lua_State* L);
extern "C" int luaopen_ltn12(lua_State* L);
extern "C" int luaopen_mime(lua_State* L);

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

struct Preload {
  const char* name;
  lua_CFunction open;
};

const Preload kModules[] = {
    {"socket.core", luaopen_socket_core},
    {"socket", luaopen_socket},
    {"socket.url", luaopen_socket_url},
    {"socket.http", luaopen_socket_http},
    {"ltn12", luaopen_ltn12},
    {"mime", luaopen_mime},
};

// Every module goes into package.preload, so that require finds the embedded ones and never
// the disk.
void preload_modules(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  for (const Preload& module : kModules) {
    lua_pushcfunction(L, module.open);
    lua_setfield(L, -2, module.name);
  }
  lua_pop(L, 2);
}

lua_State* prepare() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  preload_modules(L);
  if (luaL_dofile(L, FUZZ_SOURCE_DIR "/http/check.lua") != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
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
