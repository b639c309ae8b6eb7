// Constant expressions: parsing, evaluation in the type the value is for, and the checks of
// the final value. Integers are exact: evaluated in 128 bits, checked against the declared
// type's range at the end, so 64-bit constants never pass through doubles. Values a Lua number
// cannot hold exactly reach the tree as the text of their decimal digits.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"

namespace orrery {

namespace {

enum Level { kMult, kAdd, kShift, kAnd, kXor, kOr };
const char* const kLevelErrors[] = {kErrMult, kErrAdd, kErrShift, kErrAnd, kErrXor, kErrOr};

constexpr int128 kExactLimit = int128(1) << 53;  // a double holds every integer up to here
constexpr int128 kOperandLimit = int128(1) << 100;

bool follows_expression(ExprContext context, int token) {
  switch (context) {
    case ExprContext::Constant:
      return token == ';';
    case ExprContext::ArrayDim:
      return token == ']';
    case ExprContext::SequenceBound:
      return token == '>';
    case ExprContext::FixedDigits:
      return token == ',' || token == '>';
    case ExprContext::CaseLabel:
      return token == ':';
    case ExprContext::Paren:
      return token == ')';
  }
  return false;
}

const char* expression_end(ExprContext context) {
  switch (context) {
    case ExprContext::Constant:
      return "operator or ';'";
    case ExprContext::ArrayDim:
      return "operator or ']'";
    case ExprContext::SequenceBound:
      return "operator or '>'";
    case ExprContext::FixedDigits:
      return "operator, ',' or '>'";
    case ExprContext::CaseLabel:
      return "operator or ':'";
    case ExprContext::Paren:
      return "operator or ')'";
  }
  return "operator";
}

bool contains_digit(const std::string& text) {
  for (char c : text) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

int128 magnitude(int128 v) { return v < 0 ? -v : v; }

// Decimal digits of v, with a sign when negative.
void integer_text(int128 v, std::string& out) {
  char digits[48];
  int n = 0;
  bool negative = v < 0;
  unsigned __int128 u =
      negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  out.clear();
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
}

// An integer literal as written: 0x hexadecimal, a leading 0 with octal digits only, or
// decimal (a leading 0 followed by an 8 or a 9 reads as decimal). Stops growing far beyond 64
// bits; the range check then refuses the value.
int128 literal_integer(const char* text, size_t length) {
  int128 value = 0;
  int base = 10;
  size_t i = 0;
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (length >= 2 && text[0] == '0') {
    base = 8;
    for (size_t k = 1; k < length; ++k) {
      if (text[k] == '8' || text[k] == '9') base = 10;
    }
  }
  for (; i < length; ++i) {
    char c = text[i];
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (value < kOperandLimit) value = value * base + digit;
  }
  return value;
}

int128 type_min(const ExprType& t) { return t.is_signed ? -(int128(1) << (t.bits - 1)) : 0; }
int128 type_max(const ExprType& t) {
  return t.is_signed ? (int128(1) << (t.bits - 1)) - 1 : (int128(1) << t.bits) - 1;
}

}  // namespace

ExprValue& Parser::push_value(ExprValue::Kind kind) {
  values_.emplace_back();
  ExprValue& v = values_.back();
  v.kind = kind;
  return v;
}

void Parser::value_error(const char* what) {
  lua_pushfstring(L_, "%s %s", expr_subject_, what);
  semantic_error(lua_tostring(L_, -1));
}

// The host's reading of text as a number (what tonumber accepts), used by the default rules.
static bool text_number(lua_State* L, const std::string& text, double* out) {
  lua_pushlstring(L, text.data(), text.size());
  bool ok = lua_isnumber(L, -1) != 0;
  if (ok) *out = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return ok;
}

bool Parser::value_as_integer(ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::Integer:
      return true;
    case ExprValue::Kind::Real:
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
      size_t e = v.text.find_last_not_of(" \t\r\n\f\v");
      bool negative = v.text[b] == '-';
      size_t from = b + (negative || v.text[b] == '+' ? 1 : 0);
      bool plain = from <= e;
      for (size_t i = from; plain && i <= e; ++i) plain = v.text[i] >= '0' && v.text[i] <= '9';
      if (plain) {
        int128 decimal = 0;
        for (size_t i = from; i <= e; ++i) {
          if (decimal < kOperandLimit) decimal = decimal * 10 + (v.text[i] - '0');
        }
        v.integer = negative ? -decimal : decimal;
        v.kind = ExprValue::Kind::Integer;
        return true;
      }
      v.kind = ExprValue::Kind::Real;
      v.real = n;
      return value_as_integer(v);
    }
    default:
      return false;
  }
}

bool Parser::value_as_real(ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::Integer:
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

namespace {

// Pushes a whole value as a Lua number when one holds it exactly: an integer under 5.3 and
// later (64 bits), a double under 5.1 (53 bits). Returns false, pushing nothing, otherwise.
bool push_exact_integer(lua_State* L, int128 value) {
#if LUA_VERSION_NUM >= 503
  if (value < -(int128(1) << 63) || value >= (int128(1) << 63)) return false;
  lua_pushinteger(L, static_cast<lua_Integer>(value));
#else
  if (magnitude(value) > kExactLimit) return false;
  lua_pushnumber(L, static_cast<lua_Number>(value));
#endif
  return true;
}

}  // namespace

void Parser::push_lua_value(const ExprValue& v) {
  switch (v.kind) {
    case ExprValue::Kind::Integer:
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
    default:
      lua_pushlstring(L_, v.text.data(), v.text.size());
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Types of constants

// The class of values a constant of the type at `index` holds, through typedefs.
void Parser::classify_type(int index, ExprType* type) {
  int top = lua_gettop(L_);
  lua_pushvalue(L_, index);
  for (int guard = 0; guard < 1000 && has_type(L_, -1, "typedef"); ++guard) {
    lua_getfield(L_, -1, "original_type");
  }
  int node = lua_gettop(L_);
  *type = ExprType();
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
      {"octet", "octet", 8, false},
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
    if (strcmp(kind, "longdouble") == 0) type->name = "long double";
  } else if (strcmp(kind, "char") == 0) {
    type->cls = ExprType::Class::Char;
  } else if (strcmp(kind, "wchar") == 0) {
    type->cls = ExprType::Class::WChar;
  } else if (strcmp(kind, "boolean") == 0) {
    type->cls = ExprType::Class::Boolean;
  } else if (strcmp(kind, "string") == 0 || strcmp(kind, "wstring") == 0) {
    type->cls = kind[0] == 's' ? ExprType::Class::String : ExprType::Class::WString;
    lua_getfield(L_, node, "maxlength");
    type->max_length = static_cast<int64_t>(lua_tonumber(L_, -1));
    lua_pop(L_, 1);
  } else if (strcmp(kind, "enum") == 0) {
    type->cls = ExprType::Class::Enum;
    lua_getfield(L_, node, "absolute_name");
    size_t length = 0;
    const char* name = lua_tolstring(L_, -1, &length);
    if (name != nullptr) {
      key_.assign(name, length);
      auto found = namespaces_.find(key_);
      if (found != namespaces_.end()) type->enum_slot = entries_[found->second].slot;
    }
    lua_pop(L_, 1);
  }
  lua_settop(L_, top);
}

// Dimensions, bounds and fixed digits are integers; the standard wants them positive and in
// the range of unsigned long.
ExprType Parser::bound_type() const {
  ExprType t;
  t.cls = ExprType::Class::Integer;
  t.name = standard_ ? "unsigned long" : "long long";
  t.bits = standard_ ? 32 : 64;
  t.is_signed = !standard_;
  t.positive = standard_;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Expressions

void Parser::typed_const(ExprContext context, const ExprType& type, const char* subject) {
  expr_type_ = type;
  expr_subject_ = subject;
  size_t base = values_.size();
  positive_int_const(context);
  check_final(context);
  push_lua_value(top_value());
  last_value_ = top_value();
  values_.resize(base);
}

void Parser::positive_int_const(ExprContext context) {
  enter();
  if (tok_ != '-' && tok_ != '+' && tok_ != '~' && tok_ != '(' && !starts_scoped_name(tok_) &&
      !starts_literal(tok_) &&
      !(standard_ && (tok_ == TK_WCHAR_LITERAL || tok_ == TK_WSTRING_LITERAL))) {
    syntax_error(kErrExprStart);
  }
  bit_expr(context, kOr);
  if (standard_) {
    if (!follows_expression(context, tok_)) syntax_error(expression_end(context));
  } else {
    // Text that holds a digit and reads as a number is that number, and must not be negative
    // (a constant of a string type keeps its text).
    ExprValue& v = top_value();
    ExprType::Class cls = expr_type_.cls;
    bool numeric = cls == ExprType::Class::Integer || cls == ExprType::Class::Real ||
                   cls == ExprType::Class::Untyped;
    if (numeric && v.kind == ExprValue::Kind::Text && contains_digit(v.text)) {
      double n = 0;
      if (text_number(L_, v.text, &n)) {
        if (n < 0) semantic_error(kErrPositive);
        if (!(cls == ExprType::Class::Integer && value_as_integer(v))) {
          v.kind = ExprValue::Kind::Real;
          v.real = n;
        }
      }
    }
  }
  leave();
}

// When a level has no more operators, what follows must belong to a lower level, close a
// bracket, or end the expression; a case label that just ended with its ':' ends it as well.
// In the standard mode the whole expression's end is checked once instead.
void Parser::level_end(ExprContext context, int level) {
  if (standard_) return;
  if (prev_tok_ == ':' || follows_expression(context, tok_)) return;
  if (level != kOr && (tok_ == ']' || tok_ == ')')) return;
  switch (level) {
    case kMult:
      if (tok_ == '+' || tok_ == '-') return;
      [[fallthrough]];
    case kAdd:
    case kShift:
      if (tok_ == '&') return;
      [[fallthrough]];
    case kAnd:
      if (tok_ == '^') return;
      [[fallthrough]];
    case kXor:
      if (tok_ == '|') return;
      break;
    default:
      break;
  }
  syntax_error(kLevelErrors[level]);
}

// The bitwise levels, "|" lowest, then "^", then "&": each joins values of the level above it.
void Parser::bit_expr(ExprContext context, int level) {
  const int op = level == kOr ? '|' : level == kXor ? '^' : '&';
  for (bool first = true; first || test_next(op); first = false) {
    if (level == kAnd) {
      shift_expr(context);
    } else {
      bit_expr(context, level - 1);
    }
    if (!first) binary_op(op);
  }
  level_end(context, level);
}

// The lexer has no two-character tokens: a shift is two "<" or two ">" written together, and
// only the standard mode reads them. A bound's closing ">" followed by another (the end of an
// enclosing sequence) is no shift.
void Parser::shift_expr(ExprContext context) {
  add_expr(context);
  if (standard_) {
    bool closes = context == ExprContext::SequenceBound || context == ExprContext::FixedDigits;
    for (;;) {
      int op = tok_;
      if (!((op == '<' || (op == '>' && !closes)) && lex_->peek_char() == op)) break;
      next_token();
      next_token();
      add_expr(context);
      binary_op(op == '<' ? 'L' : 'R');
    }
  }
  level_end(context, kShift);
}

void Parser::add_expr(ExprContext context) {
  mult_expr(context);
  for (;;) {
    int op = tok_;
    if (op != '+' && op != '-') break;
    next_token();
    mult_expr(context);
    binary_op(op);
  }
  level_end(context, kAdd);
}

void Parser::mult_expr(ExprContext context) {
  unary_expr(context);
  for (;;) {
    int op = tok_;
    if (op != '*' && op != '/' && op != '%') break;
    next_token();
    unary_expr(context);
    binary_op(op);
  }
  level_end(context, kMult);
}

void Parser::unary_expr(ExprContext context) {
  int op = tok_;
  if (op != '-' && op != '+' && op != '~') {
    primary_expr(context);
    return;
  }
  next_token();
  primary_expr(context);
  unary_op(op);
}

void Parser::unary_op(int op) {
  ExprValue& v = top_value();
  bool integer_class = expr_type_.cls == ExprType::Class::Integer;
  if (op == '~') {
    if (!value_as_integer(v)) semantic_error(kErrInteger);
    if (integer_class && !expr_type_.is_signed) {
      v.integer = ~v.integer & type_max(expr_type_);
    } else {
      v.integer = ~v.integer;
    }
    return;
  }
  // "-" and "+" turn what reads as a number into that number; anything else stays.
  if (v.kind == ExprValue::Kind::Text) {
    if (!(integer_class && value_as_integer(v)) && !value_as_real(v)) return;
  }
  if (op == '+') return;
  if (v.kind == ExprValue::Kind::Integer) {
    v.integer = -v.integer;
  } else if (v.kind == ExprValue::Kind::Real) {
    v.real = -v.real;
  }
}

void Parser::integer_op(int op, int128 a, int128 b) {
  int128 result = 0;
  if (magnitude(a) > kOperandLimit || magnitude(b) > kOperandLimit) value_error("is out of range");
  switch (op) {
    case '+':
      result = a + b;
      break;
    case '-':
      result = a - b;
      break;
    case '*':
      if (a != 0 && magnitude(b) > kOperandLimit / magnitude(a)) value_error("is out of range");
      result = a * b;
      break;
    case '/':
    case '%':
      if (b == 0) value_error("divides by zero");
      result = op == '/' ? a / b : a % b;  // truncates toward zero, as C does
      break;
    case '|':
      result = a | b;
      break;
    case '^':
      result = a ^ b;
      break;
    case '&':
      result = a & b;
      break;
    default:  // 'L', 'R': the shifts
      if (b < 0 || b >= 64) value_error("shifts by less than 0 or more than 63 bits");
      if (op == 'R') {
        result = a >> static_cast<int>(b);
      } else {
        if (magnitude(a) >= (int128(1) << (100 - static_cast<int>(b)))) {
          value_error("is out of range");
        }
        result = a * (int128(1) << static_cast<int>(b));
      }
      break;
  }
  ExprValue& out = top_value();
  out.kind = ExprValue::Kind::Integer;
  out.integer = result;
}

void Parser::binary_op(int op) {
  ExprValue& a = top_value(1);
  ExprValue& b = top_value(0);
  bool bitwise = op == '|' || op == '^' || op == '&' || op == 'L' || op == 'R';
  bool integers = expr_type_.cls == ExprType::Class::Integer;
  if (integers) {
    // Integer arithmetic when both operands are integers; otherwise real, as far as they read
    // as numbers (the final check then wants an integral value).
    // Bit operations want integers in any case.
    bool ia = a.kind != ExprValue::Kind::Real && value_as_integer(a);
    bool ib = b.kind != ExprValue::Kind::Real && value_as_integer(b);
    if ((ia && ib) || bitwise) {
      if (!value_as_integer(a) || !value_as_integer(b)) semantic_error(kErrInteger);
      int128 x = a.integer;
      int128 y = b.integer;
      pop_value();
      integer_op(op, x, y);
      return;
    }
  }
  if (bitwise) {
    // Bit operations outside integer types work on whole numbers of 64 bits.
    if (!value_as_integer(a) || !value_as_integer(b)) semantic_error(kErrInteger);
    if (magnitude(a.integer) >= (int128(1) << 63) || magnitude(b.integer) >= (int128(1) << 63)) {
      semantic_error(kErrInteger);
    }
    int64_t x = static_cast<int64_t>(a.integer);
    int64_t y = static_cast<int64_t>(b.integer);
    pop_value();
    if (op == 'L' || op == 'R') {
      integer_op(op, x, y);
    } else {
      ExprValue& out = top_value();
      out.kind = ExprValue::Kind::Integer;
      out.integer = op == '|' ? (x | y) : op == '^' ? (x ^ y) : (x & y);
    }
    return;
  }
  if (a.kind == ExprValue::Kind::Boolean || b.kind == ExprValue::Kind::Boolean ||
      !value_as_real(a) || !value_as_real(b)) {
    semantic_error(kErrInteger);
  }
  double x = a.real;
  double y = b.real;
  double result;
  switch (op) {
    case '*':
      result = x * y;
      break;
    case '/':
      result = x / y;
      break;
    case '%':
      result = std::fmod(x, y);
      break;
    case '+':
      result = x + y;
      break;
    default:
      result = x - y;
      break;
  }
  pop_value();
  ExprValue& out = top_value();
  out.kind = ExprValue::Kind::Real;
  out.real = result;
}

void Parser::primary_expr(ExprContext) {
  if (starts_scoped_name(tok_)) {
    if (standard_) {
      const_name();
    } else {
      case_label_aux();
    }
  } else if (starts_literal(tok_) ||
             (standard_ && (tok_ == TK_WCHAR_LITERAL || tok_ == TK_WSTRING_LITERAL))) {
    literal();
  } else if (test_next('(')) {
    positive_int_const(ExprContext::Paren);
    recognize(')');
  } else {
    syntax_error(kErrPrimary);
  }
}

void Parser::literal() {
  int token = tok_;
  const TokenValue& token_value = lex_->value();
  ExprValue& v = push_value(ExprValue::Kind::Text);
  switch (token) {
    case TK_TRUE:
    case TK_FALSE:
      v.kind = ExprValue::Kind::Boolean;
      v.integer = token == TK_TRUE;
      break;
    case TK_INTEGER_LITERAL:
      v.kind = ExprValue::Kind::Integer;
      v.integer = literal_integer(token_value.text, token_value.length);
      break;
    case TK_FLOAT_LITERAL:
    case TK_FIXED_LITERAL:
      v.kind = ExprValue::Kind::Real;
      v.real = token_value.number;
      break;
    case TK_CHAR_LITERAL:
    case TK_WCHAR_LITERAL:
      v.is_char = true;
      v.wide = token == TK_WCHAR_LITERAL;
      v.text.assign(token_value.text, token_value.length);
      break;
    default:  // string literals
      v.is_literal = true;
      v.wide = token == TK_WSTRING_LITERAL;
      v.text.assign(token_value.text, token_value.length);
      break;
  }
  next_token();
  if (standard_) {
    // Adjacent string literals are one string.
    while ((token == TK_STRING_LITERAL || token == TK_WSTRING_LITERAL) && tok_ == token) {
      const TokenValue& more = lex_->value();
      top_value().text.append(more.text, more.length);
      next_token();
    }
    return;
  }
  // Inside a union every literal ends a case label, whose ':' it takes.
  if (current().kind == Kind::UNION && !current().is_root) recognize(':');
}

// A name in an expression: only a case label can hold one, so its ':' is required.
void Parser::case_label_aux() {
  const char* base = nullptr;
  if (test_next(':')) {
    recognize(':');
    base = "";  // from the global scope only
  }
  recognize(TK_ID);
  push_id();
  int result = lua_gettop(L_);
  recognize(':');
  get_definition(result, base, 0);
  lua_replace(L_, result);
  while (test_next(':')) {
    recognize(TK_ID);
    push_id();
    int name = lua_gettop(L_);
    recognize(':');
    qualify(result, name);
  }
  if (lua_istable(L_, result)) syntax_error(kErrLabelName);
  ExprValue& v = push_value(ExprValue::Kind::Enumerator);
  size_t length = 0;
  const char* text = lua_tolstring(L_, result, &length);
  v.text.assign(text != nullptr ? text : "", text != nullptr ? length : 0);
  v.owner = last_entry_ >= 0 ? entries_[last_entry_].owner : 0;
  lua_settop(L_, result - 1);
}

// The standard form: a scoped name of a constant or an enumerator; "::" is two ':' written
// together, so that a case label's own ':' ends the name.
void Parser::const_name() {
  int top = lua_gettop(L_);
  const char* base = nullptr;
  if (tok_ == ':') {
    recognize(':');
    recognize(':');
    base = "";
  }
  recognize(TK_ID);
  push_id();
  int result = lua_gettop(L_);
  get_definition(result, base, 0);
  lua_replace(L_, result);
  while (tok_ == ':' && lex_->peek_char() == ':') {
    next_token();
    next_token();
    recognize(TK_ID);
    push_id();
    qualify(result, lua_gettop(L_));
  }
  int entry = last_entry_;
  const ExprValue* known = entry >= 0 ? known_value(entry) : nullptr;
  if (known != nullptr) {
    values_.push_back(*known);
  } else if (entry >= 0 && entries_[entry].is_name && entries_[entry].owner != 0) {
    ExprValue& v = push_value(ExprValue::Kind::Enumerator);
    size_t length = 0;
    const char* text = lua_tolstring(L_, result, &length);
    v.text.assign(text, length);
    v.owner = entries_[entry].owner;
  } else {
    const char* name = lua_istable(L_, result) ? nullptr : lua_tostring(L_, result);
    if (name == nullptr) {
      lua_getfield(L_, result, "absolute_name");
      name = lua_tostring(L_, -1);
    }
    semantic_errorf("'%s' is not a constant or an enumerator", name != nullptr ? name : "?");
  }
  lua_settop(L_, top);
}

const ExprValue* Parser::known_value(int entry) {
  auto found = const_values_.find(entry);
  return found == const_values_.end() ? nullptr : &found->second;
}

void Parser::remember_value(int entry) { const_values_[entry] = last_value_; }

// The final value against its type: the kind it must be of, and its range.
void Parser::check_final(ExprContext) {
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
      if (v.integer < type_min(t) || v.integer > type_max(t) || (t.positive && v.integer <= 0)) {
        snprintf(what, sizeof what, "is out of the range of %s", t.name);
        value_error(what);
      }
      return;
    case ExprType::Class::Real:
      if (v.kind == ExprValue::Kind::Boolean || !value_as_real(v)) {
        snprintf(what, sizeof what, "is not a number of type %s", t.name);
        value_error(what);
      }
      if (t.is_float && std::isfinite(v.real) && std::fabs(v.real) > FLT_MAX) {
        value_error("is out of the range of float");
      }
      return;
    case ExprType::Class::Char:
    case ExprType::Class::WChar:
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
      if (t.max_length > 0 && static_cast<int64_t>(v.text.size()) > t.max_length) {
        value_error("is longer than its string type's bound");
      }
      return;
    case ExprType::Class::Enum:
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
      if (v.real == std::floor(v.real) && std::fabs(v.real) < 1e18) {
        kind = ExprValue::Kind::Integer;  // whole numbers are the integers they equal
        integer_text(static_cast<int128>(v.real), key);
      } else {
        char number[40];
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
  snprintf(prefix, sizeof prefix, "%d:%d:", union_slot, static_cast<int>(kind));
  key_.assign(prefix).append(key);
  if (!labels_.insert(key_).second) {
    lua_pushfstring(L_, "duplicate case label '%s'", key.c_str());
    semantic_error(lua_tostring(L_, -1));
  }
}

}  // namespace orrery
