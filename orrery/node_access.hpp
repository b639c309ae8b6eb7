// Small readers and writers of node fields shared by the grammar units. Reads never trigger
// metamethods the parser did not put there: nodes are plain tables.
#pragma once

#include <cstring>

#include "lua_compat.hpp"
#include "tree_fields.hpp"

namespace orrery {

// `_type` of the value at index, or nullptr when it has none (member names are text). The
// string stays anchored in the node.
inline const char* type_of(lua_State* L, int index) {
  if (!lua_istable(L, index)) return nullptr;
  lua_getfield(L, index, field::kNodeType);
  const char* type = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  lua_pop(L, 1);
  return type;
}

inline bool has_type(lua_State* L, int index, const char* type) {
  const char* t = type_of(L, index);
  return t != nullptr && strcmp(t, type) == 0;
}

inline bool field_is_true(lua_State* L, int index, const char* field) {
  if (!lua_istable(L, index)) return false;
  lua_getfield(L, index, field);
  bool yes = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return yes;
}

inline void set_true(lua_State* L, int index, const char* field) {
  lua_pushboolean(L, 1);
  lua_setfield(L, index, field);
}

inline void set_field(lua_State* L, int table, const char* field, int value) {
  lua_pushvalue(L, value);
  lua_setfield(L, table, field);
}

// The list in the node's field, created on first use; left on the stack, its index returned.
inline int list_field(lua_State* L, int node, const char* field) {
  lua_getfield(L, node, field);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, node, field);
  }
  return lua_gettop(L);
}

}  // namespace orrery
