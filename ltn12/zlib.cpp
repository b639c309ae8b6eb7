// ltn12.zlib.core: zlib streams, compressing or decompressing, for the filters and sinks of
// ltn12.zlib. A stream takes input with write, gives output with read in pieces of at most the
// size asked, and is told the end of its input with finish; so the caller decides how much
// output exists at once, however much the data expands (a decompression bomb included).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lua_compat.hpp"

namespace {

constexpr const char* kStreamType = "ltn12.zlib stream";

// The formats: the gzip wrapper, the zlib wrapper, raw deflate data, and (decompressing
// only) "deflate", the zlib wrapper or raw data as the first two bytes tell, which is what
// HTTP's "deflate" coding is found as.
enum class Format { kGzip, kZlib, kRaw, kDeflate };

struct Stream {
  z_stream z;
  bool compress;
  bool ready;      // the zlib state is initialised (decompressing "deflate": once decided)
  bool finishing;  // no more input will come
  bool ended;      // the compressed stream reached its end
  bool closed;
  Format format;
  int level;
  const char* failure;  // the message once it failed, returned again by every read
  const char* detail;   // zlib's word on corrupt data, when it gave one
  unsigned char* input;  // pending input: z.next_in points into it
  size_t input_capacity;
  unsigned char* output;
  size_t output_capacity;
};

Stream* check_stream(lua_State* L) {
  return static_cast<Stream*>(luaL_checkudata(L, 1, kStreamType));
}

int window_bits(Format format) {
  switch (format) {
    case Format::kGzip:
      return 15 + 16;
    case Format::kZlib:
      return 15;
    default:
      return -15;
  }
}

void release(Stream* s) {
  if (s->ready) {
    if (s->compress) {
      deflateEnd(&s->z);
    } else {
      inflateEnd(&s->z);
    }
    s->ready = false;
  }
  std::free(s->input);
  std::free(s->output);
  s->input = s->output = nullptr;
  s->input_capacity = s->output_capacity = 0;
  s->z.next_in = nullptr;
  s->z.avail_in = 0;
  s->closed = true;
}

// True for the two bytes of a zlib header: deflate with a window of at most 32 KiB and a
// check value that makes them a multiple of 31.
bool is_zlib_header(unsigned char b0, unsigned char b1) {
  return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

// Initialises the zlib state once it can be: a "deflate" stream waits for two bytes of input
// (or the end). Returns false when it cannot be yet, or sets failure.
bool start(Stream* s) {
  if (s->ready) return true;
  int rc;
  if (s->compress) {
    rc = deflateInit2(&s->z, s->level, Z_DEFLATED, window_bits(s->format), 8,
                      Z_DEFAULT_STRATEGY);
  } else {
    Format format = s->format;
    if (format == Format::kDeflate) {
      if (s->z.avail_in < 2 && !s->finishing) return false;
      format = s->z.avail_in >= 2 && is_zlib_header(s->z.next_in[0], s->z.next_in[1])
                   ? Format::kZlib
                   : Format::kRaw;
    }
    rc = inflateInit2(&s->z, window_bits(format));
    if (format == Format::kZlib || format == Format::kRaw) s->format = format;
  }
  if (rc != Z_OK) {
    s->failure = rc == Z_MEM_ERROR ? "not enough memory" : "zlib could not start";
    return false;
  }
  s->ready = true;
  return true;
}

// stream:write(data): more input. What is still pending is kept in front of it.
int stream_write(lua_State* L) {
  Stream* s = check_stream(L);
  size_t length = 0;
  const char* data = luaL_checklstring(L, 2, &length);
  if (s->closed) raise_message(L, "stream closed");
  if (s->finishing) raise_message(L, "write after finish");
  if (length == 0) return 0;
  const size_t pending = s->z.avail_in;
  if (pending > 0 && s->z.next_in != s->input) std::memmove(s->input, s->z.next_in, pending);
  if (pending + length > UINT32_MAX) raise_message(L, "input too large");
  if (pending + length > s->input_capacity) {
    void* grown = std::realloc(s->input, pending + length);
    if (!grown) raise_message(L, "not enough memory");
    s->input = static_cast<unsigned char*>(grown);
    s->input_capacity = pending + length;
  }
  std::memcpy(s->input + pending, data, length);
  s->z.next_in = s->input;
  s->z.avail_in = static_cast<uInt>(pending + length);
  return 0;
}

// stream:finish(): the input has ended.
int stream_finish(lua_State* L) {
  Stream* s = check_stream(L);
  s->finishing = true;
  return 0;
}

// After the end of a compressed stream: another gzip member goes on; anything else is data
// that does not belong to it. Returns false when the stream cannot go on.
bool next_member(Stream* s) {
  if (s->z.avail_in == 0) return false;
  if (s->format == Format::kGzip && s->z.next_in[0] == 0x1f && inflateReset(&s->z) == Z_OK) {
    s->ended = false;
    return true;
  }
  s->failure = "corrupt compressed data: bytes after the end of the compressed stream";
  return false;
}

// One round of zlib into the output buffer until it is full or nothing more can be done now.
// Returns the bytes produced; failure is set on an error.
size_t run(Stream* s, size_t limit) {
  s->z.next_out = s->output;
  s->z.avail_out = static_cast<uInt>(limit);
  while (s->z.avail_out > 0 && !s->failure) {
    if (s->ended) {
      if (s->compress || !next_member(s)) break;
    }
    if (!start(s)) break;
    if (s->z.avail_in == 0 && !s->finishing) break;
    const int rc = s->compress ? deflate(&s->z, s->finishing ? Z_FINISH : Z_NO_FLUSH)
                               : inflate(&s->z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s->ended = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress: more input is needed, or there is none to come.
      if (!s->compress && s->finishing && s->z.avail_in == 0) {
        s->failure = "truncated compressed data";
      }
      break;
    } else if (rc == Z_NEED_DICT) {
      s->failure = "corrupt compressed data: a preset dictionary is needed";
    } else if (rc == Z_MEM_ERROR) {
      s->failure = "not enough memory";
    } else if (rc != Z_OK) {
      // zlib's messages are static strings ("incorrect header check", ...).
      s->failure = "corrupt compressed data";
      s->detail = s->z.msg;
    }
  }
  return limit - s->z.avail_out;
}

// stream:read(limit): at most limit bytes of output: a string; "" when more input is needed;
// nil once all output was given after finish; nil and a message when the data is corrupt or
// truncated.
int stream_read(lua_State* L) {
  Stream* s = check_stream(L);
  const lua_Integer asked = luaL_checkinteger(L, 2);
  luaL_argcheck(L, asked > 0 && asked <= (1 << 30), 2, "size out of range");
  const size_t limit = static_cast<size_t>(asked);
  if (s->closed) raise_message(L, "stream closed");
  if (!s->failure && limit > s->output_capacity) {
    void* grown = std::realloc(s->output, limit);
    if (!grown) raise_message(L, "not enough memory");
    s->output = static_cast<unsigned char*>(grown);
    s->output_capacity = limit;
  }
  const size_t produced = s->failure ? 0 : run(s, limit);
  if (produced > 0) {
    // Output made before a failure is given first; the failure comes at the next read.
    lua_pushlstring(L, reinterpret_cast<const char*>(s->output), produced);
    return 1;
  }
  if (s->failure) {
    lua_pushnil(L);
    if (s->detail) {
      lua_pushfstring(L, "%s: %s", s->failure, s->detail);
    } else {
      lua_pushstring(L, s->failure);
    }
    return 2;
  }
  if (s->finishing && (s->ended || (!s->compress && !s->ready && s->z.avail_in == 0))) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushliteral(L, "");
  return 1;
}

int stream_close(lua_State* L) {
  release(check_stream(L));
  return 0;
}

// zlib.core.stream(direction, format [, level]): direction "compress" or "decompress"; format
// "gzip", "zlib", "raw" or (decompressing) "deflate"; level 0-9 or -1 (zlib's default).
int new_stream(lua_State* L) {
  static const char* const directions[] = {"compress", "decompress", nullptr};
  static const char* const formats[] = {"gzip", "zlib", "raw", "deflate", nullptr};
  const bool compress = luaL_checkoption(L, 1, nullptr, directions) == 0;
  const Format format = static_cast<Format>(luaL_checkoption(L, 2, "gzip", formats));
  const lua_Integer level = luaL_optinteger(L, 3, Z_DEFAULT_COMPRESSION);
  luaL_argcheck(L, level >= -1 && level <= 9, 3, "level must be -1 to 9");
  if (compress && format == Format::kDeflate) {
    raise_arg_error(L, 2, "compressing takes gzip, zlib or raw");
  }
  Stream* s = static_cast<Stream*>(lua_newuserdata(L, sizeof(Stream)));
  std::memset(s, 0, sizeof(Stream));
  s->compress = compress;
  s->format = format;
  s->level = static_cast<int>(level);
  luaL_getmetatable(L, kStreamType);
  lua_setmetatable(L, -2);
  return 1;
}

int stream_gc(lua_State* L) {
  Stream* s = static_cast<Stream*>(lua_touserdata(L, 1));
  if (s) release(s);
  return 0;
}

const luaL_Reg kMethods[] = {
    {"write", stream_write}, {"finish", stream_finish}, {"read", stream_read},
    {"close", stream_close}, {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"stream", new_stream},
    {nullptr, nullptr},
};

}  // namespace

extern "C" LUA_MODULE_EXPORT int luaopen_ltn12_zlib_core(lua_State* L) {
  if (luaL_newmetatable(L, kStreamType)) {
    lua_newtable(L);
    compat_setfuncs(L, kMethods);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, stream_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  lua_newtable(L);
  compat_setfuncs(L, kFunctions);
  lua_pushstring(L, zlibVersion());
  lua_setfield(L, -2, "ZLIB_VERSION");
  return 1;
}
