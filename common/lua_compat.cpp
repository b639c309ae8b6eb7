#include "lua_compat.hpp"

#include <cstring>

void compat_register(lua_State* L, const char* name, const luaL_Reg* functions) {
#if LUA_VERSION_NUM >= 502
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getfield(L, -1, name);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    // Walk (and make) the global path "a.b.c" one name at a time.
    lua_pushglobaltable(L);
    for (const char* part = name;;) {
      const char* dot = std::strchr(part, '.');
      const size_t length = dot ? static_cast<size_t>(dot - part) : std::strlen(part);
      lua_pushlstring(L, part, length);
      lua_rawget(L, -2);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlstring(L, part, length);
        lua_pushvalue(L, -2);
        lua_settable(L, -4);
      } else if (!lua_istable(L, -1)) {
        luaL_error(L, "name conflict for module '%s'", name);
      }
      lua_remove(L, -2);
      if (!dot) break;
      part = dot + 1;
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, name);
  }
  lua_remove(L, -2);
  luaL_setfuncs(L, functions, 0);
#else
  luaL_register(L, name, functions);
#endif
}

int compat_typeerror(lua_State* L, int index, const char* expected) {
  const char* message =
      lua_pushfstring(L, "%s expected, got %s", expected, luaL_typename(L, index));
  return luaL_argerror(L, index, message);
}
