// socket.http's response reading under arbitrary server bytes: the properties of check.lua
// (request never raises, and what it returns and hands to the sink does not depend on how the
// bytes arrive) in a Lua state of the fuzzer's own, with the modules as the library embeds them.
#include "lua_check.hpp"

extern "C" int luaopen_socket_core(lua_State* L);
extern "C" int luaopen_socket(lua_State* L);
extern "C" int luaopen_socket_url(lua_State* L);
extern "C" int luaopen_socket_http(lua_State* L);
extern "C" int luaopen_ltn12(lua_State* L);
extern "C" int luaopen_mime(lua_State* L);

namespace {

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
  lua_check::install(L, FUZZ_SOURCE_DIR "/http/check.lua", 0);
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lua_State* L = prepare();
  lua_check::run(L, data, size);
  return 0;
}
