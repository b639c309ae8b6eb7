// socket.core: the module table shared with the socket module and the global socket.
#include <cmath>

#include "lua_compat.hpp"
#include "platform.hpp"
#include "steps.hpp"

namespace {

// Returns the arguments after the count, less the first d of them. The count is compared as
// the number it is, truncated toward zero: narrowing it to an integer type first would let a
// count such as 2^32 wrap to 0 (or 1e300 turn negative) and hand every argument back.
int base_skip(lua_State* L) {
  const double d = std::trunc(luaL_checknumber(L, 1));
  const int after = lua_gettop(L) - 1;
  if (!(d <= after)) return 0;
  // A negative count never returns more than the arguments that follow it.
  return d < 0 ? after : after - static_cast<int>(d);
}

int base_unload(lua_State*) {
  plat_cleanup();
  return 0;
}

const luaL_Reg kBase[] = {
    {"skip", base_skip},
    {"__unload", base_unload},
    {nullptr, nullptr},
};

const luaL_Reg kSteps[] = {
    {"auxiliar", open_auxiliar}, {"except", open_except}, {"timeout", open_timeout},
    {"buffer", open_buffer},     {"inet", open_inet},     {"tcp", open_tcp},
    {"udp", open_udp},           {"select", open_select}, {"poller", open_poller},
    {"resolver", open_resolver}, {nullptr, nullptr},
};

}  // namespace

extern "C" LUA_MODULE_EXPORT int luaopen_socket_core(lua_State* L) {
  if (!plat_startup()) {
    lua_pushliteral(L, "unable to initialize library");
    raise_error(L);
  }
  compat_register(L, "socket", kBase);
  lua_pushliteral(L, "_VERSION");
  lua_pushliteral(L, NETWIRE_VERSION);  // the version text, set by CMakeLists.txt
  lua_rawset(L, -3);
  for (const luaL_Reg* step = kSteps; step->name; ++step) step->func(L);
  return 1;
}
