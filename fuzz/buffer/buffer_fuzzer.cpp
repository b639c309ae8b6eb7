// The stream buffer against a fake driver that delivers one byte stream in random segments,
// with time-outs between them, and then closes or fails for good. Every receive pattern must
// return what a plain model computes from the stream alone, whatever the segmentation: twice
// with different segmentations and no time-outs (with a small line limit), and once with
// time-outs that the caller resumes from the partial result, as the pattern's prefix allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <random>
#include <string>
#include <vector>

#include "buffer.hpp"

namespace {

constexpr int kResetStatus = 104;         // a platform error code; its text is the driver's own
constexpr size_t kLargestStream = 20000;  // past two windows: refills and direct reads

enum class Kind { Line, All, Count };

struct Op {
  Kind kind;
  size_t count;  // for Count: the total asked for, prefix included
  std::string prefix;
};

// What one receive returns: the result (or the partial result) and the message, "" on success.
struct Outcome {
  std::string data;
  std::string message;
  bool operator==(const Outcome& other) const {
    return data == other.data && message == other.message;
  }
};

const char* status_text(int status) {
  switch (status) {
    case kIoTimeout:
      return "timeout";
    case kIoClosed:
      return "closed";
    case kResetStatus:
      return "reset";
    default:
      return "unexpected status";
  }
}

// ---- the model: the patterns over the bytes not yet taken ----

std::string without_cr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

Outcome model_receive(const Op& op, std::string& rest, int end_status, size_t line_limit) {
  const std::string end_text = status_text(end_status);
  switch (op.kind) {
    case Kind::Count: {
      const size_t wanted = op.count > op.prefix.size() ? op.count - op.prefix.size() : 0;
      if (wanted == 0) return {op.prefix, rest.empty() ? end_text : ""};
      if (rest.size() >= wanted) {
        Outcome out{op.prefix + rest.substr(0, wanted), ""};
        rest.erase(0, wanted);
        return out;
      }
      Outcome out{op.prefix + rest, end_text};
      rest.clear();
      return out;
    }
    case Kind::All: {
      Outcome out{op.prefix + rest, ""};
      if (rest.empty() || end_status != kIoClosed) out.message = end_text;
      rest.clear();
      return out;
    }
    case Kind::Line: {
      const size_t lf = rest.find('\n');
      if (lf != std::string::npos && lf <= line_limit) {
        Outcome out{op.prefix + without_cr(rest.substr(0, lf)), ""};
        rest.erase(0, lf + 1);
        return out;
      }
      if (rest.size() > line_limit) {
        Outcome out{op.prefix + without_cr(rest.substr(0, line_limit)), "line too long"};
        rest.erase(0, line_limit);
        return out;
      }
      Outcome out{op.prefix + without_cr(rest), end_text};
      rest.clear();
      return out;
    }
  }
  return {};
}

// ---- the fake socket ----

struct FakeSocket {
  const std::string* stream;
  size_t at;
  int end_status;
  bool timeouts;
  bool timed_out;  // the last call timed out: the next one delivers, so every retry progresses
  std::minstd_rand random;

  size_t segment() {
    switch (random() % 3) {
      case 0:
        return 1 + random() % 4;
      case 1:
        return 1 + random() % 64;
      default:
        return 1 + random() % 9000;
    }
  }
};

int fake_receive(void* context, char* into, size_t capacity, size_t* received, TimeoutState*) {
  auto* socket = static_cast<FakeSocket*>(context);
  *received = 0;
  if (socket->timeouts && !socket->timed_out && socket->random() % 3 == 0) {
    socket->timed_out = true;
    return kIoTimeout;
  }
  socket->timed_out = false;
  const std::string& stream = *socket->stream;
  if (socket->at == stream.size()) return socket->end_status;
  const size_t n = std::min({capacity, socket->segment(), stream.size() - socket->at});
  stream.copy(into, n, socket->at);
  socket->at += n;
  *received = n;
  return kIoDone;
}

int fake_send(void*, const char*, size_t count, size_t* sent, TimeoutState*) {
  *sent = count;
  return kIoDone;
}

const char* fake_message(void*, int code) { return status_text(code); }

int receive_method(lua_State* L) {
  return stream_receive(L, static_cast<StreamBuffer*>(lua_touserdata(L, lua_upvalueindex(1))));
}

lua_State* state() {
  static lua_State* L = [] {
    lua_State* created = luaL_newstate();
    luaL_openlibs(created);
    return created;
  }();
  return L;
}

Outcome call_receive(StreamBuffer* buffer, const Op& op, const std::string& prefix) {
  lua_State* L = state();
  lua_pushlightuserdata(L, buffer);
  lua_pushcclosure(L, receive_method, 1);
  lua_pushnil(L);  // the object, already checked by the real method table
  switch (op.kind) {
    case Kind::Line:
      lua_pushliteral(L, "*l");
      break;
    case Kind::All:
      lua_pushliteral(L, "*a");
      break;
    case Kind::Count:
      lua_pushnumber(L, static_cast<lua_Number>(op.count));
      break;
  }
  lua_pushlstring(L, prefix.data(), prefix.size());
  if (lua_pcall(L, 3, 3, 0) != 0) {
    std::fprintf(stderr, "receive raised: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  Outcome out;
  size_t length = 0;
  if (lua_isstring(L, -3)) {
    const char* data = lua_tolstring(L, -3, &length);
    out.data.assign(data, length);
  } else {
    const char* message = lua_tostring(L, -2);
    const char* partial = lua_tolstring(L, -1, &length);
    if (message == nullptr || partial == nullptr) {
      std::fprintf(stderr, "receive failed without a message and a partial result\n");
      std::abort();
    }
    out.message = message;
    out.data.assign(partial, length);
  }
  lua_pop(L, 3);
  return out;
}

[[noreturn]] void mismatch(size_t index, const Op& op, const Outcome& want, const Outcome& got) {
  std::fprintf(stderr,
               "receive %zu (kind %d, count %zu, prefix of %zu) differs from the model:\n"
               " want %zu bytes, message '%s'\n got %zu bytes, message '%s'\n",
               index, static_cast<int>(op.kind), op.count, op.prefix.size(), want.data.size(),
               want.message.c_str(), got.data.size(), got.message.c_str());
  std::abort();
}

void run(const std::string& stream, int end_status, const std::vector<Op>& ops, size_t line_limit,
         bool timeouts, uint32_t seed) {
  FakeSocket socket{&stream, 0, end_status, timeouts, false, std::minstd_rand(seed)};
  IoDriver driver{&socket, fake_send, fake_receive, fake_message};
  TimeoutState limits{};
  limits_init(&limits, -1, -1);
  StreamBuffer buffer;
  stream_init(&buffer, &driver, &limits);
  buffer.line_limit = line_limit;
  std::string rest = stream;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const Outcome want = model_receive(op, rest, end_status, line_limit);
    Outcome got = call_receive(&buffer, op, op.prefix);
    // A caller resumes after a time-out with what it got so far as the prefix.
    while (got.message == "timeout") got = call_receive(&buffer, op, got.data);
    // Resumed, "*a" counts only what its last call took: a stream that ended right after a
    // time-out fails with "closed" although the earlier calls took bytes.
    if (timeouts && op.kind == Kind::All && got.message == "closed" && want.message.empty() &&
        got.data == want.data) {
      got.message.clear();
    }
    if (!(got == want)) mismatch(i, op, want, got);
  }
  if (buffer.bytes_received != stream.size() - rest.size()) {
    std::fprintf(stderr, "bytes received %u, taken %zu\n", buffer.bytes_received,
                 stream.size() - rest.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const int end_status = provider.ConsumeBool() ? kIoClosed : kResetStatus;
  const size_t line_limit = provider.ConsumeIntegralInRange<size_t>(0, 64);
  const int repeat_shift = provider.ConsumeIntegralInRange(0, 12);
  const uint32_t seeds[3] = {provider.ConsumeIntegral<uint32_t>(),
                             provider.ConsumeIntegral<uint32_t>(),
                             provider.ConsumeIntegral<uint32_t>()};
  std::vector<Op> ops(provider.ConsumeIntegralInRange<size_t>(1, 24));
  for (Op& op : ops) {
    op.kind = static_cast<Kind>(provider.ConsumeIntegralInRange(0, 2));
    op.count = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<size_t>(0, 12)
                                      : provider.ConsumeIntegralInRange<size_t>(0, 20000);
    op.prefix = std::string(provider.ConsumeIntegralInRange<size_t>(0, 3), '>');
  }
  // The stream: the remaining bytes, repeated up to 2^12 times (to at most kLargestStream), so that
  // reads that bypass the window and lines that span many refills come up from short inputs too.
  const std::string unit = provider.ConsumeRemainingBytesAsString();
  std::string stream;
  for (int i = 0; i < (1 << repeat_shift) && stream.size() + unit.size() <= kLargestStream; ++i) {
    stream += unit;
  }
  run(stream, end_status, ops, line_limit, false, seeds[0]);
  run(stream, end_status, ops, line_limit, false, seeds[1]);
  run(stream, end_status, ops, kStreamLineLimit, true, seeds[2]);
  // Whatever the input allocated through Lua goes now: libFuzzer looks for leaks after every
  // input whose allocations and frees do not balance, and that scan costs far more than this.
  lua_gc(state(), LUA_GCCOLLECT, 0);
  return 0;
}
