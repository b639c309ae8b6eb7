// orrery.lex: the Lua face of the state's lexer. Each call of lexer(text) runs the C++ lexer for
// one token and then brings the module fields up to date, so Lua code reads them as plain
// fields (tokenvalue, tokenvalue_previous, line, srcfilename, tab_linemarks).
#include "lex_module.hpp"

#include "chunk.hpp"
#include "lua_object.hpp"
#include "siblings.hpp"

namespace orrery {
namespace {

struct StateLexer {
  Lexer lexer;
  uint32_t published_generation = 0;  // source name generation last copied to srcfilename
};

const char kStateKey = 0;  // its address keys the state's lexer in the registry

// Leaves the state's lexer userdata on the stack, creating it on first use.
StateLexer& push_state_lexer(lua_State* L) {
  return push_state_object<StateLexer>(L, &kStateKey, "orrery.lex.state");
}

constexpr int kModule = lua_upvalueindex(2);

StateLexer& upvalue_state(lua_State* L) { return object_at<StateLexer>(L, lua_upvalueindex(1)); }

// `module` is the module table's index: an upvalue inside the functions, a stack slot in the
// opener.
void publish_source_name(lua_State* L, int module, StateLexer& state) {
  const std::string& name = state.lexer.source_name();
  lua_pushlstring(L, name.data(), name.size());
  lua_setfield(L, module, "srcfilename");
  state.published_generation = state.lexer.source_name_generation();
}

// The fields as a reset leaves them.
void publish_reset(lua_State* L, int module, StateLexer& state) {
  lua_pushliteral(L, "<EOF>");
  lua_setfield(L, module, "tokenvalue");
  lua_pushliteral(L, "<EOF>");
  lua_setfield(L, module, "tokenvalue_previous");
  lua_pushinteger(L, state.lexer.line());
  lua_setfield(L, module, "line");
  publish_source_name(L, module, state);
  lua_newtable(L);
  lua_setfield(L, module, "tab_linemarks");
}

// Appends one flag set per marker to the tab_linemarks table the module holds now (the
// parser empties the list by putting a new table there).
void publish_linemarks(lua_State* L, Lexer& lexer) {
  lua_getfield(L, kModule, "tab_linemarks");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, kModule, "tab_linemarks");
  }
  int n = static_cast<int>(lua_objlen(L, -1));
  for (const LinemarkFlags flags : lexer.linemarks()) {
    lua_newtable(L);
    for (char digit = '0'; digit <= '9'; ++digit) {
      if (!(flags & (1u << (digit - '0')))) continue;
      lua_pushlstring(L, &digit, 1);
      lua_pushboolean(L, 1);
      lua_rawset(L, -3);
    }
    lua_rawseti(L, -2, ++n);
  }
  lua_pop(L, 1);
  lexer.clear_linemarks();
}

int lex_init(lua_State* L) {
  StateLexer& state = upvalue_state(L);
  state.lexer.reset();
  state.lexer.set_standard(false);  // the Lua face reads the default form
  publish_reset(L, kModule, state);
  return 0;
}

int lex_lexer(lua_State* L) {
  size_t length;
  const char* text = luaL_checklstring(L, 1, &length);
  StateLexer& state = upvalue_state(L);
  Lexer& lexer = state.lexer;
  if (!lexer.started())
    lexer.start({text, length});
  else if (!lexer.is_over({text, length}))
    lexer.rebind({text, length});

  lua_getfield(L, kModule, "tokenvalue");  // the previous value once a token comes
  const int token = lexer.next();
  if (token == kTokenEnd || token == kTokenError) {
    publish_reset(L, kModule, state);
    if (token == kTokenEnd) {
      lua_pushnil(L);
      return 1;
    }
    luaL_where(L, 1);  // the parser step that asked for the token
    const std::string& message = lexer.error_message();
    lua_pushlstring(L, message.data(), message.size());
    lua_concat(L, 2);
    raise_top(L);
  }
  lua_setfield(L, kModule, "tokenvalue_previous");
  if (token != TK_PRAGMA_PREFIX && token != TK_PRAGMA_ID) {
    push_token_value(L, lexer.value());
    lua_setfield(L, kModule, "tokenvalue");
  }
  lua_pushinteger(L, lexer.line());
  lua_setfield(L, kModule, "line");
  if (lexer.source_name_generation() != state.published_generation)
    publish_source_name(L, kModule, state);
  if (!lexer.linemarks().empty()) publish_linemarks(L, lexer);

  if (token < 256) {
    const char c = static_cast<char>(token);
    lua_pushlstring(L, &c, 1);
  } else {
    lua_pushinteger(L, token);
  }
  return 1;
}

void push_token_table(lua_State* L) {
  lua_createtable(L, 0, static_cast<int>(kTokenNameCount));
  for (size_t i = 0; i < kTokenNameCount; ++i) {
    lua_pushinteger(L, kTokenNames[i].code);
    lua_setfield(L, -2, kTokenNames[i].name);
  }
}

}  // namespace

void push_token_value(lua_State* L, const TokenValue& value) {
  if (value.is_number())
    lua_pushnumber(L, value.number);
  else
    lua_pushlstring(L, value.text, value.length);
}

Lexer& state_lexer(lua_State* L) {
  Lexer& lexer = push_state_lexer(L).lexer;
  lua_pop(L, 1);
  return lexer;
}

}  // namespace orrery

extern "C" LUA_MODULE_EXPORT int luaopen_orrery_lex(lua_State* L) {
  using namespace orrery;
  preload_siblings(L);
  static const luaL_Reg kNone[] = {{nullptr, nullptr}};
  StateLexer& state = push_state_lexer(L);
  const int state_index = lua_gettop(L);
  compat_register(L, "orrery.lex", kNone);
  const int module = lua_gettop(L);

  const luaL_Reg functions[] = {{"init", lex_init}, {"lexer", lex_lexer}};
  for (const luaL_Reg& f : functions) {
    lua_pushvalue(L, state_index);
    lua_pushvalue(L, module);
    lua_pushcclosure(L, f.func, 2);
    lua_setfield(L, module, f.name);
  }
  push_token_table(L);
  lua_setfield(L, module, "tab_tokens");
  lua_pushstring(L, kPragmaVersion);
  lua_setfield(L, module, "PRAGMA_VERSION");

  // Fields for the lexer as it stands (a fresh one reads as just reset).
  publish_reset(L, module, state);
  return 1;
}
