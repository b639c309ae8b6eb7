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

// Pushes "where: text" (the format as lua_pushfstring reads it), `where` being the position of
// the function `level` calls up the stack, as error() counts levels (1: the caller).
inline void push_verror(lua_State* L, int level, const char* format, va_list arguments) {
  luaL_where(L, level);
  lua_pushvfstring(L, format, arguments);
  lua_concat(L, 2);
}

// The message above, raised.
[[noreturn]] inline void raise_error_at(lua_State* L, int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  push_verror(L, level, format, arguments);
  va_end(arguments);
  raise_top(L);
}

// luaL_error's message, raised: the position is the caller's.
[[noreturn]] inline void raise_error(lua_State* L, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  push_verror(L, 1, format, arguments);
  va_end(arguments);
  raise_top(L);
}

[[noreturn]] inline void raise_memory(lua_State* L) { raise_error(L, "not enough memory"); }

}  // namespace orrery
