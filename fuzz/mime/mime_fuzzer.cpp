// The MIME codecs under arbitrary input: every filter fed in arbitrary chunks (empty ones
// included) gives what it gives for the whole input at once, never writes past the output
// bound it announced, and Base64 and quoted-printable decode what they encoded.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec.hpp"

namespace {

// Prints only the two sizes, not the contents. The abort is what makes libFuzzer record a crash
// and save the input that caused it.
[[noreturn]] void fail(const char* what, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "%s\n expected (%zu bytes)\n got (%zu bytes)\n", what, expected.size(),
               got.size());
  std::abort();
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A codec as the binding drives it: state, feed, finish and their bounds.
struct Codec {
  virtual ~Codec() = default;
  // Must be asked before the matching feed: for some codecs the bound is computed from the current
  // state, which feed then changes.
  virtual size_t feed_bound(size_t n) const = 0;
  virtual size_t feed(const uint8_t* in, size_t n, uint8_t* out) = 0;
  virtual size_t finish_bound() const = 0;
  // Besides writing what is still pending, finish has to return the codec to its starting state,
  // since the harness runs the same object twice.
  virtual size_t finish(uint8_t* out) = 0;
};

struct Base64Encode : Codec {
  mime::Base64Encoder s{};
  size_t feed_bound(size_t n) const override { return mime::base64_encode_bound(n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::base64_encode(s, in, n, reinterpret_cast<char*>(out));
  }
  size_t finish_bound() const override { return mime::kBase64FinishBound; }
  size_t finish(uint8_t* out) override {
    return mime::base64_encode_finish(s, reinterpret_cast<char*>(out));
  }
};

struct Base64Decode : Codec {
  mime::Base64Decoder s{};
  size_t feed_bound(size_t n) const override { return mime::base64_decode_bound(n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::base64_decode(s, in, n, out);
  }
  size_t finish_bound() const override { return mime::kBase64DecodeFinishBound; }
  size_t finish(uint8_t* out) override { return mime::base64_decode_finish(s, out); }
};

struct QpEncode : Codec {
  mime::QpEncoder s{};
  explicit QpEncode(bool binary) { s.binary = binary; }
  size_t feed_bound(size_t n) const override { return mime::qp_encode_bound(n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::qp_encode(s, in, n, reinterpret_cast<char*>(out));
  }
  size_t finish_bound() const override { return mime::kQpFinishBound; }
  size_t finish(uint8_t* out) override {
    return mime::qp_encode_finish(s, reinterpret_cast<char*>(out));
  }
};

struct QpDecode : Codec {
  mime::QpDecoder s{{0}, -1};
  size_t feed_bound(size_t n) const override { return mime::qp_decode_bound(n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::qp_decode(s, in, n, out);
  }
  size_t finish_bound() const override { return mime::kQpDecodeFinishBound; }
  size_t finish(uint8_t* out) override { return mime::qp_decode_finish(s, out); }
};

struct Wrap : Codec {
  mime::Wrapper s{};
  // The width has to be in place before the first feed_bound call, because wrap_bound reads the
  // same state.
  explicit Wrap(size_t width) { s.width = width; }
  size_t feed_bound(size_t n) const override { return mime::wrap_bound(s, n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::wrap(s, in, n, reinterpret_cast<char*>(out));
  }
  size_t finish_bound() const override { return 0; }
  size_t finish(uint8_t*) override {
    // Without this reset the next run would start at the column where the last one ended and break
    // its lines in other places.
    s.column = 0;
    return 0;
  }
};

struct Stuff : Codec {
  // Starts at a line start, as the first byte of a message does; finish sets the same value again
  // for the next run.
  mime::Stuffer s{true};
  size_t feed_bound(size_t n) const override { return mime::stuff_bound(n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::stuff(s, in, n, reinterpret_cast<char*>(out));
  }
  size_t finish_bound() const override { return 0; }
  size_t finish(uint8_t*) override {
    s.at_line_start = true;
    return 0;
  }
};

struct Normalize : Codec {
  mime::Normalizer s{};
  explicit Normalize(const std::string& marker) {
    // The copy does no length check of its own: the caller caps the marker at kMaxMarker bytes.
    // The length is stored apart, so a marker may be empty or hold zero bytes.
    std::memcpy(s.marker, marker.data(), marker.size());
    s.marker_length = marker.size();
  }
  size_t feed_bound(size_t n) const override { return mime::normalize_bound(s, n); }
  size_t feed(const uint8_t* in, size_t n, uint8_t* out) override {
    return mime::normalize(s, in, n, reinterpret_cast<char*>(out));
  }
  size_t finish_bound() const override { return 0; }
  size_t finish(uint8_t*) override {
    // Forgets a carriage return that ended the input, so that it cannot affect how the next run
    // treats its first byte.
    s.after_cr = false;
    return 0;
  }
};

// Feeds one piece into an output area of exactly the announced bound, so that a write past it
// is a heap overflow the address sanitizer reports.
void feed_piece(Codec& codec, const uint8_t* in, size_t n, std::string& out) {
  // The bound may be zero, and data() may then be null; the codec must write nothing in that case.
  // An empty piece still goes through feed.
  std::vector<uint8_t> area(codec.feed_bound(n));
  const size_t length = codec.feed(in, n, area.data());
  // Checked before the append, which would otherwise read past the area when the reported length
  // is too large.
  check(length <= area.size(), "feed wrote more than its bound");
  out.append(reinterpret_cast<const char*>(area.data()), length);
}

void finish_into(Codec& codec, std::string& out) {
  std::vector<uint8_t> area(codec.finish_bound());
  const size_t length = codec.finish(area.data());
  check(length <= area.size(), "finish wrote more than its bound");
  out.append(reinterpret_cast<const char*>(area.data()), length);
}

// Leaves the codec finished, so the caller may pass the same object again and expect the same
// output.
std::string one_shot(Codec& codec, const std::string& input) {
  std::string out;
  feed_piece(codec, reinterpret_cast<const uint8_t*>(input.data()), input.size(), out);
  finish_into(codec, out);
  return out;
}

// Chunk sizes come from the input; most are small so that boundaries fall everywhere, and an
// empty chunk may come anywhere.
std::string chunked(Codec& codec, const std::string& input, FuzzedDataProvider& sizes) {
  std::string out;
  size_t at = 0;
  while (at < input.size()) {
    size_t n = sizes.ConsumeIntegralInRange<size_t>(0, 8);
    // Sizes 0 to 7 are used as drawn; 8 is the escape to a second draw that may reach the whole
    // input.
    if (n == 8) n = sizes.ConsumeIntegralInRange<size_t>(0, input.size());
    // An exhausted provider returns the low end of a range, here 0, and the loop would never
    // advance. While bytes remain, an empty piece is harmless because its draw used some of them
    // up.
    if (sizes.remaining_bytes() == 0) n = input.size();  // the chooser ran dry: the rest at once
    // Cuts the size to what is left: with 10 bytes of input and 7 already fed, a draw of 6 becomes
    // 3.
    n = std::min(n, input.size() - at);
    feed_piece(codec, reinterpret_cast<const uint8_t*>(input.data()) + at, n, out);
    at += n;
  }
  finish_into(codec, out);
  return out;
}

// Text mode takes "\r\n" and a bare "\n" for line ends, both written as "\r\n".
std::string canonical_line_ends(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Looks back in the source text, not in the output, so an existing pair is left as it is. For
    // example "a\nb\r\n" becomes "a\r\nb\r\n", "\n\n" becomes two pairs, and a lone "\r" stays
    // alone.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

void check_line_lengths(const std::string& text, size_t longest, const char* what) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    // The length leaves out the line end itself. The last line is measured up to the end of the
    // text, even when no line end follows it.
    const size_t length = (end == std::string::npos ? text.size() : end) - start;
    check(length <= longest, what);
    if (end == std::string::npos) return;
    // Steps over both bytes of the pair; a text that ends with one gives a last line of length 0,
    // which passes.
    start = end + 2;
  }
}

void check_round_trips(const std::string& input) {
  Base64Encode b64;
  const std::string encoded = one_shot(b64, input);
  // Four characters for each group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8,
  // and empty input gives 0. Line breaks in the output would fail this too.
  check(encoded.size() == (input.size() + 2) / 3 * 4, "base64 length");
  Base64Decode unb64;
  const std::string decoded = one_shot(unb64, encoded);
  if (decoded != input) fail("base64 round trip", input, decoded);

  // Binary mode has to give back the exact bytes, so the comparison is with the input itself.
  QpEncode qp_binary(true);
  const std::string qp = one_shot(qp_binary, input);
  check_line_lengths(qp, 76, "quoted-printable line longer than 76");
  QpDecode unqp;
  const std::string unqp_binary = one_shot(unqp, qp);
  if (unqp_binary != input) fail("quoted-printable (binary) round trip", input, unqp_binary);

  QpEncode qp_text(false);
  const std::string text = one_shot(qp_text, input);
  check_line_lengths(text, 76, "quoted-printable text line longer than 76");
  QpDecode untext;
  const std::string unqp_text = one_shot(untext, text);
  // Text mode may change bare line feeds, so the decoded text is compared with the input after the
  // same change: "a\n" must come back as "a\r\n".
  const std::string expected = canonical_line_ends(input);
  if (unqp_text != expected) fail("quoted-printable (text) round trip", expected, unqp_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  // Values 0 to 7 pick one codec for the chunking test; 8 falls to the default case, the round
  // trips.
  const int which = provider.ConsumeIntegralInRange(0, 8);
  // Width and marker are drawn whichever codec was picked, so the choice does not shift the
  // meaning of the later bytes. The width is never zero.
  const size_t width = provider.ConsumeIntegralInRange<size_t>(1, 80);
  const std::string marker = provider.ConsumeRandomLengthString(mime::kMaxMarker);
  // The string can end before the data does, at a backslash followed by another character, and so
  // leave bytes for the chunk sizes.
  const std::string input = provider.ConsumeRandomLengthString(size);
  // The rest of the input chooses the chunk sizes.
  auto run = [&](auto make) {
    // Two separate objects from the same maker, so the one-shot run and the chunked run share no
    // state.
    auto whole = make();
    auto pieces = make();
    const std::string expected = one_shot(whole, input);
    const std::string got = chunked(pieces, input, provider);
    if (got != expected) fail("chunked output differs from one-shot output", expected, got);
    // A finished codec starts afresh: a second run gives the same.
    const std::string again = one_shot(whole, input);
    // Reuses the object that was just finished; a finish that left any state affecting the output
    // would show up here.
    if (again != expected) fail("second run after finish differs", expected, again);
  };
  switch (which) {
    case 0:
      run([] { return Base64Encode(); });
      break;
    case 1:
      run([] { return Base64Decode(); });
      break;
    case 2:
      run([] { return QpEncode(false); });
      break;
    case 3:
      run([] { return QpEncode(true); });
      break;
    case 4:
      run([] { return QpDecode(); });
      break;
    case 5:
      // The maker runs twice inside run, and both objects must get the same width for their
      // outputs to be comparable.
      run([&] { return Wrap(width); });
      break;
    case 6:
      run([] { return Stuff(); });
      break;
    case 7:
      run([&] { return Normalize(marker); });
      break;
    default:
      // Works on whole inputs only, so the bytes left for chunk sizes go unused here.
      check_round_trips(input);
      break;
  }
  return 0;
}
