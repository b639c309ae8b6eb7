// What only the C++ faces of the preprocessor and its #if evaluator can show: that they read
// no byte past the views they are given (Lua strings always end where they say), that the
// result strings of an earlier run never leak into a later one, and that the defines are
// applied in the order given (orrery.pre sorts them by name, so it cannot pass duplicates).
#include <gtest/gtest.h>

#include <string>

#include "pp_expression.hpp"
#include "preprocessor.hpp"

namespace {

bool nothing_defined(std::string_view) { return false; }

TEST(Preprocessor, ReadsOnlyWithinTheGivenSource) {
  // Each view stops where reading on would change the outcome.
  const std::string text = "const long c = 1;XYZZY\n";
  const std::string_view declaration(text.data(), text.find('X'));
  orrery::PreprocessOptions options;
  std::string out, error;
  ASSERT_TRUE(orrery::preprocess(declaration, options, out, error)) << error;
  EXPECT_NE(std::string::npos, out.find("const long c = 1;"));
  EXPECT_EQ(std::string::npos, out.find("XYZZY")) << out;

  const std::string guarded = "#ifndef G\nx\n#endif\n";
  options.standard = true;
  ASSERT_TRUE(orrery::preprocess(guarded, options, out, error)) << error;
  const std::string_view open(guarded.data(), guarded.find("#endif"));
  EXPECT_FALSE(orrery::preprocess(open, options, out, error)) << out;
  EXPECT_NE(std::string::npos, error.find("unterminated conditional")) << error;
}

TEST(Preprocessor, ResultHoldsOnlyThisRun) {
  orrery::PreprocessOptions options;
  std::string out = "stale output", error = "stale error";
  ASSERT_TRUE(orrery::preprocess("x\n", options, out, error)) << error;
  EXPECT_EQ(std::string::npos, out.find("stale")) << out;

  options.standard = true;
  EXPECT_FALSE(orrery::preprocess("#error now\n", options, out, error));
  EXPECT_EQ(std::string::npos, error.find("stale")) << error;
  EXPECT_NE(std::string::npos, error.find("now")) << error;

  // Macros of one run are gone in the next.
  ASSERT_TRUE(orrery::preprocess("#define A 7\nA\n", options, out, error)) << error;
  ASSERT_TRUE(orrery::preprocess("A\n", options, out, error)) << error;
  EXPECT_EQ(std::string::npos, out.find('7')) << out;
}

TEST(Preprocessor, AppliesDefinesInTheirOrder) {
  // As -D A=1 -D A=2 would: the later definition stands.
  orrery::PreprocessOptions options;
  options.standard = true;
  options.defines = {{"A", "1"}, {"B", "A"}, {"A", "2"}};
  std::string out, error;
  ASSERT_TRUE(orrery::preprocess("A B\n", options, out, error)) << error;
  EXPECT_NE(std::string::npos, out.find("2 2")) << out;
}

TEST(Condition, ReadsOnlyWithinTheGivenExpression) {
  const struct {
    const char* text;
    size_t length;
    bool ok;
    bool value;
  } cases[] = {
      {"0 || 1", 1, true, false},       // "0" alone
      {"1 && 0", 1, true, true},        // "1" alone
      {"2 - 2", 1, true, true},         // "2" alone
      {"defined(X)", 9, false, false},  // the ")" lies outside
      {"(1)", 2, false, false},         // so does this one
      {"'a'", 2, false, false},         // and the closing quote
  };
  for (const auto& c : cases) {
    bool value = !c.value;
    std::string error;
    const std::string_view expression(c.text, c.length);
    EXPECT_EQ(c.ok, orrery::evaluate_condition(expression, nothing_defined, value, error))
        << expression << ": " << error;
    if (c.ok) {
      EXPECT_EQ(c.value, value) << expression;
    }
  }
}

}  // namespace
