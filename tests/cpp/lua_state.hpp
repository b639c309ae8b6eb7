// A fresh Lua state with the standard libraries for tests of native units.
#pragma once

#include <lua.hpp>
#include <string>

class LuaState {
 public:
  LuaState() : L_(luaL_newstate()) { luaL_openlibs(L_); }
  ~LuaState() { lua_close(L_); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  operator lua_State*() const { return L_; }

  // Runs a chunk; returns its error message, or "" when it succeeded.
  std::string run(const char* code) {
    if (luaL_dostring(L_, code) == 0) return "";
    std::string message = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return message;
  }

 private:
  lua_State* L_;
};
