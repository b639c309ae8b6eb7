/*
 * Computes the truth of a condition in one pass over its text, without building a tree. A
 * tokenizer holds one current token, and the routines from conditional down to primary start with
 * their first token already read and leave the token after their construct current. Each hands its
 * value up through a reference, while a false return unwinds the whole parse with the first
 * message recorded. The `evaluate` flag travels down with the calls: an operand that cannot affect
 * the result is still parsed for syntax, but dividing by zero there is no error.
 */
#include "pp_expression.hpp"

#include <cctype>
#include <cstdint>

#include "preprocess_support.hpp"

namespace orrery {
namespace {

// An operand: 64 bits read as signed or as unsigned, as C's intmax_t and uintmax_t.
struct Value {
  // Signed values are kept in two's complement, so +, -, *, == and the bitwise operators need one
  // unsigned computation for both types.
  uint64_t bits = 0;
  bool is_unsigned = false;
};

bool truth(const Value& v) { return v.bits != 0; }
Value boolean(bool b) { return Value{b ? 1u : 0u, false}; }
int64_t as_signed(uint64_t bits) { return static_cast<int64_t>(bits); }

// Parentheses, conditionals and unary operators nest by recursion (a parenthesis takes two
// levels); real conditions stay far below this.
constexpr int kMaxNesting = 512;

enum class Token { End, Number, Identifier, CharLiteral, Operator };

// Binding strength of the binary operators, 0 for anything else.
int precedence(std::string_view op) {
  struct Entry {
    const char* op;
    int strength;
  };
  // A larger number binds tighter. "?", ":", ")" and "," are absent and so get 0, which is what
  // ends an operand in binary().
  static const Entry kTable[] = {
      {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4},  {"&", 5},  {"==", 6},
      {"!=", 6}, {"<", 7},  {">", 7}, {"<=", 7}, {">=", 7}, {"<<", 8},
      {">>", 8}, {"+", 9},  {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10},
  };
  for (const Entry& e : kTable) {
    if (op == e.op) return e.strength;
  }
  return 0;
}

class ConditionParser {
 public:
  // Only a view and a reference are kept, so the text and the callback must outlive the parser.
  ConditionParser(std::string_view text, const IsDefined& is_defined)
      : text_(text), is_defined_(is_defined) {}

  bool parse(bool& result, std::string& error) {
    Value v;
    bool ok = next();
    if (ok && token_ == Token::End) ok = fail("no expression");
    ok = ok && conditional(v, true);
    // A complete expression must use up the text: "1 2" stops after the 1 and fails on the 2.
    if (ok && token_ != Token::End) ok = fail("unexpected '" + std::string(spelling_) + "'");
    if (!ok) {
      error = error_;
      return false;
    }
    result = truth(v);
    return true;
  }

 private:
  bool fail(std::string message) {
    // The first message is kept, since it was set closest to the cause.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool next() {
    while (pos_ < text_.size() && pp_is_space(text_[pos_])) ++pos_;
    const size_t start = pos_;
    if (pos_ == text_.size()) {
      token_ = Token::End;
      spelling_ = {};
      return true;
    }
    const char c = text_[pos_];
    const char after = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    if ((c >= '0' && c <= '9') || (c == '.' && after >= '0' && after <= '9')) {
      token_ = Token::Number;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        // A sign right after an e belongs to the number, as in C's preprocessing numbers. "1e+5"
        // is thus one token that number() can reject as floating, and "0xe+1" is one invalid
        // constant rather than a sum.
        if ((d == '+' || d == '-') && (text_[pos_ - 1] | 0x20) == 'e') {
          ++pos_;
        } else if (pp_is_ident_char(d) || d == '.') {
          ++pos_;
        } else {
          break;
        }
      }
    } else if (c == '\'' || (c == 'L' && after == '\'')) {
      token_ = Token::CharLiteral;
      pos_ += c == 'L' ? 2 : 1;
      while (pos_ < text_.size() && text_[pos_] != '\'') pos_ += text_[pos_] == '\\' ? 2 : 1;
      // A backslash skips two characters, so an escaped quote does not end the constant. That step
      // can carry pos_ one past the end, hence >= and not ==.
      if (pos_ >= text_.size()) return fail("missing ' after a character constant");
      ++pos_;
    } else if (pp_is_ident_start(c)) {
      token_ = Token::Identifier;
      while (pos_ < text_.size() && pp_is_ident_char(text_[pos_])) ++pos_;
    } else {
      token_ = Token::Operator;
      static const char* const kPairs[] = {"||", "&&", "==", "!=", "<=", ">=", "<<", ">>"};
      pos_ += 1;
      // The longer operator wins: "<<" is one token, not two "<". A lone "=" matches neither list
      // and is refused below.
      for (const char* pair : kPairs) {
        if (c == pair[0] && after == pair[1]) pos_ = start + 2;
      }
      static const std::string_view kSingles = "+-*/%<>&^|~!()?:";
      if (pos_ == start + 1 && kSingles.find(c) == std::string_view::npos) {
        spelling_ = text_.substr(start, 1);
        return fail("unexpected '" + std::string(spelling_) + "'");
      }
    }
    spelling_ = text_.substr(start, pos_ - start);
    return true;
  }

  bool is_operator(std::string_view op) const {
    return token_ == Token::Operator && spelling_ == op;
  }

  bool expect(std::string_view op) {
    if (!is_operator(op)) return fail("missing '" + std::string(op) + "'");
    return next();
  }

  // conditional: binary [ "?" conditional ":" conditional ]
  bool conditional(Value& v, bool evaluate) {
    if (++depth_ > kMaxNesting) return fail("expression nested too deeply");
    const bool ok = choice(v, evaluate);
    --depth_;
    return ok;
  }

  bool choice(Value& v, bool evaluate) {
    if (!binary(1, v, evaluate)) return false;
    if (!is_operator("?")) return true;
    // Both branches are parsed whichever is chosen, but only the chosen one may report a division
    // by zero.
    const bool chosen = truth(v);
    Value when_true, when_false;
    if (!next() || !conditional(when_true, evaluate && chosen) || !expect(":") ||
        !conditional(when_false, evaluate && !chosen)) {
      return false;
    }
    v = chosen ? when_true : when_false;
    // The result takes the common type of both branches, even the one not chosen: (1 ? -1 : 0u) >
    // 0 is true, because -1 is then read as the largest unsigned value.
    v.is_unsigned = when_true.is_unsigned || when_false.is_unsigned;
    return true;
  }

  // Precedence climbing over the left-associative binary operators.
  bool binary(int min_strength, Value& lhs, bool evaluate) {
    if (!unary(lhs, evaluate)) return false;
    for (;;) {
      const int strength = token_ == Token::Operator ? precedence(spelling_) : 0;
      if (strength == 0 || strength < min_strength) return true;
      // Saved before next() replaces spelling_; the view stays valid because it points into the
      // text.
      const std::string_view op = spelling_;
      if (!next()) return false;
      Value rhs;
      if (op == "||" || op == "&&") {
        const bool left = truth(lhs);
        // In "0 && 1/0" the left side already decides, so the right side is parsed with evaluate
        // off and the result is 0 without an error.
        const bool decided = op == "||" ? left : !left;  // the right side is not evaluated
        if (!binary(strength + 1, rhs, evaluate && !decided)) return false;
        lhs = boolean(op == "||" ? (left || truth(rhs)) : (left && truth(rhs)));
        continue;
      }
      // Asking for a strength one higher on the right makes operators group to the left: in 10 - 4
      // - 3 the right operand stops at the second minus, giving 6 and then 3.
      if (!binary(strength + 1, rhs, evaluate) || !apply(op, lhs, rhs, evaluate)) return false;
    }
  }

  bool apply(std::string_view op, Value& a, const Value& b, bool evaluate) {
    // One unsigned operand makes the operation unsigned, so -1 < 0u is false.
    const bool u = a.is_unsigned || b.is_unsigned;
    const uint64_t x = a.bits, y = b.bits;
    if (op == "<<" || op == ">>") {
      a.bits = shift(a, b, op == "<<");  // the result has the left operand's type
      return true;
    }
    if (op == "/" || op == "%") {
      if (y == 0) {
        if (evaluate) return fail("division by zero");
        // In a skipped operand, 0 stands in for the quotient so that parsing can go on.
        a = Value{0, u};
        return true;
      }
      if (u) {
        a.bits = op == "/" ? x / y : x % y;
      } else if (as_signed(x) == INT64_MIN && as_signed(y) == -1) {
        a.bits = op == "/" ? x : 0;  // the one quotient that does not fit wraps
      } else {
        // Zero divisors and INT64_MIN / -1, both undefined in C++, have been dealt with before
        // this division.
        a.bits = static_cast<uint64_t>(op == "/" ? as_signed(x) / as_signed(y)
                                                 : as_signed(x) % as_signed(y));
      }
      a.is_unsigned = u;
      return true;
    }
    const bool less = u ? x < y : as_signed(x) < as_signed(y);
    const bool greater = u ? x > y : as_signed(x) > as_signed(y);
    // The first character is enough here: shifts, "/" and "%" returned above, and binary() handles
    // "&&" and "||" itself. Only "<" and ">" need the length to tell them from "<=" and ">=".
    switch (op[0]) {
      case '*':
        a = Value{x * y, u};
        break;
      case '+':
        a = Value{x + y, u};
        break;
      case '-':
        a = Value{x - y, u};
        break;
      case '&':
        a = Value{x & y, u};
        break;
      case '^':
        a = Value{x ^ y, u};
        break;
      case '|':
        a = Value{x | y, u};
        break;
      case '=':
        a = boolean(x == y);
        break;
      case '!':
        a = boolean(x != y);
        break;
      case '<':
        a = boolean(op.size() == 2 ? !greater : less);
        break;
      case '>':
        a = boolean(op.size() == 2 ? !less : greater);
        break;
    }
    return true;
  }

  // Shifts by a negative count go the other way; counts of 64 or more shift everything out.
  static uint64_t shift(const Value& a, const Value& b, bool left) {
    // A large unsigned count is capped before it is read as signed; otherwise the largest one
    // would become -1 and turn the shift round.
    int64_t count = b.is_unsigned && b.bits > 64 ? 64 : as_signed(b.bits);
    if (count < 0) {
      left = !left;
      // Capping first keeps the negation from overflowing on INT64_MIN.
      count = count < -64 ? 64 : -count;
    }
    const bool negative = !a.is_unsigned && as_signed(a.bits) < 0;
    if (count >= 64) return left || !negative ? 0 : ~uint64_t(0);
    if (left) return a.bits << count;
    // Shifts ones in from the left using unsigned operations only: for -8 >> 1, the complement 7
    // becomes 3, and complementing that gives -4.
    if (negative) return ~(~a.bits >> count);
    return a.bits >> count;
  }

  bool unary(Value& v, bool evaluate) {
    // Counted here as well as in conditional(), so a long run such as "!!!!" also meets the limit.
    if (++depth_ > kMaxNesting) return fail("expression nested too deeply");
    bool ok;
    if (token_ == Token::Operator && spelling_.size() == 1 &&
        std::string_view("+-~!").find(spelling_[0]) != std::string_view::npos) {
      const char op = spelling_[0];
      ok = next() && unary(v, evaluate);
      // Negation wraps and keeps the type, so -1u is the largest unsigned value.
      if (ok && op == '-') v.bits = 0 - v.bits;
      if (ok && op == '~') v.bits = ~v.bits;
      if (ok && op == '!') v = boolean(!truth(v));
    } else {
      ok = primary(v, evaluate);
    }
    --depth_;
    return ok;
  }

  bool primary(Value& v, bool evaluate) {
    switch (token_) {
      case Token::End:
        return fail("missing value at the end");
      case Token::Number:
        return number(v) && next();
      case Token::CharLiteral:
        v = character(spelling_);
        return next();
      case Token::Identifier:
        // Must come before the rule for other names, which would read the word itself as 0.
        if (spelling_ == "defined") return defined(v);
        v = Value{};  // a name that is not a macro reads as 0
        return next();
      case Token::Operator:
        if (!is_operator("(")) return fail("unexpected '" + std::string(spelling_) + "'");
        return next() && conditional(v, evaluate) && expect(")");
    }
    return false;
  }

  // defined NAME, defined ( NAME )
  bool defined(Value& v) {
    if (!next()) return false;
    const bool parenthesised = is_operator("(");
    if (parenthesised && !next()) return false;
    if (token_ != Token::Identifier) return fail("'defined' without a macro name");
    v = boolean(is_defined_(spelling_));
    if (!next()) return false;
    return !parenthesised || expect(")");
  }

  bool number(Value& v) {
    const std::string_view text = spelling_;
    size_t i = 0;
    unsigned base = 10;
    // The length test leaves a lone "0" to the octal case, where it reads as 0.
    if (text.size() > 1 && text[0] == '0' && (text[1] | 0x20) == 'x') {
      base = 16;
      i = 2;
    } else if (text[0] == '0') {
      base = 8;
    }
    const size_t digits_start = i;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        break;
      }
      if (digit >= base) return fail("invalid integer constant '" + std::string(text) + "'");
      // Checks whether value * base + digit would pass UINT64_MAX without computing it. The error
      // waits until the suffix has been read, so an overlong constant with a decimal point is
      // reported as floating.
      if (value > (UINT64_MAX - digit) / base) overflow = true;
      value = value * base + digit;
    }
    if (i == digits_start && base == 16) {
      return fail("invalid integer constant '" + std::string(text) + "'");
    }
    bool is_unsigned = false;
    for (; i < text.size(); ++i) {
      const char c = text[i] | 0x20;
      if (c == 'u') {
        // Only u changes the type; l has no effect because every value has 64 bits.
        is_unsigned = true;
      } else if (c != 'l') {
        if (c == '.' || c == 'e' || c == 'p') {
          return fail("floating constant '" + std::string(text) + "'");
        }
        return fail("invalid integer constant '" + std::string(text) + "'");
      }
    }
    if (overflow) return fail("integer constant too large '" + std::string(text) + "'");
    // A constant too large for the signed type is unsigned, as C preprocessors take it.
    v = Value{value, is_unsigned || value > static_cast<uint64_t>(INT64_MAX)};
    return true;
  }

  // 'c', '\n', '\101', '\x41'; several characters combine as C preprocessors do.
  static Value character(std::string_view text) {
    // Starts after the quote, or after L and the quote; next() has ensured that the last character
    // is the closing one.
    size_t i = text[0] == 'L' ? 2 : 1;
    const size_t end = text.size() - 1;
    uint64_t value = 0;
    while (i < end) {
      unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c == '\\' && i < end) {
        const char e = text[i++];
        static const std::string_view kFrom = "ntvbrfa", kTo = "\n\t\v\b\r\f\a";
        const size_t simple = kFrom.find(e);
        if (simple != std::string_view::npos) {
          c = static_cast<unsigned char>(kTo[simple]);
        } else if (e >= '0' && e <= '7') {
          unsigned n = static_cast<unsigned>(e - '0');
          // Takes at most two more octal digits: '\101' goes 1, 8, 65.
          for (int k = 0; k < 2 && i < end && text[i] >= '0' && text[i] <= '7'; ++k) {
            n = n * 8 + static_cast<unsigned>(text[i++] - '0');
          }
          c = static_cast<unsigned char>(n);
        } else if (e == 'x') {
          unsigned n = 0;
          while (i < end && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            // Setting this bit lowers letters and leaves digits as they are.
            const char h = text[i++] | 0x20;
            n = n * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10);
          }
          c = static_cast<unsigned char>(n);
        } else {
          c = static_cast<unsigned char>(e);
        }
      }
      // Earlier characters move up a byte: 'ab' is 0x6162. Past eight characters the first ones
      // are shifted out, and an empty constant gives 0.
      value = (value << 8) | c;
    }
    return Value{value, false};
  }

  std::string_view text_;
  const IsDefined& is_defined_;
  size_t pos_ = 0;
  Token token_ = Token::End;
  std::string_view spelling_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

// `value` is written only on success and `error` only on failure.
bool evaluate_condition(std::string_view expression, const IsDefined& is_defined, bool& value,
                        std::string& error) {
  ConditionParser parser(expression, is_defined);
  return parser.parse(value, error);
}

}  // namespace orrery
