/*
 * Computes with signed decimals held as a digit string and a count of places, so no value passes
 * through binary floating point. The operators turn their operands into whole numbers, leave the
 * magnitudes to the string helpers, work out the sign separately and finish in normalize, which
 * cuts, trims and gives zero a single form. The helpers rely on inputs without leading zeros. add,
 * multiply and divide build the result in a local value and write out last, so out may be one of
 * the operands.
 */
#include "fixed_decimal.hpp"

#include <algorithm>
#include <vector>

namespace orrery {
namespace {

// Magnitudes as decimal digit strings, most significant first, without leading zeros ("" is
// zero). Constants hold few digits (at most 93 in a division), so schoolbook methods do.

void strip_leading_zeros(std::string& a) {
  size_t n = 0;
  while (n < a.size() && a[n] == '0') ++n;
  a.erase(0, n);
}

int compare(const std::string& a, const std::string& b) {
  // Length can decide first only because neither string has leading zeros: "99" is less than "100"
  // although it sorts after it as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

std::string add_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // A carry left after the longest operand gets a round of its own: "99" + "1" becomes "100".
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int sum = carry;
    if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out += static_cast<char>('0' + sum % 10);
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  strip_leading_zeros(out);
  return out;
}

// a - b for a >= b.
std::string subtract_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    // A negative digit borrows ten from the next place: "100" - "1" yields 9, 9, 0 from the right,
    // so "099", stripped to "99".
    borrow = d < 0;
    out += static_cast<char>('0' + d + (borrow ? 10 : 0));
  }
  std::reverse(out.begin(), out.end());
  strip_leading_zeros(out);
  return out;
}

std::string multiply_magnitudes(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<int> sum(a.size() + b.size(), 0);
  for (size_t i = a.size(); i-- > 0;) {
    // Carries wait until all products are summed: "12" * "34" gives cells 0, 3, 10, 8, which the
    // next loop turns into 0408.
    for (size_t j = b.size(); j-- > 0;) sum[i + j + 1] += (a[i] - '0') * (b[j] - '0');
  }
  for (size_t k = sum.size(); k-- > 1;) {
    sum[k - 1] += sum[k] / 10;
    sum[k] %= 10;
  }
  std::string out;
  for (const int d : sum) out += static_cast<char>('0' + d);
  strip_leading_zeros(out);
  return out;
}

// The quotient of a / b (b not zero), truncated.
std::string divide_magnitudes(const std::string& a, const std::string& b) {
  std::string quotient, remainder;
  for (const char c : a) {
    remainder += c;
    strip_leading_zeros(remainder);
    char digit = '0';
    // The remainder was below b before this digit came down, so at most nine subtractions follow
    // and digit stays within '0' to '9'.
    while (compare(remainder, b) >= 0) {
      remainder = subtract_magnitudes(remainder, b);
      ++digit;
    }
    quotient += digit;
  }
  strip_leading_zeros(quotient);
  return quotient;
}

std::string shifted(const std::string& a, int places) {
  // Zero must stay "", since "000" would break compare. places must not be negative, because the
  // cast would make it huge.
  return a.empty() ? a : a + std::string(static_cast<size_t>(places), '0');
}

}  // namespace

FixedDecimal::Status FixedDecimal::from_literal(std::string_view text, FixedDecimal& out) {
  out = FixedDecimal();
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  out.digits_.assign(whole.data(), whole.size());
  strip_leading_zeros(out.digits_);
  if (out.digits_.size() > static_cast<size_t>(kMaxDigits)) return Status::Overflow;
  out.digits_.append(fraction.data(), fraction.size());
  // Zeros after the point may now lead: "0.05" becomes "05", then "5", with scale 2.
  strip_leading_zeros(out.digits_);
  out.scale_ = static_cast<int>(fraction.size());
  return out.normalize();
}

FixedDecimal::Status FixedDecimal::normalize() {
  const size_t whole = integer_digits();
  if (whole > static_cast<size_t>(kMaxDigits)) return Status::Overflow;
  // Digits count from the first one before the point, or from the point when there is none.
  const size_t digits = std::max(digits_.size(), static_cast<size_t>(scale_));
  if (digits > static_cast<size_t>(kMaxDigits)) {
    const size_t drop = digits - kMaxDigits;
    // The drop can exceed the digits present: 5 digits at scale 40 drop 9 places, which leaves
    // nothing, and the value becomes zero.
    digits_.erase(digits_.size() - std::min(drop, digits_.size()));
    scale_ -= static_cast<int>(drop);
  }
  while (scale_ > 0 && !digits_.empty() && digits_.back() == '0') {
    digits_.pop_back();
    --scale_;
  }
  if (digits_.empty()) {
    scale_ = 0;
    negative_ = false;
  }
  return Status::Ok;
}

FixedDecimal::Status FixedDecimal::add(const FixedDecimal& b, FixedDecimal& out) const {
  // Both operands go to the larger scale: 1.5 + 0.25 is computed as 150 + 25 at scale 2.
  const int scale = std::max(scale_, b.scale_);
  const std::string x = shifted(digits_, scale - scale_);
  const std::string y = shifted(b.digits_, scale - b.scale_);
  FixedDecimal r;
  r.scale_ = scale;
  if (negative_ == b.negative_) {
    r.digits_ = add_magnitudes(x, y);
    r.negative_ = negative_;
  } else if (compare(x, y) >= 0) {
    r.digits_ = subtract_magnitudes(x, y);
    r.negative_ = negative_;
  } else {
    r.digits_ = subtract_magnitudes(y, x);
    r.negative_ = b.negative_;
  }
  const Status status = r.normalize();
  out = std::move(r);
  return status;
}

FixedDecimal::Status FixedDecimal::subtract(const FixedDecimal& b, FixedDecimal& out) const {
  FixedDecimal negated = b;
  negated.negate();
  return add(negated, out);
}

FixedDecimal::Status FixedDecimal::multiply(const FixedDecimal& b, FixedDecimal& out) const {
  FixedDecimal r;
  r.digits_ = multiply_magnitudes(digits_, b.digits_);
  r.scale_ = scale_ + b.scale_;
  r.negative_ = negative_ != b.negative_;
  const Status status = r.normalize();
  out = std::move(r);
  return status;
}

// The quotient to 31 places after the point, which holds every digit a result can keep.
FixedDecimal::Status FixedDecimal::divide(const FixedDecimal& b, FixedDecimal& out) const {
  if (b.digits_.empty()) return Status::DivisionByZero;
  FixedDecimal r;
  // The extra zeros make the quotient a whole number at scale 31: for 1 / 8, 1 with 31 zeros gives
  // 125 with 28 zeros, trimmed to 0.125.
  r.digits_ = divide_magnitudes(shifted(digits_, b.scale_ - scale_ + kMaxDigits), b.digits_);
  r.scale_ = kMaxDigits;
  r.negative_ = negative_ != b.negative_;
  const Status status = r.normalize();
  out = std::move(r);
  return status;
}

bool FixedDecimal::fit(int digits, int scale) {
  if (scale_ > scale) {
    digits_.erase(digits_.size() - std::min(static_cast<size_t>(scale_ - scale), digits_.size()));
    scale_ = scale;
    normalize();
  }
  // digits must not be below scale, since the difference is cast to an unsigned type.
  return integer_digits() <= static_cast<size_t>(digits - scale);
}

void FixedDecimal::text(std::string& out) const {
  out.assign(negative_ ? "-" : "");
  const size_t whole = integer_digits();
  if (whole > 0) {
    out.append(digits_, 0, whole);
  } else {
    out += '0';
  }
  if (scale_ > 0) {
    out += '.';
    // Restores the zeros that digits_ does not hold: "5" at scale 2 needs one, for "0.05".
    out.append(static_cast<size_t>(scale_) - (digits_.size() - whole), '0');
    out.append(digits_, whole, std::string::npos);
  }
}

}  // namespace orrery
