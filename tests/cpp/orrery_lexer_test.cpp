/*
 * Checks the lexer directly on C++ text, then as the instance shared with the Lua module, and ends
 * with two runs of the preprocessor. Each next() reads one token and returns a positive code,
 * kTokenEnd or kTokenError; value(), line() and source_name() then describe the lexer's current
 * state. The lexer works on views, so the text has to outlive its use.
 */
#include <gtest/gtest.h>

#include <string>

#include "lex_module.hpp"
#include "lua_state.hpp"
#include "preprocessor.hpp"

extern "C" int luaopen_orrery_lex(lua_State* L);

namespace {

using orrery::Lexer;

TEST(Lexer, ReadsOnlyWithinTheGivenText) {
  // The views end before digits that would extend the literals if the lexer read past them.
  const std::string backing = "1.59 0x1F9 'a'9";
  // A number of -1 marks a row whose value is compared as text instead.
  const struct {
    size_t length;
    int token;
    double number;
  } cases[] = {
      {3, orrery::TK_FLOAT_LITERAL, 1.5},
      {1, orrery::TK_INTEGER_LITERAL, -1},
  };
  for (const auto& c : cases) {
    Lexer lexer(std::string_view(backing.data(), c.length));
    EXPECT_EQ(c.token, lexer.next());
    if (c.number >= 0) {
      EXPECT_EQ(c.number, lexer.value().number);
    } else {
      EXPECT_EQ("1", lexer.value().view());
    }
    EXPECT_EQ(orrery::kTokenEnd, lexer.next());
  }
  // The view holds 0x1F, which is 31; reading on to the 9 would give 0x1F9, which is 505.
  Lexer hex(std::string_view(backing.data() + 5, 4));
  EXPECT_EQ(orrery::TK_INTEGER_LITERAL, hex.next());
  EXPECT_EQ(31, hex.value().number);
  // The view holds the opening quote and the letter a. The closing quote lies just outside, so the
  // literal counts as unterminated.
  Lexer unterminated(std::string_view(backing.data() + 11, 2));
  EXPECT_EQ(orrery::kTokenError, unterminated.next());
}

TEST(Lexer, ShorterTextAtTheSameAddressIsAnotherText) {
  // What orrery.lex sees when the string it lexed was collected and a shorter one took its
  // memory: it must go on within the new length, not the old one.
  const std::string backing = "aaaa bbbb cccc";
  Lexer lexer(backing);
  ASSERT_EQ(orrery::TK_ID, lexer.next());
  const std::string_view shorter(backing.data(), 6);
  // The address is the same, so the length must take part in the comparison.
  ASSERT_FALSE(lexer.is_over(shorter));
  // The position is kept: the lexer stands after "aaaa", and the new length of 6 leaves one space
  // and a single b.
  lexer.rebind(shorter);
  EXPECT_TRUE(lexer.is_over(shorter));
  ASSERT_EQ(orrery::TK_ID, lexer.next());
  EXPECT_EQ("b", lexer.value().view());
  EXPECT_EQ(orrery::kTokenEnd, lexer.next());
}

TEST(Lexer, PreviousValueSurvivesTheCurrentOne) {
  // Both literals need escape processing, so both values live in the lexer's own buffers.
  Lexer lexer(R"("\x41\x42" "\x43" "plain" 'x')");
  ASSERT_EQ(orrery::TK_STRING_LITERAL, lexer.next());
  // The copied value must stay readable through the following next(). The loop asks for no more
  // than that, since it replaces the copy after each step.
  orrery::TokenValue previous = lexer.value();
  const std::pair<const char*, const char*> steps[] = {{"C", "AB"}, {"plain", "C"}, {"x", "plain"}};
  for (const auto& [current, before] : steps) {
    ASSERT_LT(0, lexer.next());
    EXPECT_EQ(current, lexer.value().view());
    EXPECT_EQ(before, previous.view());
    previous = lexer.value();
  }
}

TEST(Lexer, ReportsErrorsAsStatusAndResets) {
  Lexer lexer("# 3 \"f.idl\"\nok\n'ab'");
  ASSERT_EQ(orrery::TK_ID, lexer.next());
  EXPECT_EQ(3, lexer.line());
  EXPECT_EQ("f.idl", lexer.source_name());
  EXPECT_EQ(orrery::kTokenError, lexer.next());
  EXPECT_EQ("[lexical error]:4:\"'\" expected near 'a'.", lexer.error_message());
  EXPECT_EQ(1, lexer.line());
  EXPECT_EQ("", lexer.source_name());
  EXPECT_FALSE(lexer.started());
  EXPECT_EQ("<EOF>", lexer.value().view());
}

TEST(Lexer, CollectsLineMarkFlagsUntilCleared) {
  // A mark's trailing 1 or 2 becomes its flag, and a mark without one is recorded as 0. The third
  // mark counts although it does not begin its line.
  Lexer lexer("# 1 \"a\" 1\n# 2 \"b\" 2\nx # 5 \"c\"\ny");
  ASSERT_EQ(orrery::TK_ID, lexer.next());
  ASSERT_EQ(2u, lexer.linemarks().size());
  EXPECT_EQ(orrery::kFlagFileBegins, lexer.linemarks()[0]);
  EXPECT_EQ(orrery::kFlagFileResumes, lexer.linemarks()[1]);
  lexer.clear_linemarks();
  ASSERT_EQ(orrery::TK_ID, lexer.next());
  ASSERT_EQ(1u, lexer.linemarks().size());
  EXPECT_EQ(0, lexer.linemarks()[0]);
  EXPECT_EQ("c", lexer.source_name());
}

TEST(Lexer, StateLexerIsTheOneBehindTheLuaModule) {
  LuaState L;
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  // With the opener in package.preload, require finds the module without searching for a file.
  lua_pushcfunction(L, luaopen_orrery_lex);
  lua_setfield(L, -2, "orrery.lex");
  lua_settop(L, 0);
  ASSERT_EQ("",
            L.run("lex = require 'orrery.lex'; lex.init(); lex.lexer('# 9 \"s.idl\"\\nfoo bar')"));
  // No next() is called here: loading the text through lex.lexer has already read the first token,
  // foo.
  orrery::Lexer& shared = orrery::state_lexer(L);
  EXPECT_EQ(9, shared.line());
  EXPECT_EQ("s.idl", shared.source_name());
  EXPECT_EQ("foo", shared.value().view());
}

TEST(Preprocessor, ReportsAMissingIncludeAsAnError) {
  std::string out, error;
  orrery::PreprocessOptions options;
  options.filename = "top.idl";
  options.incpath = {"/nonexistent-a", "/nonexistent-b"};
  EXPECT_FALSE(orrery::preprocess("x\n#include <gone.idl>\n", options, out, error));
  // The message names the last directory tried, and the x before the failed include is not handed
  // out.
  EXPECT_EQ("/nonexistent-b/gone.idl: No such file or directory", error);
  EXPECT_EQ("", out);
  EXPECT_TRUE(orrery::preprocess("#define N 1\n N", options, out, error));
  // The directive leaves an empty line so that later lines keep their numbers, and the last line
  // gets the newline the source lacked.
  EXPECT_EQ("# 1 \"top.idl\"\n\n 1\n", out);
}

}  // namespace
