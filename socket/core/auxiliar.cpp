#include "auxiliar.hpp"

#include <cstdio>

namespace {

// The members of every group, kept in the registry under this key's address: group name ->
// set of member class metatables. Membership is decided by the metatable's identity, never by
// a field of it: class metatables are reachable (and writable) from Lua through getmetatable,
// and so are those of io handles and of newproxy objects, so a marker in them proves nothing
// about the block behind the userdata.
const char kGroupsKey = 0;

// Pushes the member set of the group (nil when it has no members).
void push_members(lua_State* L, const char* group_name) {
  lua_pushlightuserdata(L, const_cast<char*>(&kGroupsKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) return;
  lua_pushstring(L, group_name);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

// The set of the group, made on first use; pushed.
void push_members_for_update(lua_State* L, const char* group_name) {
  lua_pushlightuserdata(L, const_cast<char*>(&kGroupsKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, const_cast<char*>(&kGroupsKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_pushstring(L, group_name);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushstring(L, group_name);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  lua_remove(L, -2);
}

}  // namespace

void define_class(lua_State* L, const char* class_name, const luaL_Reg* methods) {
  luaL_newmetatable(L, class_name);
  lua_newtable(L);
  lua_pushstring(L, "class");
  lua_pushstring(L, class_name);
  lua_rawset(L, -3);
  for (; methods->name; ++methods) {
    const bool meta = methods->name[0] == '_';
    lua_pushstring(L, methods->name);
    lua_pushcclosure(L, methods->func, 0);
    lua_rawset(L, meta ? -4 : -3);
  }
  lua_pushstring(L, "__index");
  lua_insert(L, -2);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void join_group(lua_State* L, const char* class_name, const char* group_name) {
  luaL_getmetatable(L, class_name);
  // The marker is there for Lua code to read; the member set is what the checks trust.
  lua_pushstring(L, group_name);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  push_members_for_update(L, group_name);
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 2);
}

void assign_class(lua_State* L, const char* class_name, int index) {
  luaL_getmetatable(L, class_name);
  lua_setmetatable(L, index < 0 && index > LUA_REGISTRYINDEX ? index - 1 : index);
}

// As luaL_checkudata, but the error names the argument's plain type under every version
// (5.3 and later would name the class of a foreign object from its metatable instead).
void* require_class(lua_State* L, const char* class_name, int index) {
  void* data = lua_touserdata(L, index);
  if (data && lua_getmetatable(L, index)) {
    luaL_getmetatable(L, class_name);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    if (same) return data;
  }
  raise_type_error(L, index, class_name);
}

void* probe_group(lua_State* L, const char* group_name, int index) {
  // Only a full userdata has a block of ours behind it; the raw metatable is what counts,
  // whatever a __metatable field makes getmetatable report.
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  push_members(L, group_name);
  bool member = false;
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, -2);
    lua_rawget(L, -2);
    member = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  return member ? lua_touserdata(L, index) : nullptr;
}

void* require_group(lua_State* L, const char* group_name, int index) {
  void* data = probe_group(L, group_name, index);
  if (!data) {
    char message[64];
    std::snprintf(message, sizeof message, "%.35s expected", group_name);
    raise_arg_error(L, index, message);
  }
  return data;
}

bool require_boolean(lua_State* L, int index) {
  if (!lua_isboolean(L, index)) raise_type_error(L, index, lua_typename(L, LUA_TBOOLEAN));
  return lua_toboolean(L, index) != 0;
}

int describe_object(lua_State* L) {
  if (lua_getmetatable(L, 1)) {
    lua_getfield(L, -1, "__index");
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, "class");
      if (lua_isstring(L, -1)) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", lua_touserdata(L, 1));
        lua_pushfstring(L, "%s: %s", lua_tostring(L, -1), address);
        return 1;
      }
    }
  }
  lua_pushliteral(L, "invalid object passed to 'auxiliar:__tostring'");
  raise_error(L);
}

int open_auxiliar(lua_State*) { return 0; }
