// socket.select reads each watched value's descriptor (and, for buffered objects, whether data
// is already waiting) by calling its getfd and dirty methods. A native class may register a
// probe that reads the same facts straight from the object's record instead: over large sets
// the method calls would cost more than the wait itself. The probe is used only while the
// class's method table still holds the very getfd and dirty functions it names, so a method
// replaced from Lua is always honoured.
#pragma once

#include "io.hpp"
#include "lua_compat.hpp"

struct SelectProbe {
  lua_CFunction getfd;                       // the class's getfd method
  lua_CFunction dirty;                       // the class's dirty method
  SocketHandle (*descriptor)(void* object);  // what getfd would report
  bool (*buffered)(void* object);            // what dirty would report; null: never dirty
};

// Registers the probe for a class already defined; the probe must outlive the Lua state.
void select_register_probe(lua_State* L, const char* class_name, const SelectProbe* probe);

// The probe the value at `index` may use (see above), or null when its methods must be called.
const SelectProbe* select_probe_of(lua_State* L, int index);
