// Lua numbers as the integers the socket objects keep: one place for how a double becomes a
// count, an index or a 32-bit field, so that every method reads the same argument the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// 2^32: the range of a 32-bit field.
constexpr double kTwoTo32 = 4294967296.0;
// 2^53: up to here every integer is exact in a double, so counts and indices are taken as
// integers up to this magnitude.
constexpr double kTwoTo53 = 9007199254740992.0;

// Truncated toward zero; NaN reads as 0 and magnitudes beyond 2^53 are clamped there.
inline int64_t whole_number(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int64_t>(std::trunc(std::clamp(value, -kTwoTo53, kTwoTo53)));
}

// The low 32 bits of the value truncated toward zero (a handle takes all 32); values that are not
// finite give 0. fmod is exact, so the bits come out right for any magnitude, negative ones
// included.
inline uint32_t low_32_bits(double value) {
  if (!std::isfinite(value)) return 0;
  double low = std::fmod(std::trunc(value), kTwoTo32);
  if (low < 0) low += kTwoTo32;
  return static_cast<uint32_t>(low);
}

// The low 16 bits, as low_32_bits reads them: the fields the system keeps to 16 bits.
inline uint16_t low_16_bits(double value) { return static_cast<uint16_t>(low_32_bits(value)); }

// A port: the value truncated toward zero when that lies in 0..65535, else -1 (NaN too). Taking
// the low 16 bits instead would send a connection to a port nobody asked for (99999 is 34463).
inline int32_t port_number(double value) {
  const double whole = std::trunc(value);
  return whole >= 0 && whole <= 65535 ? static_cast<int32_t>(whole) : -1;
}
