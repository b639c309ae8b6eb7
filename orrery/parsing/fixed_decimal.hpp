// Values of IDL's fixed-point type in constant expressions of the standard mode: exact decimals
// of at most 31 digits, with the standard's arithmetic. Each result is exact, then, when it
// needs more than 31 digits, cut to 31 by dropping digits after the point (no rounding); a
// result with more than 31 digits before the point is an overflow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orrery {

class FixedDecimal {
 public:
  static constexpr int kMaxDigits = 31;

  enum class Status { Ok, Overflow, DivisionByZero };

  // A fixed-point literal as written, without its "d" ("1.50", ".5", "7"): Overflow when it
  // has more than 31 digits before the point (leading zeros do not count).
  static Status from_literal(std::string_view text, FixedDecimal& out);

  Status add(const FixedDecimal& b, FixedDecimal& out) const;
  Status subtract(const FixedDecimal& b, FixedDecimal& out) const;
  Status multiply(const FixedDecimal& b, FixedDecimal& out) const;
  Status divide(const FixedDecimal& b, FixedDecimal& out) const;
  void negate() { negative_ = !negative_ && !digits_.empty(); }

  // Whether it fits fixed<digits, scale> once cut to that scale (done in place); false when
  // the digits before the point are too many.
  bool fit(int digits, int scale);

  // The decimal text: "-" when negative, the integer part ("0" when there is none), and the
  // fraction without trailing zeros ("0.5", "-12.25", "3").
  void text(std::string& out) const;
  std::string text() const {
    std::string out;
    text(out);
    return out;
  }
  void swap(FixedDecimal& other) {
    std::swap(negative_, other.negative_);
    digits_.swap(other.digits_);
    std::swap(scale_, other.scale_);
  }

 private:
  // Cuts to 31 digits and drops trailing zeros of the fraction; Overflow when the integer
  // part has more than 31 digits.
  Status normalize();
  size_t integer_digits() const {
    return digits_.size() > static_cast<size_t>(scale_) ? digits_.size() - scale_ : 0;
  }

  bool negative_ = false;
  std::string digits_;  // the value times 10^scale_, most significant first; "" for zero
  int scale_ = 0;       // digits after the point
};

}  // namespace orrery
