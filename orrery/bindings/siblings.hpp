// The modules of declparse live in one library file. Whichever of them a script requires first
// puts the openers of the others into package.preload, so that requiring a sibling (as
// orrery.sin requires orrery.lex, orrery requires orrery.pre and orrery.sin, and the commands
// orrery.cli) finds it there at once instead of trying every entry of package.path and
// package.cpath first: a dozen failed file opens per module, a good share of what a script
// that parses one file pays to start.
#pragma once

#include "lua_compat.hpp"

extern "C" {
int luaopen_orrery(lua_State* L);
int luaopen_orrery_pre(lua_State* L);
int luaopen_orrery_lex(lua_State* L);
int luaopen_orrery_sin(lua_State* L);
int luaopen_orrery_cli(lua_State* L);
}

namespace orrery {

// Sets package.preload[name] for every module of the library that is neither loaded nor
// preloaded already (a host's own preload entries stay). Does nothing without the package
// library.
void preload_siblings(lua_State* L);

}  // namespace orrery
