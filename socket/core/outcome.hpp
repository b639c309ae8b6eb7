// The results of a method that succeeds or fails: the success value 1, or nil and the message.
#pragma once

#include "lua_compat.hpp"

inline int push_success(lua_State* L) {
  lua_pushinteger(L, 1);
  return 1;
}

inline int push_failure(lua_State* L, const char* message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

// Failure when there is a message, else success.
inline int push_outcome(lua_State* L, const char* message) {
  return message ? push_failure(L, message) : push_success(L);
}
