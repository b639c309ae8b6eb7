// What orrery.lex shares with the other bindings of the same state: the state's lexer and the
// Lua form of a token value.
#pragma once

#include "lexer.hpp"
#include "lua_compat.hpp"

namespace orrery {

// The lexer of a Lua state: one per state, shared by orrery.lex and the parser, created on
// first use and freed with the state. Never raises except for lack of memory on first use.
Lexer& state_lexer(lua_State* L);

// Pushes a token value as the Lua value users see (a string or a number).
void push_token_value(lua_State* L, const TokenValue& value);

}  // namespace orrery
