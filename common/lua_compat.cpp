#include "lua_compat.hpp"

#include <cstdlib>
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

// The interpreter's raising calls are not marked as not returning; the abort after each is never
// reached and only tells the compiler so.

void raise_error(lua_State* L) {
  lua_error(L);
  std::abort();
}

void raise_message(lua_State* L, const char* message) {
  luaL_error(L, "%s", message);
  std::abort();
}

void raise_arg_error(lua_State* L, int index, const char* message) {
  luaL_argerror(L, index, message);
  std::abort();
}

void raise_type_error(lua_State* L, int index, const char* expected) {
  const char* message =
      lua_pushfstring(L, "%s expected, got %s", expected, luaL_typename(L, index));
  raise_arg_error(L, index, message);
}
