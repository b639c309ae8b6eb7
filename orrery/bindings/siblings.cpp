/*
 * Offers the library's module openers through package.preload, reaching that table by way of the
 * registry's table of loaded modules.
 */
#include "siblings.hpp"

namespace orrery {

namespace {

struct Sibling {
  const char* name;
  lua_CFunction opener;
};

const Sibling kSiblings[] = {
    {"orrery", luaopen_orrery},         {"orrery.pre", luaopen_orrery_pre},
    {"orrery.lex", luaopen_orrery_lex}, {"orrery.sin", luaopen_orrery_sin},
    {"orrery.cli", luaopen_orrery_cli},
};

}  // namespace

void preload_siblings(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  const int loaded = lua_gettop(L);
  if (!lua_istable(L, loaded)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, loaded, "package");
  if (lua_istable(L, -1)) lua_getfield(L, -1, "preload");
  // If package is no table, nothing was pushed above it, so this tests package itself and fails.
  if (lua_istable(L, -1)) {
    const int preload = lua_gettop(L);
    for (const Sibling& sibling : kSiblings) {
      lua_getfield(L, loaded, sibling.name);
      lua_getfield(L, preload, sibling.name);
      const bool known = !lua_isnil(L, -1) || !lua_isnil(L, -2);
      lua_pop(L, 2);
      if (known) continue;
      lua_pushcfunction(L, sibling.opener);
      lua_setfield(L, preload, sibling.name);
    }
  }
  // Two or three values remain, depending on whether preload was fetched; an absolute height drops
  // either number.
  lua_settop(L, loaded - 1);
}

}  // namespace orrery
