// The few API calls that differ between the Lua versions the modules are built for (5.1 and
// LuaJIT, 5.3, 5.4), behind one name each, so that the modules are written once; and the mark that
// exports a module opener.
#pragma once
#include <lua.hpp>

// Marks a module opener (luaopen_*) as exported: everything else stays hidden in the library.
#define LUA_MODULE_EXPORT __attribute__((visibility("default")))

#if LUA_VERSION_NUM >= 502
#define lua_objlen(L, index) lua_rawlen((L), (index))
#endif

// Sets the functions of `functions` into the table on top of the stack.
inline void compat_setfuncs(lua_State* L, const luaL_Reg* functions) {
#if LUA_VERSION_NUM >= 502
  luaL_setfuncs(L, functions, 0);
#else
  luaL_register(L, nullptr, functions);
#endif
}

// lua_cpcall of 5.1: calls `function` in protected mode with `data` as its one argument (a
// light userdata), keeping no results; returns 0 or the error status, the message on top.
inline int compat_cpcall(lua_State* L, lua_CFunction function, void* data) {
#if LUA_VERSION_NUM >= 502
  lua_pushcfunction(L, function);
  lua_pushlightuserdata(L, data);
  return lua_pcall(L, 1, 0, 0);
#else
  return lua_cpcall(L, function, data);
#endif
}

// The module table `name` with `functions` set into it, left on the stack: the table loaded as
// `name` if there is one, else the global of that (dotted) name, created when absent and then
// recorded as loaded. This is what luaL_register does in 5.1, so a module is also a global
// under every version.
void compat_register(lua_State* L, const char* name, const luaL_Reg* functions);

// Raising. These never return (the stock interpreter leaves a C function by longjmp, LuaJIT by
// unwinding), and say so: they are called as statements, never as `return f(...)`, and nothing
// after them needs a value to return.
//
// Raises the value on top of the stack, as it is.
[[noreturn]] void raise_error(lua_State* L);
// Raises the message with the position of the calling Lua code in front, as luaL_error does.
[[noreturn]] void raise_message(lua_State* L, const char* message);
// Raises the usual "bad argument #i to 'f' (message)".
[[noreturn]] void raise_arg_error(lua_State* L, int index, const char* message);
// Raises the usual "bad argument #i to 'f' (T expected, got U)".
[[noreturn]] void raise_type_error(lua_State* L, int index, const char* expected);
