// The native form of an IDL command (idl2json, idltree): the interpreter and declparse linked
// into the executable, the command's own Lua chunk embedded. A build system runs such a
// command once per file; started as a script it first pays for loading the interpreter's
// shared library and the module's (about a million instructions, more than the work on a
// small file), which this form does not. It runs the same chunk with the same arguments, so
// output, messages and exit statuses are those of the script run by lua5.1.
#include <cstdio>

#include "chunk.hpp"
#include "siblings.hpp"

extern const Chunk IDL_COMMAND_CHUNK;

namespace {

struct Invocation {
  int argc;
  char** argv;
  int status;
};

// The message of a failed run, with the traceback where the error was raised, as the
// standalone interpreter prints it.
int add_traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

// The chunk with the command line as the standalone interpreter gives it to a script: the
// global `arg` (arg[0] the command's name) and the arguments as the chunk's `...`.
int run_command(lua_State* L) {
  const auto* invocation = static_cast<const Invocation*>(lua_touserdata(L, 1));
  lua_createtable(L, invocation->argc, 1);
  for (int i = 0; i < invocation->argc; ++i) {
    lua_pushstring(L, invocation->argv[i]);
    lua_rawseti(L, -2, i);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "arg");
  luaL_checkstack(L, invocation->argc, "too many arguments");
  for (int i = 1; i < invocation->argc; ++i) lua_pushstring(L, invocation->argv[i]);
  call_chunk(L, IDL_COMMAND_CHUNK, invocation->argc > 0 ? invocation->argc - 1 : 0);
  return 0;
}

// Everything that allocates runs here, in protected mode: the libraries, the preload entries
// of declparse's modules (linked in, so no search of package.cpath) and the command.
int start(lua_State* L) {
  auto* invocation = static_cast<Invocation*>(lua_touserdata(L, 1));
  lua_gc(L, LUA_GCSTOP, 0);
  luaL_openlibs(L);
  lua_gc(L, LUA_GCRESTART, 0);
  orrery::preload_siblings(L);
  lua_pushcfunction(L, add_traceback);
  lua_pushcfunction(L, run_command);
  lua_pushlightuserdata(L, invocation);
  if (lua_pcall(L, 1, 0, -3) != 0) {
    const char* message = lua_tostring(L, -1);
    const char* name = invocation->argc > 0 ? invocation->argv[0] : "idl";
    std::fprintf(stderr, "%s: %s\n", name,
                 message != nullptr ? message : "(error object is not a string)");
    std::fflush(stderr);
    invocation->status = 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "idl";
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create state: not enough memory\n", name);
    return 1;
  }
  Invocation invocation{argc, argv, 0};
  if (lua_cpcall(L, start, &invocation) != 0) {
    const char* message = lua_tostring(L, -1);
    std::fprintf(stderr, "%s: %s\n", name, message != nullptr ? message : "cannot start");
    invocation.status = 1;
  }
  lua_close(L);
  return invocation.status;
}
