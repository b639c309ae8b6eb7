// The MIME transformations as block operations over byte ranges. Each codec is a plain state
// record plus a feed function (any amount of input, any chunking) and a finish function (the
// end of the data; it also resets the state). Output goes into a caller-provided buffer of at
// least the codec's bound for that input size. Nothing here allocates or touches Lua.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mime {

// Base64 (RFC 2045 alphabet, "=" padding, no line breaks). Up to two input bytes wait for
// their group of three across calls.
struct Base64Encoder {
  uint8_t carry[3];
  int carried;
};
size_t base64_encode_bound(size_t n);
size_t base64_encode(Base64Encoder& s, const uint8_t* in, size_t n, char* out);
constexpr size_t kBase64FinishBound = 4;
size_t base64_encode_finish(Base64Encoder& s, char* out);

// Base64 decoding. Characters outside the alphabet (line breaks, spaces, junk) are skipped;
// "=" ends the current group, so concatenated encodings decode too. A trailing group that lacks
// its padding still yields its complete bytes.
struct Base64Decoder {
  uint32_t bits;
  int sextets;
};
size_t base64_decode_bound(size_t n);
size_t base64_decode(Base64Decoder& s, const uint8_t* in, size_t n, uint8_t* out);
constexpr size_t kBase64DecodeFinishBound = 2;
size_t base64_decode_finish(Base64Decoder& s, uint8_t* out);

// Quoted-printable (RFC 2045): lines of at most 76 characters with "=" soft breaks, "=" and
// bytes outside printable ASCII as "=XX", a space or tab before a line end (or the end of the
// data) encoded. In text mode "\r\n" and a bare "\n" are line ends and come out as "\r\n"; in
// binary mode every CR and LF is encoded.
struct QpEncoder {
  int column;
  char held_blank;  // a space or tab not yet known to be followed by a line end; 0 if none
  bool held_cr;     // text mode: a CR waiting to see whether LF follows
  bool binary;
};
size_t qp_encode_bound(size_t n);
size_t qp_encode(QpEncoder& s, const uint8_t* in, size_t n, char* out);
constexpr size_t kQpFinishBound = 12;
size_t qp_encode_finish(QpEncoder& s, char* out);

// Quoted-printable decoding: "=XX" (either case) becomes the byte, "=" before a line end is a
// soft break and disappears, a "=" not followed by either stays as written.
struct QpDecoder {
  uint8_t pending[1];  // the byte that followed an "=", while it may still start an escape
  int count;           // -1: nothing pending; 0 or 1: an "=" and that many bytes of pending
};
size_t qp_decode_bound(size_t n);
size_t qp_decode(QpDecoder& s, const uint8_t* in, size_t n, uint8_t* out);
constexpr size_t kQpDecodeFinishBound = 3;
size_t qp_decode_finish(QpDecoder& s, uint8_t* out);

// Line wrapping for Base64 bodies: a "\r\n" after every `width` bytes, inserted only when more
// data follows, so the text never ends with a break of its own.
struct Wrapper {
  size_t width;
  size_t column;
};
size_t wrap_bound(const Wrapper& s, size_t n);
size_t wrap(Wrapper& s, const uint8_t* in, size_t n, char* out);

// SMTP dot-stuffing: a "." that begins a line gets a second "." in front. A line begins at the
// start of the data and after every CR or LF, not only after "\r\n": a server that takes a bare
// line end for a real one must never see an end-of-data line that the sender did not mean.
struct Stuffer {
  bool at_line_start;
};
size_t stuff_bound(size_t n);
size_t stuff(Stuffer& s, const uint8_t* in, size_t n, char* out);

// Line-end canonicalisation: every "\r\n", bare "\r" and bare "\n" becomes the marker (at most
// kMaxMarker bytes; "\r\n" for MIME and SMTP). A CR at the end of one chunk and an LF at the
// start of the next are one line end.
constexpr size_t kMaxMarker = 16;
struct Normalizer {
  char marker[kMaxMarker];
  size_t marker_length;
  bool after_cr;
};
size_t normalize_bound(const Normalizer& s, size_t n);
size_t normalize(Normalizer& s, const uint8_t* in, size_t n, char* out);

}  // namespace mime
