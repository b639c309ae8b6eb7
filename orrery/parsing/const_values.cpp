// The values of constant expressions: reading them as integers or reals, turning them into
// Lua values, the classes of constant types, and the checks of final values and case labels.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "const_math.hpp"
#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

namespace {

// The characters of a text: its bytes, or for a wide text (held in UTF-8) its code points.
int64_t text_length(const std::string& text, bool wide) {
  // A narrow text is counted in bytes, so a character that takes two bytes counts as two.
  if (!wide) return static_cast<int64_t>(text.size());
  int64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points. For the bytes C3 A9, C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Joins the subject of the current expression and the complaint into one message. The string is
// left on the Lua stack so that its pointer stays valid while semantic_error reads it. check_final
// relies on this call not returning: its Invalid case would otherwise run on into the Integer
// case.
void Parser::value_error(const char* what) {
  lua_pushfstring(L_, "%s %s", expr_subject_, what);
  semantic_error(lua_tostring(L_, -1));
}

// Converts v in place and returns false when it holds no whole number. A failed call can still
// change v: outside the standard mode the text "1.5" is left as the Real 1.5.
bool Parser::value_as_integer(ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::Integer:
      return true;
    case ExprValue::Kind::Real:
      // The comparison is negated so that NaN fails it too. The limit is 2^64, which also keeps
      // infinities and huge values away from the cast to int128.
      if (!(std::fabs(v.real) < 1.8446744073709552e19) || v.real != std::floor(v.real)) {
        return false;
      }
      v.integer = static_cast<int128>(v.real);
      v.kind = ExprValue::Kind::Integer;
      return true;
    case ExprValue::Kind::Text: {
      if (standard_) return false;  // text is never a number in the standard
      double n = 0;
      if (!text_number(L_, v.text, &n)) return false;
      // Plain decimal digits read exactly; any other form goes through the host's number.
      size_t b = v.text.find_first_not_of(" \t\r\n\f\v");
      // text_number has accepted the text, so it holds at least one character that is not blank
      // and both searches succeed.
      size_t e = v.text.find_last_not_of(" \t\r\n\f\v");
      bool negative = v.text[b] == '-';
      size_t from = b + (negative || v.text[b] == '+' ? 1 : 0);
      bool plain = from <= e;
      for (size_t i = from; plain && i <= e; ++i) plain = v.text[i] >= '0' && v.text[i] <= '9';
      if (plain) {
        int128 decimal = 0;
        for (size_t i = from; i <= e; ++i) {
          // Growth stops once the value reaches 2^100, so it stays below 2^104 and cannot
          // overflow, yet is still far outside every integer type that check_final tests.
          if (decimal < kOperandLimit) decimal = decimal * 10 + (v.text[i] - '0');
        }
        v.integer = negative ? -decimal : decimal;
        v.kind = ExprValue::Kind::Integer;
        return true;
      }
      v.kind = ExprValue::Kind::Real;
      v.real = n;
      // Recurses once at most, since the kind is now Real. "1e3" becomes 1000.0 and then the
      // integer 1000.
      return value_as_integer(v);
    }
    default:
      return false;
  }
}

bool Parser::value_as_real(ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::Integer:
      // Integers beyond 2^53 may round here: 2^53 + 1 becomes 2^53.
      v.real = static_cast<double>(v.integer);
      v.kind = ExprValue::Kind::Real;
      return true;
    case ExprValue::Kind::Real:
      return true;
    case ExprValue::Kind::Text:
      if (standard_ || !text_number(L_, v.text, &v.real)) return false;
      v.kind = ExprValue::Kind::Real;
      return true;
    default:
      return false;
  }
}

// Pushes exactly one Lua value for v. label_key_ serves as scratch space for the decimal text, so
// its earlier content is lost; Lua keeps its own copy of the string.
void Parser::push_lua_value(const ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::Integer:
      // An integer that no Lua number holds exactly goes out as decimal text. 18446744073709551615
      // exceeds the signed 64-bit range and is pushed as a string.
      if (!push_exact_integer(L_, v.integer)) {
        integer_text(v.integer, label_key_);
        lua_pushlstring(L_, label_key_.data(), label_key_.size());
      }
      break;
    case ExprValue::Kind::Real:
      lua_pushnumber(L_, v.real);
      break;
    case ExprValue::Kind::Boolean:
      lua_pushboolean(L_, v.integer != 0);
      break;
    case ExprValue::Kind::Fixed:  // the exact decimal text, never a rounded number
      v.fixed.text(label_key_);
      lua_pushlstring(L_, label_key_.data(), label_key_.size());
      break;
    default:
      lua_pushlstring(L_, v.text.data(), v.text.size());
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Types of constants

// The class of values a constant of the type at `index` holds, through typedefs.
void Parser::classify_type(int index, ExprType* type) {
  // Each exit restores this height, which drops the typedef chain and any fields pushed on the
  // way.
  int top = lua_gettop(L_);
  lua_pushvalue(L_, index);
  // Each step pushes the type behind the typedef. The limit of 1000 steps ends the walk if
  // typedefs form a cycle.
  for (int guard = 0; guard < 1000 && has_type(L_, -1, "typedef"); ++guard) {
    get_field(L_, -1, field::kOriginalType);
  }
  int node = lua_gettop(L_);
  *type = ExprType();
  // A kind matched by none of the tests below stays Invalid, which check_final reports under the
  // type's name.
  type->cls = ExprType::Class::Invalid;
  const char* kind = type_of(L_, node);
  struct IntegerKind {
    const char* kind;
    const char* name;
    uint8_t bits;
    bool is_signed;
  };
  static const IntegerKind kIntegers[] = {
      {"short", "short", 16, true},        {"ushort", "unsigned short", 16, false},
      {"long", "long", 32, true},          {"ulong", "unsigned long", 32, false},
      {"longlong", "long long", 64, true}, {"ulonglong", "unsigned long long", 64, false},
      {"octet", "octet", 8, false},        {"int8", "int8", 8, true},
      {"uint8", "uint8", 8, false},
  };
  type->name = kind != nullptr ? kind : "?";
  if (kind == nullptr) {
    lua_settop(L_, top);
    return;
  }
  for (const IntegerKind& k : kIntegers) {
    if (strcmp(k.kind, kind) == 0) {
      type->cls = ExprType::Class::Integer;
      type->bits = k.bits;
      type->is_signed = k.is_signed;
      type->name = k.name;
    }
  }
  if (strcmp(kind, "float") == 0 || strcmp(kind, "double") == 0 ||
      strcmp(kind, "longdouble") == 0 || strcmp(kind, "fixed") == 0) {
    type->cls = ExprType::Class::Real;
    type->is_float = strcmp(kind, "float") == 0;
    type->is_fixed = strcmp(kind, "fixed") == 0;
    if (type->is_fixed) {  // fixed<d,s> of the standard mode; the plain `fixed` has neither
      get_field(L_, node, field::kDigits);
      // A missing field reads as 0, and check_final skips the digit check when fixed_digits is 0.
      type->fixed_digits = static_cast<int>(lua_tonumber(L_, -1));
      get_field(L_, node, field::kScale);
      type->fixed_scale = static_cast<int>(lua_tonumber(L_, -1));
      lua_pop(L_, 2);
    }
    if (strcmp(kind, "longdouble") == 0) type->name = "long double";
  } else if (strcmp(kind, "char") == 0) {
    type->cls = ExprType::Class::Char;
  } else if (strcmp(kind, "wchar") == 0) {
    type->cls = ExprType::Class::WChar;
  } else if (strcmp(kind, "boolean") == 0) {
    type->cls = ExprType::Class::Boolean;
  } else if (strcmp(kind, "string") == 0 || strcmp(kind, "wstring") == 0) {
    type->cls = kind[0] == 's' ? ExprType::Class::String : ExprType::Class::WString;
    get_field(L_, node, field::kMaxLength);
    // An unbounded string has no number here and reads as 0, which check_final takes as no limit.
    type->max_length = static_cast<int64_t>(lua_tonumber(L_, -1));
    lua_pop(L_, 1);
  } else if (strcmp(kind, "enum") == 0) {
    type->cls = ExprType::Class::Enum;
    get_field(L_, node, field::kAbsoluteName);
    size_t length = 0;
    const char* name = lua_tolstring(L_, -1, &length);
    if (name != nullptr) {
      if (const int* found = namespaces_.find(std::string_view(name, length))) {
        type->enum_slot = entries_[*found].slot;
      }
    }
    lua_pop(L_, 1);
  }
  lua_settop(L_, top);
}

// Dimensions, bounds and fixed digits are integers; the standard wants them positive and in
// the range of unsigned long.
ExprType Parser::bound_type() const {
  // In the standard mode this accepts 1 to 4294967295. Otherwise it accepts the whole signed
  // 64-bit range, so zero and negative values pass this type's check.
  ExprType t;
  t.cls = ExprType::Class::Integer;
  t.name = standard_ ? "unsigned long" : "long long";
  t.bits = standard_ ? 32 : 64;
  t.is_signed = !standard_;
  t.positive = standard_;
  return t;
}

const ExprValue* Parser::known_value(int entry) {
  auto found = const_values_.find(entry);
  return found == const_values_.end() ? nullptr : &found->second;
}

// Stores a copy of last_value_, replacing any value already kept for the entry, so it must run
// before another expression overwrites last_value_.
void Parser::remember_value(int entry) { const_values_[entry] = last_value_; }

// The final value against its type: the kind it must be of, and its range.
void Parser::check_final(ExprContext) {
  // A reference, so the conversions below change the stored value itself: 3.0 for a long constant
  // ends as the Integer 3.
  ExprValue& v = top_value();
  const ExprType& t = expr_type_;
  char what[96];
  switch (t.cls) {
    case ExprType::Class::Untyped:
      return;
    case ExprType::Class::Invalid:
      snprintf(what, sizeof what, "has the type %s, which no constant can have", t.name);
      value_error(what);
    case ExprType::Class::Integer:
      if (v.kind == ExprValue::Kind::Boolean || !value_as_integer(v)) {
        snprintf(what, sizeof what, "is not an integer of type %s", t.name);
        value_error(what);
      }
      // The limits are computed in 128 bits, so even 2^64 - 1 compares correctly. For octet they
      // are 0 and 255; a positive type also refuses 0.
      if (v.integer < type_min(t) || v.integer > type_max(t) || (t.positive && v.integer <= 0)) {
        snprintf(what, sizeof what, "is out of the range of %s", t.name);
        value_error(what);
      }
      return;
    case ExprType::Class::Real:
      if (standard_ && t.is_fixed) {
        if (v.kind != ExprValue::Kind::Fixed) value_error("is not a fixed-point value");
        if (t.fixed_digits > 0 && !v.fixed.fit(t.fixed_digits, t.fixed_scale)) {
          snprintf(what, sizeof what, "is out of the range of fixed<%d,%d>", t.fixed_digits,
                   t.fixed_scale);
          value_error(what);
        }
        return;
      }
      if (v.kind == ExprValue::Kind::Boolean || !value_as_real(v)) {
        snprintf(what, sizeof what, "is not a number of type %s", t.name);
        value_error(what);
      }
      // Only finite values are refused, such as 1e39; infinities and NaN pass.
      if (t.is_float && std::isfinite(v.real) && std::fabs(v.real) > FLT_MAX) {
        value_error("is out of the range of float");
      }
      return;
    case ExprType::Class::Char:
    case ExprType::Class::WChar:
      // Width must match only in the standard mode; otherwise a char constant also takes a wide
      // character.
      if (v.kind != ExprValue::Kind::Text || !v.is_char ||
          (standard_ && v.wide != (t.cls == ExprType::Class::WChar))) {
        snprintf(what, sizeof what, "is not a character of type %s", t.name);
        value_error(what);
      }
      return;
    case ExprType::Class::Boolean:
      if (v.kind != ExprValue::Kind::Boolean) value_error("is not a boolean");
      return;
    case ExprType::Class::String:
    case ExprType::Class::WString:
      if (v.kind != ExprValue::Kind::Text || !v.is_literal ||
          (standard_ && v.wide != (t.cls == ExprType::Class::WString))) {
        snprintf(what, sizeof what, "is not a text of type %s", t.name);
        value_error(what);
      }
      // The declared type decides how to count, not the literal. A four-byte text with one
      // two-byte character fits a wstring bound of 3 but not a string bound of 3.
      if (t.max_length > 0 &&
          text_length(v.text, t.cls == ExprType::Class::WString) > t.max_length) {
        value_error("is longer than its string type's bound");
      }
      return;
    case ExprType::Class::Enum:
      // A slot of 0 on either side means the enum is not known, and the owners are then not
      // compared.
      if (v.kind != ExprValue::Kind::Enumerator ||
          (t.enum_slot != 0 && v.owner != 0 && v.owner != t.enum_slot)) {
        value_error("is not an enumerator of its enum type");
      }
      return;
  }
}

// A union case label must differ from every label before it in the same union.
void Parser::check_label(int union_slot, const ExprValue& v) {
  std::string& key = label_key_;
  ExprValue::Kind kind = v.kind;
  switch (kind) {
    case ExprValue::Kind::Integer:
      integer_text(v.integer, key);
      break;
    case ExprValue::Kind::Real:
      // With this, 2 and 2.0 collide as labels. The 1e18 bound keeps the cast in range, and NaN
      // fails the first comparison and is keyed as text.
      if (v.real == std::floor(v.real) && std::fabs(v.real) < 1e18) {
        kind = ExprValue::Kind::Integer;  // whole numbers are the integers they equal
        integer_text(static_cast<int128>(v.real), key);
      } else {
        char number[40];
        // Seventeen significant digits tell any two different finite doubles apart.
        snprintf(number, sizeof number, "%.17g", v.real);
        key.assign(number);
      }
      break;
    case ExprValue::Kind::Boolean:
      key.assign(v.integer != 0 ? "TRUE" : "FALSE");
      break;
    default:
      key.assign(v.text);
      break;
  }
  char prefix[32];
  // The slot keeps unions apart, and the kind keeps the text "2" from matching the integer 2. The
  // local kind is used, so whole reals carry the Integer number.
  snprintf(prefix, sizeof prefix, "%d:%d:", union_slot, static_cast<int>(kind));
  key_.assign(prefix).append(key);
  // insert reports false when the key is already present, which makes this the second use of the
  // label.
  if (!labels_.insert(key_).second) {
    lua_pushfstring(L_, "duplicate case label '%s'", key.c_str());
    semantic_error(lua_tostring(L_, -1));
  }
}

}  // namespace orrery
