// Exact integers of constant expressions: their limits, their decimal text and the reading of
// integer literals, shared by the evaluator and the checks of constant values.
#pragma once

#include <cstddef>
#include <string>

#include "parser.hpp"

namespace orrery {

constexpr int128 kExactLimit = int128(1) << 53;  // a double holds every integer up to here
constexpr int128 kOperandLimit = int128(1) << 100;

inline bool contains_digit(const std::string& text) {
  for (char c : text) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

inline int128 magnitude(int128 v) { return v < 0 ? -v : v; }

// Pushes a whole value as a Lua number when one holds it exactly: an integer under 5.3 and
// later (64 bits), a double under 5.1 (53 bits). Returns false, pushing nothing, otherwise.
inline bool push_exact_integer(lua_State* L, int128 value) {
#if LUA_VERSION_NUM >= 503
  if (value < -(int128(1) << 63) || value >= (int128(1) << 63)) return false;
  lua_pushinteger(L, static_cast<lua_Integer>(value));
#else
  if (magnitude(value) > kExactLimit) return false;
  lua_pushnumber(L, static_cast<lua_Number>(value));
#endif
  return true;
}

// Decimal digits of v, with a sign when negative.
inline void integer_text(int128 v, std::string& out) {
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
inline int128 literal_integer(const char* text, size_t length) {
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

inline int128 type_min(const ExprType& t) { return t.is_signed ? -(int128(1) << (t.bits - 1)) : 0; }
inline int128 type_max(const ExprType& t) {
  return t.is_signed ? (int128(1) << (t.bits - 1)) - 1 : (int128(1) << t.bits) - 1;
}

// The host's reading of text as a number (what tonumber accepts), used by the default rules.
inline bool text_number(lua_State* L, const std::string& text, double* out) {
  lua_pushlstring(L, text.data(), text.size());
  bool ok = lua_isnumber(L, -1) != 0;
  if (ok) *out = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return ok;
}

}  // namespace orrery
