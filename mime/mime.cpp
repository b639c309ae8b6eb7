// mime: Base64, quoted-printable, line wrapping and dot-stuffing for Lua, as one-shot functions
// and as ltn12 filters. A filter is a C closure over a userdata that holds its codec state, so
// each filter streams on its own and chunk boundaries never change the result.
#include <cstring>
#include <type_traits>

#include "codec.hpp"
#include "lua_compat.hpp"

namespace {

// Outputs up to this size are built on the C stack; larger ones in a scratch userdata, which
// the collector takes back.
constexpr size_t kStackOutput = 1024;

// Pushes the string that `fill` writes into a buffer of `bound` bytes. fill(char*) returns the
// length written. The scratch userdata may raise a memory error; nothing here needs unwinding.
template <typename Fill>
void push_output(lua_State* L, size_t bound, Fill fill) {
  if (bound <= kStackOutput) {
    char small[kStackOutput];
    const size_t len = fill(small);
    lua_pushlstring(L, small, len);
    return;
  }
  char* scratch = static_cast<char*>(lua_newuserdata(L, bound));
  const size_t len = fill(scratch);
  lua_pushlstring(L, scratch, len);
  lua_remove(L, -2);
}

inline const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
inline uint8_t* bytes(char* s) { return reinterpret_cast<uint8_t*>(s); }

// ---- the codecs behind one interface: feed, finish, and their output bounds ----

struct Base64Encode {
  mime::Base64Encoder state{};
  size_t feed_bound(size_t n) const { return mime::base64_encode_bound(n); }
  size_t feed(const char* in, size_t n, char* out) {
    return mime::base64_encode(state, bytes(in), n, out);
  }
  size_t finish_bound() const { return mime::kBase64FinishBound; }
  size_t finish(char* out) { return mime::base64_encode_finish(state, out); }
};

struct Base64Decode {
  mime::Base64Decoder state{};
  size_t feed_bound(size_t n) const { return mime::base64_decode_bound(n); }
  size_t feed(const char* in, size_t n, char* out) {
    return mime::base64_decode(state, bytes(in), n, bytes(out));
  }
  size_t finish_bound() const { return mime::kBase64DecodeFinishBound; }
  size_t finish(char* out) { return mime::base64_decode_finish(state, bytes(out)); }
};

struct QpEncode {
  mime::QpEncoder state{};
  size_t feed_bound(size_t n) const { return mime::qp_encode_bound(n); }
  size_t feed(const char* in, size_t n, char* out) {
    return mime::qp_encode(state, bytes(in), n, out);
  }
  size_t finish_bound() const { return mime::kQpFinishBound; }
  size_t finish(char* out) { return mime::qp_encode_finish(state, out); }
};

struct QpDecode {
  mime::QpDecoder state{{0}, -1};
  size_t feed_bound(size_t n) const { return mime::qp_decode_bound(n); }
  size_t feed(const char* in, size_t n, char* out) {
    return mime::qp_decode(state, bytes(in), n, bytes(out));
  }
  size_t finish_bound() const { return mime::kQpDecodeFinishBound; }
  size_t finish(char* out) { return mime::qp_decode_finish(state, bytes(out)); }
};

struct Wrap {
  mime::Wrapper state{76, 0};
  size_t feed_bound(size_t n) const { return mime::wrap_bound(state, n); }
  size_t feed(const char* in, size_t n, char* out) { return mime::wrap(state, bytes(in), n, out); }
  size_t finish_bound() const { return 0; }
  size_t finish(char*) {
    state.column = 0;
    return 0;
  }
};

struct Stuff {
  mime::Stuffer state{true};
  size_t feed_bound(size_t n) const { return mime::stuff_bound(n); }
  size_t feed(const char* in, size_t n, char* out) { return mime::stuff(state, bytes(in), n, out); }
  size_t finish_bound() const { return 0; }
  size_t finish(char*) {
    state = mime::Stuffer{true};
    return 0;
  }
};

struct Normalize {
  mime::Normalizer state{{'\r', '\n'}, 2, false};
  size_t feed_bound(size_t n) const { return mime::normalize_bound(state, n); }
  size_t feed(const char* in, size_t n, char* out) {
    return mime::normalize(state, bytes(in), n, out);
  }
  size_t finish_bound() const { return 0; }
  size_t finish(char*) {
    state.after_cr = false;
    return 0;
  }
};

// The codecs are kept in userdata, which never runs destructors.
static_assert(std::is_trivially_destructible_v<Base64Encode> &&
              std::is_trivially_destructible_v<QpEncode> &&
              std::is_trivially_destructible_v<Stuff>);

// Runs a whole string through a fresh codec and pushes the result.
template <typename Codec>
void push_whole(lua_State* L, Codec& codec, const char* in, size_t n) {
  push_output(L, codec.feed_bound(n) + codec.finish_bound(), [&](char* out) {
    const size_t len = codec.feed(in, n, out);
    return len + codec.finish(out + len);
  });
}

// Filters keep their scratch buffer (upvalue 2) from call to call up to this size, so a stream
// of ordinary chunks does not allocate and fault in a fresh buffer for every chunk.
constexpr size_t kKeptScratch = size_t(1) << 20;

// Pushes what `fill` writes, using the filter's kept scratch buffer when it is large enough.
template <typename Fill>
void push_filter_output(lua_State* L, size_t bound, Fill fill) {
  if (bound <= kStackOutput || bound > kKeptScratch) return push_output(L, bound, fill);
  const int kept = lua_upvalueindex(2);
  char* scratch = static_cast<char*>(lua_touserdata(L, kept));
  if (scratch == nullptr || lua_objlen(L, kept) < bound) {
    scratch = static_cast<char*>(lua_newuserdata(L, bound));
    lua_replace(L, kept);
  }
  lua_pushlstring(L, scratch, fill(scratch));
}

// filter(chunk): the output for the chunk; filter(nil): what the codec still held, after
// which the filter starts afresh.
template <typename Codec>
int filter_call(lua_State* L) {
  Codec* codec = static_cast<Codec*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (lua_isnoneornil(L, 1)) {
    push_output(L, codec->finish_bound(), [&](char* out) { return codec->finish(out); });
    return 1;
  }
  size_t n = 0;
  const char* in = luaL_checklstring(L, 1, &n);
  push_filter_output(L, codec->feed_bound(n), [&](char* out) { return codec->feed(in, n, out); });
  return 1;
}

// Pushes a new filter over a codec copied from `initial`; its scratch buffer starts absent.
template <typename Codec>
int push_filter(lua_State* L, const Codec& initial) {
  void* memory = lua_newuserdata(L, sizeof(Codec));
  std::memcpy(memory, &initial, sizeof(Codec));
  lua_pushnil(L);
  lua_pushcclosure(L, filter_call<Codec>, 2);
  return 1;
}

bool binary_mode(lua_State* L, int arg) {
  static const char* const kModes[] = {"text", "binary", nullptr};
  return luaL_checkoption(L, arg, "text", kModes) == 1;
}

// ---- module functions ----

int mime_b64(lua_State* L) {
  size_t n = 0;
  const char* in = luaL_checklstring(L, 1, &n);
  Base64Encode codec;
  push_whole(L, codec, in, n);
  return 1;  // exactly one result: callers pass every result on
}

int mime_unb64(lua_State* L) {
  size_t n = 0;
  const char* in = luaL_checklstring(L, 1, &n);
  Base64Decode codec;
  push_whole(L, codec, in, n);
  return 1;
}

int mime_qp(lua_State* L) {
  size_t n = 0;
  const char* in = luaL_checklstring(L, 1, &n);
  QpEncode codec;
  codec.state.binary = binary_mode(L, 2);
  push_whole(L, codec, in, n);
  return 1;
}

int mime_unqp(lua_State* L) {
  size_t n = 0;
  const char* in = luaL_checklstring(L, 1, &n);
  QpDecode codec;
  push_whole(L, codec, in, n);
  return 1;
}

const char* const kKinds[] = {"base64", "quoted-printable", nullptr};

int mime_encode(lua_State* L) {
  if (luaL_checkoption(L, 1, nullptr, kKinds) == 0) return push_filter(L, Base64Encode{});
  QpEncode codec;
  codec.state.binary = binary_mode(L, 2);
  return push_filter(L, codec);
}

int mime_decode(lua_State* L) {
  if (luaL_checkoption(L, 1, nullptr, kKinds) == 0) return push_filter(L, Base64Decode{});
  return push_filter(L, QpDecode{});
}

// wrap([width]) or wrap("base64" [, width]).
int mime_wrap(lua_State* L) {
  int arg = 1;
  if (lua_type(L, 1) == LUA_TSTRING) {
    static const char* const kWrappable[] = {"base64", nullptr};
    luaL_checkoption(L, 1, nullptr, kWrappable);
    arg = 2;
  }
  const auto width = static_cast<lua_Integer>(luaL_optnumber(L, arg, 76));
  luaL_argcheck(L, width > 0, arg, "width must be positive");
  Wrap codec;
  codec.state.width = static_cast<size_t>(width);
  return push_filter(L, codec);
}

int mime_stuff(lua_State* L) { return push_filter(L, Stuff{}); }

// normalize([marker]): a filter turning every line end into marker (default "\r\n").
int mime_normalize(lua_State* L) {
  size_t length = 0;
  const char* marker = luaL_optlstring(L, 1, "\r\n", &length);
  luaL_argcheck(L, length <= mime::kMaxMarker, 1, "marker longer than 16 bytes");
  Normalize codec;
  std::memcpy(codec.state.marker, marker, length);
  codec.state.marker_length = length;
  return push_filter(L, codec);
}

const luaL_Reg kFunctions[] = {
    {"b64", mime_b64},   {"unb64", mime_unb64},   {"qp", mime_qp},
    {"unqp", mime_unqp}, {"encode", mime_encode}, {"decode", mime_decode},
    {"wrap", mime_wrap}, {"stuff", mime_stuff},   {"normalize", mime_normalize},
    {nullptr, nullptr},
};

}  // namespace

extern "C" LUA_MODULE_EXPORT int luaopen_mime(lua_State* L) {
  lua_newtable(L);
  compat_setfuncs(L, kFunctions);
  lua_pushliteral(L, NETWIRE_VERSION);  // versioned with the library it ships in
  lua_setfield(L, -2, "_VERSION");
  return 1;
}
