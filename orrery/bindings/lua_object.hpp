// The one way the orrery bindings keep a C++ object in a Lua userdata: constructed in place,
// destroyed by the metatable's __gc, the metatable registered under a name of the form
// "orrery.<what>" and a state's single objects found in the registry under the address of a
// static key. The block has room to align the object for any type, also for those that need a
// stricter alignment than the interpreter gives its userdata (128-bit integers).
#pragma once

#include <cstdint>
#include <new>

#include "lua_compat.hpp"
#include "lua_raise.hpp"

namespace orrery {

namespace detail {

template <class T>
constexpr size_t object_block_size() {
  return sizeof(T) + alignof(T) - 1;
}

template <class T>
T* object_in_block(void* block) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t mask = static_cast<uintptr_t>(alignof(T)) - 1;
  return reinterpret_cast<T*>((at + mask) & ~mask);
}

template <class T>
int object_gc(lua_State* L) {
  object_in_block<T>(lua_touserdata(L, 1))->~T();
  return 0;
}

}  // namespace detail

// The object in a userdata made by push_object<T>.
template <class T>
T& object_at(lua_State* L, int index) {
  return *detail::object_in_block<T>(lua_touserdata(L, index));
}

// Pushes a new userdata holding a default-constructed T, with the metatable `metatable` (made
// on first use; its __gc runs ~T). Raises "not enough memory" when the userdata or the object
// cannot be made; a failed object gets no metatable, so no destructor runs on it.
template <class T>
T& push_object(lua_State* L, const char* metatable) {
  void* block = lua_newuserdata(L, detail::object_block_size<T>());
  T* object = detail::object_in_block<T>(block);
  bool made = false;
  try {
    new (object) T();
    made = true;
  } catch (const std::bad_alloc&) {
  }
  if (!made) raise_memory(L);
  if (luaL_newmetatable(L, metatable)) {
    lua_pushcfunction(L, detail::object_gc<T>);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  return *object;
}

// Pushes the state's one T, kept in the registry under the address `key` and made by
// push_object on first use.
template <class T>
T& push_state_object(lua_State* L, const void* key, const char* metatable) {
  lua_pushlightuserdata(L, const_cast<void*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_touserdata(L, -1) != nullptr) return object_at<T>(L, -1);
  lua_pop(L, 1);
  T& object = push_object<T>(L, metatable);
  lua_pushlightuserdata(L, const_cast<void*>(key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return object;
}

}  // namespace orrery
