/*
 * Checks decimal arithmetic that holds at most 31 digits, cuts surplus decimal places and reports
 * an overflow when the integer part does not fit. Operands are built from text and results
 * compared as text, which also pins down the sign and the absence of trailing zeros.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixed_decimal.hpp"

namespace {

using orrery::FixedDecimal;
using Status = FixedDecimal::Status;

// A refused literal fails the test but does not stop it; the value is returned all the same.
FixedDecimal literal(const char* text) {
  FixedDecimal d;
  EXPECT_EQ(Status::Ok, FixedDecimal::from_literal(text, d)) << text;
  return d;
}

std::string digits(char d, int n) { return std::string(static_cast<size_t>(n), d); }

// A lone zero before the point does not count as a digit, so 1/3 gets 31 places, while 1000/3
// spends three digits on 333 and keeps 28. Zeros after the point do use up places: 0.0000001/3 has
// seven of them and 24 threes.
TEST(FixedDecimal, KeepsEveryResultExactUpTo31DigitsAndCutsTheRest) {
  const struct {
    const char* a;
    char op;
    const char* b;
    std::string want;
  } cases[] = {
      {"1", '/', "3", "0." + digits('3', 31)},
      {"2", '/', "3", "0." + digits('6', 31)},  // cut, never rounded
      {"1000", '/', "3", "333." + digits('3', 28)},
      {"1", '/', "0.0000001", "10000000"},
      {"0.0000001", '/', "3", "0.0000000" + digits('3', 24)},
      {"0.1", '+', "0.2", "0.3"},
      {"0.5", '-', "0.75", "-0.25"},
      {"1.5", '-', "1.50", "0"},  // zero has no sign and no scale
      {"0.01", '*', "0.01", "0.0001"},
      {"0.0000000000000001", '*', "0.0000000000000001", "0"},  // 32 places: below the last
      {"1111111111111111.1", '*', "1111111111111111.1", "1234567901234567876543209876543"},
      {"0.0000000000000000000000000000001", '-', "0.0000000000000000000000000000002",
       "-0.0000000000000000000000000000001"},
      // a literal of 31 digits before its point keeps none after it
      {"9999999999999999999999999999999", '-', "9999999999999999999999999999999.5", "0"},
  };
  for (const auto& c : cases) {
    FixedDecimal r;
    const FixedDecimal a = literal(c.a), b = literal(c.b);
    Status s = c.op == '+'   ? a.add(b, r)
               : c.op == '-' ? a.subtract(b, r)
               : c.op == '*' ? a.multiply(b, r)
                             : a.divide(b, r);
    EXPECT_EQ(Status::Ok, s) << c.a << c.op << c.b;
    EXPECT_EQ(c.want, r.text()) << c.a << c.op << c.b;
  }
}

TEST(FixedDecimal, ReportsOverflowAndDivisionByZero) {
  FixedDecimal r;
  const FixedDecimal nines = literal("9999999999999999999999999999999");
  // The sum is 10^31, which needs 32 digits; so does the quotient of 1 and 10^-31 below.
  EXPECT_EQ(Status::Overflow, nines.add(literal("1"), r));
  EXPECT_EQ(Status::Overflow, nines.multiply(literal("1.1"), r));
  EXPECT_EQ(Status::Overflow, literal("1").divide(literal("0.0000000000000000000000000000001"), r));
  EXPECT_EQ(Status::DivisionByZero, nines.divide(literal("0.000"), r));
  EXPECT_EQ(Status::Overflow, FixedDecimal::from_literal(digits('1', 32), r));
  EXPECT_EQ(Status::Ok, FixedDecimal::from_literal("000" + digits('1', 31) + ".9", r));
  EXPECT_EQ(digits('1', 31), r.text());  // leading zeros are no digits; the .9 is cut
}

// The first argument counts all digits, the second those after the point. 123.4 fails for (3, 1)
// because only two digits are left for 123, whereas surplus decimals are just cut.
TEST(FixedDecimal, FitsATypeOfDigitsAndScale) {
  FixedDecimal v = literal("12.345");
  EXPECT_TRUE(v.fit(4, 2));
  EXPECT_EQ("12.34", v.text());
  v = literal("123.4");
  EXPECT_FALSE(v.fit(3, 1));
  v = literal("0.05");
  EXPECT_TRUE(v.fit(3, 1));
  EXPECT_EQ("0", v.text());
  v = literal("7");
  // The sign takes up no digit, so -7 still fits a single one.
  v.negate();
  EXPECT_TRUE(v.fit(1, 0));
  EXPECT_EQ("-7", v.text());
}

}  // namespace
