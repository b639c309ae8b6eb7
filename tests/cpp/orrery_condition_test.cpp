/*
 * Checks the evaluator of #if conditions: its results, its error messages and its bound on
 * nesting. Each call hands over defined_for_test, which answers whether a name is a macro. On
 * success the truth of the expression comes back through a reference; on failure the call returns
 * false and the message is compared whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "pp_expression.hpp"

namespace {

bool defined_for_test(std::string_view name) { return name == "X" || name == "Y"; }

TEST(Condition, EvaluatesAsCPreprocessorsDo) {
  // Some rows fail if precedence is wrong. In 1 | 2 ^ 3 & 4 the & binds first: 3 & 4 is 0, 2 ^ 0
  // is 2, and 1 | 2 is 3, hence true. Read from left to right it would be 0.
  const struct {
    const char* expression;
    bool value;
  } cases[] = {
      {"1", true},
      {"0", false},
      {"1 + 2 * 3 == 7", true},
      {"(1 + 2) * 3 == 9", true},
      {"10 / 3 == 3 && 10 % 3 == 1", true},
      {"-7 / 2 == -3 && -7 % 2 == -1", true},  // division truncates toward zero
      {"0x10 == 16 && 010 == 8 && 0X1f == 31", true},
      {"1 << 4 == 16 && -16 >> 2 == -4", true},
      {"-1 < 0", true},
      {"-1 < 0u", false},  // unsigned when either operand is
      {"0xFFFFFFFFFFFFFFFF == -1", true},
      {"18446744073709551615 > 0", true},     // too large for the signed type: unsigned
      {"9223372036854775807 + 1 < 0", true},  // wraps in the signed type
      {"~0 == -1 && ~0u == 18446744073709551615u", true},
      {"!0 && !!5 == 1", true},
      {"1 ? 2 : 3", true},
      {"0 ? 2 : 0", false},
      {"0 ? 1 : 2 ? 0 : 1", false},  // right-associative
      {"3 > 2 > 1", false},          // (3 > 2) > 1 is 1 > 1
      {"1 | 2 ^ 3 & 4", true},
      {"(5 & 3) == 1 && (5 | 3) == 7 && (5 ^ 3) == 6", true},
      {"1 != 1 || 2 >= 2 && 2 <= 1", false},
      {"'A' == 65 && '\\n' == 10 && '\\101' == 65 && '\\x41' == 65", true},
      {"defined X && defined(Y) && !defined Z && !defined ( Z )", true},
      {"UNKNOWN == 0 && UNKNOWN + 1", true},  // a name that is not a macro reads as 0
      {"10UL == 10 && 10ll == 10", true},
      // the side not evaluated may divide by zero
      {"0 && 1 / 0", false},
      {"1 || 1 % 0", true},
      {"1 ? 1 : 1 / 0", true},
      {"0 ? 1 / 0 : 0", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so an evaluator that returns success without
    // storing a value fails the check.
    bool value = !c.value;
    std::string error;
    EXPECT_TRUE(orrery::evaluate_condition(c.expression, defined_for_test, value, error))
        << c.expression << ": " << error;
    EXPECT_EQ(c.value, value) << c.expression;
  }
}

TEST(Condition, SaysWhatIsWrong) {
  // 08 fails because a leading 0 means octal, which has no digit 8. The twenty nines exceed even
  // the unsigned 64-bit range, while 18446744073709551615 in the test above just fits.
  const struct {
    const char* expression;
    const char* error;
  } cases[] = {
      {"", "no expression"},
      {"1 +", "missing value at the end"},
      {"(1", "missing ')'"},
      {"1 ? 2", "missing ':'"},
      {"1 / 0", "division by zero"},
      {"5 % (2 - 2)", "division by zero"},
      {"1.5", "floating constant '1.5'"},
      {"1e3", "floating constant '1e3'"},
      {"12abc", "invalid integer constant '12abc'"},
      {"08", "invalid integer constant '08'"},
      {"0x", "invalid integer constant '0x'"},
      {"99999999999999999999", "integer constant too large '99999999999999999999'"},
      {"defined", "'defined' without a macro name"},
      {"defined(X", "missing ')'"},
      {"1 2", "unexpected '2'"},
      {"\"s\"", "unexpected '\"'"},
      {"1 = 1", "unexpected '='"},
      {"'a", "missing ' after a character constant"},
  };
  for (const auto& c : cases) {
    bool value;
    std::string error;
    EXPECT_FALSE(orrery::evaluate_condition(c.expression, defined_for_test, value, error))
        << c.expression;
    EXPECT_EQ(c.error, error) << c.expression;
  }
}

TEST(Condition, RefusesNestingBeyondItsBound) {
  bool value;
  std::string error;
  // Without a bound, an evaluator that recurses for each parenthesis could exhaust the stack here.
  // The bound turns such input into an ordinary error.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_FALSE(orrery::evaluate_condition(deep, defined_for_test, value, error));
  EXPECT_EQ("expression nested too deeply", error);
  std::string chain;
  // Each "1 ? " opens a conditional inside the middle operand of the one before. No ':' ever
  // follows, yet the nesting error must come first, not the one about the missing ':'.
  for (int i = 0; i < 100000; ++i) chain += "1 ? ";
  chain += "1";
  EXPECT_FALSE(orrery::evaluate_condition(chain, defined_for_test, value, error));
  EXPECT_EQ("expression nested too deeply", error);
  // Sets the lower limit for the bound: 200 nested parentheses must still be accepted.
  const std::string shallow = std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_TRUE(orrery::evaluate_condition(shallow, defined_for_test, value, error)) << error;
}

}  // namespace
