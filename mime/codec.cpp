#include "codec.hpp"

#include <array>
#include <cstring>

namespace mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Every 12-bit value as its two Base64 characters: one lookup per half of a 3-byte group.
constexpr std::array<char, 8192> make_pairs() {
  std::array<char, 8192> pairs{};
  for (int v = 0; v < 4096; ++v) {
    pairs[2 * v] = kAlphabet[v >> 6];
    pairs[2 * v + 1] = kAlphabet[v & 63];
  }
  return pairs;
}
constexpr std::array<char, 8192> kPairs = make_pairs();

// The same pairs as 16-bit values in memory order, for building wider stores.
constexpr std::array<uint16_t, 4096> make_pairs16() {
  std::array<uint16_t, 4096> pairs{};
  for (int v = 0; v < 4096; ++v) {
    const auto first = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[v >> 6]));
    const auto second = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[v & 63]));
    pairs[v] = static_cast<uint16_t>(first | second << 8);  // little-endian memory order
  }
  return pairs;
}
constexpr std::array<uint16_t, 4096> kPairs16 = make_pairs16();
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pair table assumes little-endian");

constexpr uint8_t kSkip = 0xFF;  // not in the alphabet
constexpr uint8_t kPad = 0xFE;   // "="

constexpr std::array<uint8_t, 256> make_sextets() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  table['='] = kPad;
  return table;
}
constexpr std::array<uint8_t, 256> kSextets = make_sextets();

inline void put_group(uint32_t v, char* out) {
  std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
  std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
}

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

size_t base64_encode_bound(size_t n) { return (n / 3 + 1) * 4; }

size_t base64_encode(Base64Encoder& s, const uint8_t* in, size_t n, char* out) {
  char* o = out;
  // Complete the group left over from the last call first.
  if (s.carried > 0) {
    int carried = s.carried;
    while (carried < 3 && n > 0) {
      s.carry[carried++] = *in++;
      --n;
    }
    s.carried = carried;
    if (carried < 3) return 0;  // the input ran out before the group was complete
    put_group(uint32_t(s.carry[0]) << 16 | uint32_t(s.carry[1]) << 8 | s.carry[2], o);
    o += 4;
    s.carried = 0;
  }
  // Two groups per step: one 8-byte load gives four 12-bit indices, one 8-byte store takes
  // their characters. The load reads two bytes past the pair of groups, hence n >= 8.
  for (; n >= 8; n -= 6, in += 6, o += 8) {
    uint64_t v;
    std::memcpy(&v, in, 8);
    v = __builtin_bswap64(v);
    const uint64_t chars =
        uint64_t(kPairs16[(v >> 52) & 0xFFF]) | uint64_t(kPairs16[(v >> 40) & 0xFFF]) << 16 |
        uint64_t(kPairs16[(v >> 28) & 0xFFF]) << 32 | uint64_t(kPairs16[(v >> 16) & 0xFFF]) << 48;
    std::memcpy(o, &chars, 8);
  }
  for (; n >= 3; n -= 3, in += 3, o += 4) put_group(uint32_t(in[0]) << 16 | in[1] << 8 | in[2], o);
  if (n > 0) s.carry[0] = in[0];
  if (n > 1) s.carry[1] = in[1];
  s.carried = static_cast<int>(n);
  return static_cast<size_t>(o - out);
}

size_t base64_encode_finish(Base64Encoder& s, char* out) {
  const int carried = s.carried;
  s.carried = 0;
  if (carried == 0) return 0;
  const uint32_t v = uint32_t(s.carry[0]) << 16 | (carried == 2 ? uint32_t(s.carry[1]) << 8 : 0);
  put_group(v, out);
  out[3] = '=';
  if (carried == 1) out[2] = '=';
  return 4;
}

size_t base64_decode_bound(size_t n) { return (n / 4 + 1) * 3; }

namespace {

// Emits the complete bytes of a partial group of 2 or 3 sextets (1 or 0 bytes are lost bits).
size_t flush_partial(uint32_t bits, int sextets, uint8_t* out) {
  if (sextets == 2) {
    out[0] = static_cast<uint8_t>(bits >> 4);
    return 1;
  }
  if (sextets == 3) {
    out[0] = static_cast<uint8_t>(bits >> 10);
    out[1] = static_cast<uint8_t>(bits >> 2);
    return 2;
  }
  return 0;
}

}  // namespace

size_t base64_decode(Base64Decoder& s, const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* o = out;
  uint32_t bits = s.bits;
  int sextets = s.sextets;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = kSextets[in[i]];
    if (v < 64) {
      bits = bits << 6 | v;
      if (++sextets == 4) {
        o[0] = static_cast<uint8_t>(bits >> 16);
        o[1] = static_cast<uint8_t>(bits >> 8);
        o[2] = static_cast<uint8_t>(bits);
        o += 3;
        bits = 0;
        sextets = 0;
      }
    } else if (v == kPad) {
      o += flush_partial(bits, sextets, o);
      bits = 0;
      sextets = 0;
    }
  }
  s.bits = bits;
  s.sextets = sextets;
  return static_cast<size_t>(o - out);
}

size_t base64_decode_finish(Base64Decoder& s, uint8_t* out) {
  const size_t len = flush_partial(s.bits, s.sextets, out);
  s.bits = 0;
  s.sextets = 0;
  return len;
}

// Soft breaks come at least every 25 tokens of up to 3 characters, so 4 output bytes per input
// byte cover tokens and breaks; the constant covers what was held over from the last call.
size_t qp_encode_bound(size_t n) { return 4 * n + 16; }

namespace {

constexpr int kQpLineLimit = 75;  // characters before the "=" of a soft break

class QpWriter {
 public:
  QpWriter(QpEncoder& s, char* out) : s_(s), o_(out) {}
  void literal(uint8_t c) {
    room(1);
    *o_++ = static_cast<char>(c);
    s_.column += 1;
  }
  void escaped(uint8_t c) {
    room(3);
    o_[0] = '=';
    o_[1] = kHex[c >> 4];
    o_[2] = kHex[c & 15];
    o_ += 3;
    s_.column += 3;
  }
  void line_end() {
    o_[0] = '\r';
    o_[1] = '\n';
    o_ += 2;
    s_.column = 0;
  }
  // A held blank is literal when more text follows on its line, escaped before a line end.
  void release_blank(bool before_line_end) {
    if (!s_.held_blank) return;
    const uint8_t blank = static_cast<uint8_t>(s_.held_blank);
    s_.held_blank = 0;
    if (before_line_end)
      escaped(blank);
    else
      literal(blank);
  }
  char* end() const { return o_; }

 private:
  // A soft break ("=" and a line end) when the token would not fit on the line.
  void room(int width) {
    if (s_.column + width <= kQpLineLimit) return;
    o_[0] = '=';
    o_[1] = '\r';
    o_[2] = '\n';
    o_ += 3;
    s_.column = 0;
  }
  QpEncoder& s_;
  char* o_;
};

inline bool qp_plain(uint8_t c) { return c >= 33 && c <= 126 && c != '='; }

}  // namespace

size_t qp_encode(QpEncoder& s, const uint8_t* in, size_t n, char* out) {
  QpWriter w(s, out);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    if (s.held_cr) {
      s.held_cr = false;
      if (c == '\n') {
        w.release_blank(true);
        w.line_end();
        continue;
      }
      w.release_blank(false);
      w.escaped('\r');
    }
    if (qp_plain(c)) {
      w.release_blank(false);
      w.literal(c);
    } else if (c == ' ' || c == '\t') {
      w.release_blank(false);
      s.held_blank = static_cast<char>(c);
    } else if (!s.binary && c == '\r') {
      s.held_cr = true;
    } else if (!s.binary && c == '\n') {
      w.release_blank(true);
      w.line_end();
    } else {
      w.release_blank(false);
      w.escaped(c);
    }
  }
  return static_cast<size_t>(w.end() - out);
}

size_t qp_encode_finish(QpEncoder& s, char* out) {
  QpWriter w(s, out);
  if (s.held_cr) {
    s.held_cr = false;
    w.release_blank(false);
    w.escaped('\r');
  }
  w.release_blank(true);
  const size_t len = static_cast<size_t>(w.end() - out);
  s.column = 0;
  return len;
}

size_t qp_decode_bound(size_t n) { return n + 3; }

size_t qp_decode(QpDecoder& s, const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* o = out;
  size_t i = 0;
  while (i < n) {
    if (s.count < 0) {
      // Copy the plain run up to the next "=" in one block.
      const void* eq = std::memchr(in + i, '=', n - i);
      const size_t run = eq ? static_cast<size_t>(static_cast<const uint8_t*>(eq) - in) - i : n - i;
      std::memcpy(o, in + i, run);
      o += run;
      i += run;
      if (i < n) {
        s.count = 0;
        ++i;
      }
      continue;
    }
    const uint8_t c = in[i];
    if (s.count == 0) {
      if (hex_value(c) >= 0 || c == '\r') {
        s.pending[s.count++] = c;
        ++i;
      } else if (c == '\n') {  // soft break with a bare line feed
        s.count = -1;
        ++i;
      } else {  // not an escape: the "=" stays, c is read again as plain text
        *o++ = '=';
        s.count = -1;
      }
      continue;
    }
    // One byte pending after the "=".
    const uint8_t first = s.pending[0];
    if (first == '\r' && c == '\n') {
      ++i;
    } else if (first != '\r' && hex_value(c) >= 0) {
      *o++ = static_cast<uint8_t>(hex_value(first) << 4 | hex_value(c));
      ++i;
    } else {
      *o++ = '=';
      *o++ = first;
    }
    s.count = -1;
  }
  return static_cast<size_t>(o - out);
}

size_t qp_decode_finish(QpDecoder& s, uint8_t* out) {
  size_t len = 0;
  if (s.count >= 0) {
    out[len++] = '=';
    for (int k = 0; k < s.count; ++k) out[len++] = s.pending[k];
  }
  s.count = -1;
  return len;
}

size_t wrap_bound(const Wrapper& s, size_t n) { return n + 2 * (n / s.width + 1); }

size_t wrap(Wrapper& s, const uint8_t* in, size_t n, char* out) {
  char* o = out;
  while (n > 0) {
    if (s.column == s.width) {
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      s.column = 0;
    }
    size_t take = s.width - s.column;
    if (take > n) take = n;
    std::memcpy(o, in, take);
    o += take;
    in += take;
    n -= take;
    s.column += take;
  }
  return static_cast<size_t>(o - out);
}

size_t stuff_bound(size_t n) { return 2 * n; }

size_t stuff(Stuffer& s, const uint8_t* in, size_t n, char* out) {
  if (n == 0) return 0;
  char* o = out;
  size_t copied = 0;  // input before this index is already in the output
  size_t from = 0;
  while (const void* hit = std::memchr(in + from, '.', n - from)) {
    const size_t dot = static_cast<size_t>(static_cast<const uint8_t*>(hit) - in);
    const bool line_start =
        dot > 0 ? (in[dot - 1] == '\n' || in[dot - 1] == '\r') : s.at_line_start;
    if (line_start) {
      std::memcpy(o, in + copied, dot - copied);
      o += dot - copied;
      *o++ = '.';
      copied = dot;
    }
    from = dot + 1;
    if (from == n) break;
  }
  std::memcpy(o, in + copied, n - copied);
  o += n - copied;
  s.at_line_start = in[n - 1] == '\n' || in[n - 1] == '\r';
  return static_cast<size_t>(o - out);
}

size_t normalize_bound(const Normalizer& s, size_t n) {
  return n * (s.marker_length > 1 ? s.marker_length : 1);
}

size_t normalize(Normalizer& s, const uint8_t* in, size_t n, char* out) {
  char* o = out;
  size_t i = 0;
  while (i < n) {
    size_t end = i;
    while (end < n && in[end] != '\r' && in[end] != '\n') ++end;
    if (end > i) {
      std::memcpy(o, in + i, end - i);
      o += end - i;
      s.after_cr = false;
    }
    if (end == n) break;
    // The LF of a CRLF whose CR already produced the marker adds nothing.
    if (!(in[end] == '\n' && s.after_cr)) {
      std::memcpy(o, s.marker, s.marker_length);
      o += s.marker_length;
    }
    s.after_cr = in[end] == '\r';
    i = end + 1;
  }
  return static_cast<size_t>(o - out);
}

}  // namespace mime
