// orrery.sin: the Lua face of the parser. One Parser per Lua state, kept in a userdata so that
// its containers are freed with the state and reused by every parse.
#include <new>

#include "chunk.hpp"
#include "lua_object.hpp"
#include "parser.hpp"
#include "siblings.hpp"

namespace orrery {

namespace {

const char kParserKey = 0;  // its address keys the state's parser in the registry

// The userdata is made with room to align the parser, whose 128-bit integers need a stricter
// alignment than the interpreter gives its blocks.
Parser& state_parser(lua_State* L) {
  Parser& parser = push_state_object<Parser>(L, &kParserKey, "orrery.sin.parser");
  lua_pop(L, 1);
  return parser;
}

// Runs inside lua_pcall: errors of the grammar leave by lua_error, a failed allocation of the
// parser's containers by an exception that is turned into a Lua error here, after unwinding.
int parse_protected(lua_State* L) {
  Parser* parser = static_cast<Parser*>(lua_touserdata(L, 3));
  lua_settop(L, 2);
  bool out_of_memory = false;
  try {
    parser->run(L);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) {
    lua_pushliteral(L, "not enough memory");
    raise_top(L);
  }
  return 1;
}

int sin_parse(lua_State* L) {
  luaL_checkstring(L, 1);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  Parser& parser = state_parser(L);
  // A callback must not start another parse: the running one owns the parser's state.
  if (parser.busy) raise_error(L, "a parse is already running in this state");
  lua_settop(L, 2);
  lua_pushcfunction(L, parse_protected);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_pushlightuserdata(L, &parser);
  parser.busy = true;
  int status = lua_pcall(L, 3, 1, 0);
  parser.busy = false;
  if (status != 0) raise_top(L);
  return 1;
}

const luaL_Reg kFunctions[] = {{"parse", sin_parse}, {nullptr, nullptr}};

}  // namespace

}  // namespace orrery

extern "C" LUA_MODULE_EXPORT int luaopen_orrery_sin(lua_State* L) {
  orrery::preload_siblings(L);
  lua_getglobal(L, "require");
  lua_pushliteral(L, "orrery.lex");
  lua_call(L, 1, 0);
  orrery::state_parser(L);
  compat_register(L, "orrery.sin", orrery::kFunctions);
  orrery::register_tree_tables(L, lua_gettop(L));
  return 1;
}
