// socket.url under arbitrary strings: the properties of check.lua (escaping round trips,
// parse/build stable after one round, resolution equal to the rescanning reference) in a Lua
// state of the fuzzer's own, with the module as the library embeds it.
#include "lua_check.hpp"

extern "C" int luaopen_socket_url(lua_State* L);

namespace {

lua_State* prepare() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_socket_url);
  lua_pushliteral(L, "socket.url");
  lua_call(L, 1, 1);
  if (luaL_dofile(L, NETWIRE_SOURCE_DIR "/tests/support/url_reference.lua") != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_check::install(L, FUZZ_SOURCE_DIR "/url/check.lua", 2);  // the module, the reference
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lua_State* L = prepare();
  lua_check::run(L, data, size);
  return 0;
}
