// Constant expressions: parsing and evaluation in the type the value is for (const_values.cpp
// checks the result). Integers are exact: evaluated in 128 bits, checked against the declared
// type's range at the end, so 64-bit constants never pass through doubles.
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

// The binary operators by precedence, tightest first: each level joins values of the level
// before it (the first level joins unary expressions).
enum Level { kMult, kAdd, kShift, kAnd, kXor, kOr, kLevelCount };

struct BinaryLevel {
  int ops[3];         // its one-character operator tokens (0 ends the list)
  const char* error;  // what may come when an operand of this level is not followed as it may
};

// The shifts have no one-character tokens: binary_operator() reads them.
const BinaryLevel kLevels[kLevelCount] = {
    {{'*', '/', '%'}, kErrMult},
    {{'+', '-'}, kErrAdd},
    {{0}, kErrShift},
    {{'&'}, kErrAnd},
    {{'^'}, kErrXor},
    {{'|'}, kErrOr},
};

bool is_operator_of(int level, int token) {
  for (int op : kLevels[level].ops) {
    if (op != 0 && op == token) return true;
  }
  return false;
}

}  // namespace

ExprValue& Parser::push_value(ExprValue::Kind kind) {
  values_.emplace_back();
  ExprValue& v = values_.back();
  v.kind = kind;
  return v;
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

// const_exp ::= or_expr
void Parser::positive_int_const(ExprContext context) {
  enter();
  if (tok_ != '-' && tok_ != '+' && tok_ != '~' && tok_ != '(' && !starts_scoped_name(tok_) &&
      !starts_literal(tok_) &&
      !(standard_ && (tok_ == TK_WCHAR_LITERAL || tok_ == TK_WSTRING_LITERAL))) {
    syntax_error(kErrExprStart);
  }
  binary_expr(context, kOr);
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

// When a level has no more operators, what follows must be an operator of a lower level, close
// a bracket, or end the expression; a case label that just ended with its ':' ends it as well.
// In the standard mode the whole expression's end is checked once instead.
void Parser::level_end(ExprContext context, int level) {
  if (standard_) return;
  if (prev_tok_ == ':' || follows_expression(context, tok_)) return;
  if (level != kOr && (tok_ == ']' || tok_ == ')')) return;
  for (int lower = level + 1; lower < kLevelCount; ++lower) {
    if (is_operator_of(lower, tok_)) return;
  }
  syntax_error(kLevels[level].error);
}

// The operator of this level at the current token, read, or 0 when there is none.
// The lexer has no two-character tokens: a shift is two "<" or two ">" written together, and
// only the standard mode reads them. A bound's closing ">" followed by another (the end of an
// enclosing sequence) is no shift.
int Parser::binary_operator(ExprContext context, int level) {
  const int op = tok_;
  if (level == kShift) {
    if (!standard_) return 0;
    bool closes = context == ExprContext::SequenceBound || context == ExprContext::FixedDigits;
    if (!((op == '<' || (op == '>' && !closes)) && lex_->peek_char() == op)) return 0;
    next_token();
    next_token();
    return op == '<' ? 'L' : 'R';
  }
  if (!is_operator_of(level, op)) return 0;
  next_token();
  return op;
}

// or_expr ::= xor_expr { "|" xor_expr }, and so on down the levels to
// mult_expr ::= unary_expr { ("*" | "/" | "%") unary_expr }
void Parser::binary_expr(ExprContext context, int level) {
  int op = 0;
  do {
    if (level == kMult) {
      unary_expr(context);
    } else {
      binary_expr(context, level - 1);
    }
    if (op != 0) binary_op(op);
  } while ((op = binary_operator(context, level)) != 0);
  level_end(context, level);
}

// unary_expr ::= [ "-" | "+" | "~" ] primary_expr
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
  if (v.kind == ExprValue::Kind::Fixed) {
    if (op == '~') value_error("applies '~' to a fixed-point value");
    if (op == '-') v.fixed.negate();
    return;
  }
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

// Fixed-point values combine only with one another, by + - * /, each result exact and then cut
// to 31 digits. The result goes to a member: no object with a destructor may live in a frame
// that raises.
void Parser::fixed_op(int op) {
  ExprValue& a = top_value(1);
  const ExprValue& b = top_value(0);
  if (a.kind != ExprValue::Kind::Fixed || b.kind != ExprValue::Kind::Fixed) {
    value_error(expr_type_.is_fixed ? "has an operand that is not a fixed-point value"
                                    : "mixes a fixed-point value with a value of another kind");
  }
  FixedDecimal::Status status;
  switch (op) {
    case '+':
      status = a.fixed.add(b.fixed, fixed_result_);
      break;
    case '-':
      status = a.fixed.subtract(b.fixed, fixed_result_);
      break;
    case '*':
      status = a.fixed.multiply(b.fixed, fixed_result_);
      break;
    case '/':
      status = a.fixed.divide(b.fixed, fixed_result_);
      break;
    default: {
      char what[64];
      const char written[2] = {static_cast<char>(op), '\0'};
      snprintf(what, sizeof what, "applies '%s' to fixed-point values",
               op == 'L'   ? "<<"
               : op == 'R' ? ">>"
                           : written);
      value_error(what);
    }
  }
  if (status == FixedDecimal::Status::DivisionByZero) value_error("divides by zero");
  if (status == FixedDecimal::Status::Overflow) {
    value_error("is beyond the 31 digits of a fixed-point value");
  }
  a.fixed.swap(fixed_result_);
  pop_value();
}

void Parser::binary_op(int op) {
  ExprValue& a = top_value(1);
  ExprValue& b = top_value(0);
  if (standard_ && (expr_type_.is_fixed || a.kind == ExprValue::Kind::Fixed ||
                    b.kind == ExprValue::Kind::Fixed)) {
    fixed_op(op);
    return;
  }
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

// primary_expr ::= scoped_name | literal | "(" const_exp ")"
void Parser::primary_expr(ExprContext) {
  if (starts_scoped_name(tok_)) {
    if (standard_) {
      const_name();
    } else {
      // Outside a union's case label, and with an operator after it inside one, a name in an
      // expression is something only the standard mode reads; an error there says so.
      const bool in_label = current().kind == Kind::UNION && !current().is_root;
      in_const_name_ = !in_label;
      case_label_aux();
      in_const_name_ = false;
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

// literal ::= integer | string | character | fixed | floating point | "TRUE" | "FALSE"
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
    case TK_FIXED_LITERAL:
      if (standard_) {  // exact: the literal as written, cut to 31 digits
        v.kind = ExprValue::Kind::Fixed;
        if (FixedDecimal::from_literal(token_value.view(), v.fixed) != FixedDecimal::Status::Ok) {
          value_error("has a fixed-point literal of more than 31 digits before its point");
        }
        break;
      }
      v.kind = ExprValue::Kind::Real;
      v.real = token_value.number;
      break;
    case TK_FLOAT_LITERAL:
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

// primary_expr ::= scoped_name  (in a case label, up to its ":")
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
  // An operator after the name makes the label an expression, which only the standard mode
  // reads: the error below says so.
  if (tok_ > 0 && tok_ < 256 && std::strchr("+-*/%|&^<>~)", tok_) != nullptr) {
    in_const_name_ = true;
  }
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
  if (v.owner != 0) register_enumerator_use(v.owner, result);
  lua_settop(L_, result - 1);
}

// An enumerator used as a case label is registered as a type name used there is, by its
// absolute name (it lives in the scope of its enum), so that a member named like it in
// another case collides with it.
void Parser::register_enumerator_use(int enum_slot, int name) {
  push_slot(enum_slot);
  get_field(L_, -1, field::kAbsoluteName);
  size_t length = 0;
  const char* enum_name = lua_tolstring(L_, -1, &length);
  size_t scope = 0;  // the enum's scope: its absolute name up to the last "::"
  for (size_t i = length; i >= 2; --i) {
    if (enum_name[i - 1] == ':' && enum_name[i - 2] == ':') {
      scope = i - 2;
      break;
    }
  }
  size_t name_length = 0;
  const char* text = lua_tolstring(L_, name, &name_length);
  join_scoped_name(key_, {enum_name, scope}, {text, name_length});
  lua_pop(L_, 2);
  register_id(key_.data(), key_.size());
}

// primary_expr ::= scoped_name  (a constant or an enumerator)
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
  if (base == nullptr) {
    // As in a type: the name is introduced where it is used by its first identifier.
    size_t length = 0;
    const char* text = lua_tolstring(L_, result, &length);
    register_use(text, length);
  }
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
      get_field(L_, result, field::kAbsoluteName);
      name = lua_tostring(L_, -1);
    }
    semantic_errorf("'%s' is not a constant or an enumerator", name != nullptr ? name : "?");
  }
  lua_settop(L_, top);
}

}  // namespace orrery
