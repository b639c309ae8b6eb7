// The one "does not return" idiom, as common/lua_compat.hpp declares it for every module,
// with the formatting raiser the orrery units need: functions that raise a Lua error are
// [[noreturn]], so neither the compiler nor a reader expects code after them to run. They
// leave by longjmp (or by unwinding under an interpreter built as C++): no object with a
// destructor may live in a frame that calls them.
#pragma once

#include <cstdarg>

#include "lua_compat.hpp"

namespace orrery {

// Raises the value on top of the stack (the core's raise_error, under the name the orrery units
// use beside the formatting raiser below).
[[noreturn]] inline void raise_top(lua_State* L) { ::raise_error(L); }

// luaL_error's message ("where: text", the format as lua_pushfstring reads it), raised.
[[noreturn]] inline void raise_error(lua_State* L, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  luaL_where(L, 1);
  lua_pushvfstring(L, format, arguments);
  va_end(arguments);
  lua_concat(L, 2);
  raise_top(L);
}

[[noreturn]] inline void raise_memory(lua_State* L) { raise_error(L, "not enough memory"); }

}  // namespace orrery
