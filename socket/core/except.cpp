#include "except.hpp"

namespace {

int do_nothing(lua_State*) { return 0; }

int try_function(lua_State* L) {
  if (lua_toboolean(L, 1)) return lua_gettop(L);
  // The finalizer's outcome is ignored; a failing finalizer leaves its error on the stack,
  // where it becomes the wrapped value when the try function got no message.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pcall(L, 0, 0, 0);
  lua_settop(L, 2);
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, 2);
  lua_rawseti(L, -2, 1);
  raise_error(L);
}

int newtry(lua_State* L) {
  lua_settop(L, 1);
  if (lua_isnil(L, 1)) lua_pushcfunction(L, do_nothing);
  lua_pushcclosure(L, try_function, 1);
  return 1;
}

int protected_function(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0) == 0) return lua_gettop(L);
  if (!lua_istable(L, -1)) raise_error(L);
  lua_pushnil(L);
  lua_pushinteger(L, 1);
  lua_gettable(L, -3);
  return 2;
}

int protect(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushcclosure(L, protected_function, 1);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"newtry", newtry},
    {"protect", protect},
    {nullptr, nullptr},
};

}  // namespace

int open_except(lua_State* L) {
  compat_setfuncs(L, kFunctions);
  return 0;
}
