// Classes and groups of socket objects. A class is a metatable in the registry under its name;
// its "__index" holds the methods and "class". A group is the set of its member classes' own
// metatables, checked by identity; each member metatable also carries the group's name as a
// marker (group name -> true) for Lua code to read, which no check relies on.
#pragma once

#include "lua_compat.hpp"

void define_class(lua_State* L, const char* class_name, const luaL_Reg* methods);
void join_group(lua_State* L, const char* class_name, const char* group_name);
void assign_class(lua_State* L, const char* class_name, int index);

// Each returns the object's userdata block; the require_ forms raise on a mismatch.
void* require_class(lua_State* L, const char* class_name, int index);
void* require_group(lua_State* L, const char* group_name, int index);
void* probe_group(lua_State* L, const char* group_name, int index);
bool require_boolean(lua_State* L, int index);

// __tostring of every socket class: "class: address".
int describe_object(lua_State* L);

// Registration step: the registry needs no module functions.
int open_auxiliar(lua_State* L);
