// Small readers and writers of node fields shared by the grammar units. Reads never trigger
// metamethods the parser did not put there: nodes are plain tables. Writes are raw, since every
// node they reach is one the parser made (a caller's TypeCode node is written by define()
// itself). The field names come interned from their stack slots (tree_fields.hpp), so these run
// only inside a parse.
#pragma once

#include <cstring>

#include "lua_compat.hpp"
#include "tree_fields.hpp"

namespace orrery {

// A stack index that stays valid while values are pushed above it.
inline int absolute_index(lua_State* L, int index) {
  return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

// Pushes the value of the field, as lua_getfield would.
inline void get_field(lua_State* L, int index, field::Name name) {
  index = absolute_index(L, index);
  push_key(L, name);
  lua_gettable(L, index);
}

// Sets the field to the value on top of the stack, which is popped.
inline void put_field(lua_State* L, int index, field::Name name) {
  index = absolute_index(L, index);
  push_key(L, name);
  lua_insert(L, -2);
  lua_rawset(L, index);
}

// `_type` of the value at index, or nullptr when it has none (member names are text). The
// string stays anchored in the node.
inline const char* type_of(lua_State* L, int index) {
  if (!lua_istable(L, index)) return nullptr;
  get_field(L, index, field::kNodeType);
  const char* type = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  lua_pop(L, 1);
  return type;
}

inline bool has_type(lua_State* L, int index, const char* type) {
  const char* t = type_of(L, index);
  return t != nullptr && strcmp(t, type) == 0;
}

inline bool field_is_true(lua_State* L, int index, field::Name name) {
  if (!lua_istable(L, index)) return false;
  get_field(L, index, name);
  bool yes = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return yes;
}

inline void set_true(lua_State* L, int index, field::Name name) {
  index = absolute_index(L, index);
  lua_pushboolean(L, 1);
  put_field(L, index, name);
}

// For a field chosen at run time (a declaration's modifier, or none).
inline void set_true(lua_State* L, int index, const char* name) {
  lua_pushboolean(L, 1);
  lua_setfield(L, index, name);
}

// Sets the field to the value at `value` (key first, then the value: no stack shuffle).
inline void set_field(lua_State* L, int table, field::Name name, int value) {
  table = absolute_index(L, table);
  value = absolute_index(L, value);
  push_key(L, name);
  lua_pushvalue(L, value);
  lua_rawset(L, table);
}

// Sets the field to a string.
inline void set_string_field(lua_State* L, int table, field::Name name, const char* text,
                             size_t length) {
  table = absolute_index(L, table);
  push_key(L, name);
  lua_pushlstring(L, text, length);
  lua_rawset(L, table);
}

// A new list: room for a few items from the start, since most lists hold one to four and
// growing a table one item at a time rehashes it at every power of two.
constexpr int kListRoom = 4;
inline void new_list(lua_State* L) { lua_createtable(L, kListRoom, 0); }

// The list in the node's field, created on first use; left on the stack, its index returned.
inline int list_field(lua_State* L, int node, field::Name name) {
  node = absolute_index(L, node);
  get_field(L, node, name);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    new_list(L);
    lua_pushvalue(L, -1);
    put_field(L, node, name);
  }
  return lua_gettop(L);
}

}  // namespace orrery
