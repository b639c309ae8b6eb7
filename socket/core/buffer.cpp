// The stream buffer: a fixed receive window between a stream socket's Lua methods and its
// IoDriver, the receive patterns built on it, ranged sends and transfer statistics.
//
// Results are collected in a ResultBuilder rather than a luaL_Buffer: the interpreter's builder
// appends byte by byte and keeps its pieces as interned strings, which is what makes line and
// bulk reads slow. Ours refers to bytes in place when a result is a single run (a line that lies
// whole in the window, the prefix alone) and otherwise copies runs into a local area or a heap
// block owned by a userdata, so that an error raised mid-way (longjmp) cannot leak it.
#include "buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "memory.hpp"
#include "steps.hpp"

void stream_init(StreamBuffer* buffer, IoDriver* driver, TimeoutState* limits) {
  buffer->created_at = clock_now();
  buffer->bytes_sent = 0;
  buffer->bytes_received = 0;
  buffer->driver = driver;
  buffer->limits = limits;
  buffer->head = 0;
  buffer->tail = 0;
  buffer->line_limit = kStreamLineLimit;
}

bool stream_empty(const StreamBuffer* buffer) { return buffer->head >= buffer->tail; }

int stream_peek(StreamBuffer* buffer, const char** data, size_t* count) {
  int result = kIoDone;
  if (stream_empty(buffer)) {
    size_t got = 0;
    IoDriver* driver = buffer->driver;
    result =
        driver->receive_fn(driver->context, buffer->storage, kStreamWindow, &got, buffer->limits);
    buffer->head = 0;
    buffer->tail =
        result == kIoDone ? static_cast<uint32_t>(std::min<size_t>(got, kStreamWindow)) : 0;
  }
  *data = buffer->storage + buffer->head;
  *count = buffer->tail - buffer->head;
  return result;
}

void stream_consume(StreamBuffer* buffer, size_t count) {
  buffer->bytes_received += static_cast<uint32_t>(count);
  buffer->head += static_cast<uint32_t>(count);
  if (buffer->head >= buffer->tail) buffer->head = buffer->tail = 0;
}

bool stream_window_line(StreamBuffer* buffer, const char** line, size_t* length) {
  const char* data = buffer->storage + buffer->head;
  const size_t count = buffer->tail - buffer->head;
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', count));
  if (!lf) return false;
  const auto run = static_cast<size_t>(lf - data);
  if (run > buffer->line_limit) return false;
  const char* cr = static_cast<const char*>(std::memchr(data, '\r', run));
  if (cr && cr != lf - 1) return false;
  *line = data;
  *length = cr ? run - 1 : run;
  stream_consume(buffer, run + 1);
  return true;
}

int stream_send_range(StreamBuffer* buffer, const char* data, size_t count, size_t* sent) {
  IoDriver* driver = buffer->driver;
  size_t total = 0;
  int result = kIoDone;
  while (total < count && result == kIoDone) {
    const size_t step = std::min<size_t>(count - total, kStreamWindow);
    size_t done = 0;
    result = driver->send_fn(driver->context, data + total, step, &done, buffer->limits);
    total += done;
  }
  *sent = total;
  buffer->bytes_sent += static_cast<uint32_t>(total);
  return result;
}

namespace {

constexpr size_t kLocalResult = 2048;
// The least room offered to a receive that bypasses the window; later offers grow with the
// result, so a large read needs few calls and few reallocations.
constexpr size_t kDirectStep = 65536;
// Counts and indices are taken as integers up to 2^53 (exact in a double) either way.
constexpr double kLargestIndex = 9007199254740992.0;
const char kScratchClass[] = "netwire.scratch";
// The module table, kept in the registry under this key's address for stream_line_limit.
const char kModuleKey = 0;
// Ends a receive("*l") whose line runs past the line limit; never a driver status.
constexpr int kLineTooLong = -100;

struct ScratchBlock {
  char* data;
};

int scratch_gc(lua_State* L) {
  auto* block = static_cast<ScratchBlock*>(lua_touserdata(L, 1));
  std::free(block->data);
  block->data = nullptr;
  return 0;
}

// A receive's result. While `view` is set the result is the `length` bytes it points at, not
// yet copied: bytes that stay valid until the result is pushed (the prefix argument, or the
// last run taken from the window, which nothing refills before the push).
struct ResultBuilder {
  lua_State* L;
  const char* view;
  char* data;  // `local` or the scratch block
  size_t length;
  size_t capacity;
  size_t limit;  // the longest the result can become; the block never grows past it
  ScratchBlock* scratch;
  char local[kLocalResult];
};

void builder_init(ResultBuilder* out, lua_State* L, size_t limit) {
  out->L = L;
  out->view = nullptr;
  out->data = out->local;
  out->length = 0;
  out->capacity = kLocalResult;
  out->limit = limit;
  out->scratch = nullptr;
}

[[noreturn]] void raise_out_of_memory(lua_State* L) {
  lua_pushliteral(L, "not enough memory");
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Where in its page a large result starts. The interpreter copies the finished result into a
// fresh string, which starts a few dozen bytes into its page; a source just before that in page
// terms makes the copy's loads alias its stores (4K aliasing) and costs half the copy's speed,
// so large results start half a page away from it.
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kLargeResultPageOffset = kPage / 2;
constexpr size_t kLargeResult = size_t(1) << 20;

size_t page_shift_for(const char* block, size_t capacity) {
  if (capacity < kLargeResult) return 0;
  return (kLargeResultPageOffset - reinterpret_cast<uintptr_t>(block) % kPage) % kPage;
}

void builder_grow(ResultBuilder* out, size_t needed) {
  if (needed <= out->capacity) return;
  size_t target = std::max(needed, out->capacity * 2);
  if (target > out->limit) target = std::max(needed, out->limit);
  if (!out->scratch) {
    out->scratch = static_cast<ScratchBlock*>(lua_newuserdata(out->L, sizeof(ScratchBlock)));
    out->scratch->data = nullptr;
    if (luaL_newmetatable(out->L, kScratchClass)) {
      lua_pushcfunction(out->L, scratch_gc);
      lua_setfield(out->L, -2, "__gc");
    }
    lua_setmetatable(out->L, -2);
  }
  const bool local = out->data == out->local;
  const size_t old_shift = local ? 0 : static_cast<size_t>(out->data - out->scratch->data);
  const size_t spare = target >= kLargeResult ? kPage : 0;
  char* grown = static_cast<char*>(std::realloc(out->scratch->data, target + spare));
  if (!grown) raise_out_of_memory(out->L);
  out->scratch->data = grown;
  const size_t shift = page_shift_for(grown, target);
  if (local) {
    std::memcpy(grown + shift, out->local, out->length);
  } else if (shift != old_shift) {
    std::memmove(grown + shift, grown + old_shift, out->length);
  }
  out->data = grown + shift;
  out->capacity = target;
}

// Copies a referred run into the builder's own storage, before more bytes are added to it.
void builder_own(ResultBuilder* out) {
  if (!out->view) return;
  const char* view = out->view;
  const size_t length = out->length;
  out->view = nullptr;
  out->length = 0;
  builder_grow(out, length);
  std::memcpy(out->data, view, length);
  out->length = length;
}

// Room for at least `room` more bytes at the end of the result.
char* builder_room(ResultBuilder* out, size_t room) {
  builder_own(out);
  builder_grow(out, out->length + room);
  return out->data + out->length;
}

void builder_copy(ResultBuilder* out, const char* data, size_t count) {
  if (count == 0) return;
  std::memcpy(builder_room(out, count), data, count);
  out->length += count;
}

// Adds bytes that stay valid until the push; an empty result just points at them.
void builder_refer(ResultBuilder* out, const char* data, size_t count) {
  if (count == 0) return;
  if (out->length == 0) {
    out->view = data;
    out->length = count;
    return;
  }
  builder_copy(out, data, count);
}

// The interpreter's allocator, wrapped while a large result is copied into its string: the
// string's block is made present in one request before the copy touches it page by page.
struct PrefaultingAllocator {
  lua_Alloc inner;
  void* inner_data;
  size_t threshold;
};

void* prefaulting_alloc(void* context, void* block, size_t old_size, size_t new_size) {
  const auto* allocator = static_cast<const PrefaultingAllocator*>(context);
  void* result = allocator->inner(allocator->inner_data, block, old_size, new_size);
  if (result && new_size >= allocator->threshold && new_size > old_size) {
    prefault_range(result, new_size);
  }
  return result;
}

struct LargePush {
  const char* data;
  size_t length;
};

// Run protected: the string is left in the registry under the job's address.
int push_large_protected(lua_State* L) {
  const auto* job = static_cast<const LargePush*>(lua_touserdata(L, 1));
  lua_pushvalue(L, 1);
  lua_pushlstring(L, job->data, job->length);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes a large result with the allocator wrapped. The copy runs protected so that the
// allocator is restored whatever happens; a failure is raised again afterwards.
void push_large(lua_State* L, const char* data, size_t length) {
  void* inner_data = nullptr;
  const lua_Alloc inner = lua_getallocf(L, &inner_data);
  PrefaultingAllocator wrapped{inner, inner_data, length};
  LargePush job{data, length};
  lua_setallocf(L, prefaulting_alloc, &wrapped);
  const int status = compat_cpcall(L, push_large_protected, &job);
  lua_setallocf(L, inner, inner_data);
  if (status != 0) lua_error(L);
  lua_pushlightuserdata(L, &job);
  lua_pushvalue(L, -1);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_insert(L, -2);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void builder_push(ResultBuilder* out) {
  if (out->view) {
    lua_pushlstring(out->L, out->view, out->length);
    return;
  }
  if (out->length >= kLargeResult) {
    push_large(out->L, out->data, out->length);
  } else {
    lua_pushlstring(out->L, out->data, out->length);
  }
  if (out->scratch) {
    // The copy is made; give the block back now rather than when the collector runs.
    std::free(out->scratch->data);
    out->scratch->data = nullptr;
  }
}

// Receives straight into the result, bypassing the window: for reads of a window or more the
// window would only add a copy, and nothing is read beyond `room`, so what is not asked for
// stays with the socket.
int receive_direct(StreamBuffer* buffer, ResultBuilder* out, size_t room, size_t* got) {
  char* into = builder_room(out, room);
  *got = 0;
  IoDriver* driver = buffer->driver;
  const int result = driver->receive_fn(driver->context, into, room, got, buffer->limits);
  *got = std::min(*got, room);
  out->length += *got;
  buffer->bytes_received += static_cast<uint32_t>(*got);
  return result;
}

size_t direct_room(const ResultBuilder* out) { return std::max(kDirectStep, out->length); }

int take_count(StreamBuffer* buffer, size_t wanted, ResultBuilder* out) {
  size_t total = 0;
  for (;;) {
    const size_t missing = wanted - total;
    int result;
    if (missing >= kStreamWindow && stream_empty(buffer)) {
      size_t got = 0;
      result = receive_direct(buffer, out, std::min(missing, direct_room(out)), &got);
      total += got;
    } else {
      // Also for a request of 0 bytes, which still waits until something can be read.
      const char* data = nullptr;
      size_t count = 0;
      result = stream_peek(buffer, &data, &count);
      count = std::min(count, missing);
      if (count == missing) {
        builder_refer(out, data, count);  // the last run: nothing refills the window now
      } else {
        builder_copy(out, data, count);
      }
      stream_consume(buffer, count);
      total += count;
    }
    if (result != kIoDone) return result;
    if (total >= wanted) return kIoDone;
  }
}

int take_all(StreamBuffer* buffer, ResultBuilder* out) {
  size_t total = buffer->tail - buffer->head;
  builder_copy(out, buffer->storage + buffer->head, total);
  stream_consume(buffer, total);
  int result = kIoDone;
  while (result == kIoDone) {
    size_t got = 0;
    result = receive_direct(buffer, out, direct_room(out), &got);
    total += got;
  }
  // Only what this call took counts, never the prefix: at the end of the stream it fails.
  if (result == kIoClosed) return total > 0 ? kIoDone : kIoClosed;
  return result;
}

// Adds the bytes of a line before its LF, dropping every CR wherever it stands. The common line
// has none, or one just before the LF, and goes in as one run.
void add_line_run(ResultBuilder* out, const char* data, size_t run, bool last) {
  const char* cr = static_cast<const char*>(std::memchr(data, '\r', run));
  if (last && (!cr || cr == data + run - 1)) {
    builder_refer(out, data, cr ? run - 1 : run);
    return;
  }
  const char* end = data + run;
  while (cr) {
    builder_copy(out, data, static_cast<size_t>(cr - data));
    data = cr + 1;
    cr = static_cast<const char*>(std::memchr(data, '\r', static_cast<size_t>(end - data)));
  }
  builder_copy(out, data, static_cast<size_t>(end - data));
}

// A line of more than the line limit's bytes before its LF (CRs count) fails once that many
// are taken; they are the partial result and the rest of the line stays unread.
int take_line(StreamBuffer* buffer, ResultBuilder* out) {
  size_t allowed = buffer->line_limit;
  for (;;) {
    const char* data = nullptr;
    size_t count = 0;
    const int result = stream_peek(buffer, &data, &count);
    if (result != kIoDone) return result;  // nothing was refilled
    // The LF may stand just past the allowed bytes; a line that ends there is within bounds.
    const size_t scan = allowed < count ? allowed + 1 : count;
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', scan));
    if (lf) {
      const auto run = static_cast<size_t>(lf - data);
      add_line_run(out, data, run, true);
      stream_consume(buffer, run + 1);  // the LF is consumed, never part of the line
      return kIoDone;
    }
    if (allowed < count) {  // neither the allowed bytes nor the one after them hold the LF
      add_line_run(out, data, allowed, false);
      stream_consume(buffer, allowed);
      return kLineTooLong;
    }
    add_line_run(out, data, count, false);
    stream_consume(buffer, count);
    allowed -= count;
  }
}

// Truncates toward zero; NaN reads as 0 and magnitudes beyond 2^53 are clamped there.
int64_t whole_number(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int64_t>(std::trunc(std::clamp(value, -kLargestIndex, kLargestIndex)));
}

// Statistics keep the low 32 bits, so -1 is 4294967295 and 2^32 + 5 is 5.
uint32_t low_32_bits(double value) { return static_cast<uint32_t>(whole_number(value)); }

// The count of receive(n, prefix) includes the prefix. A count no larger than the prefix wants
// no more bytes: it then behaves as a count equal to the prefix length (like receive(0), it
// waits until something can be read and returns the prefix alone).
size_t bytes_after_prefix(double count, size_t prefix_length) {
  const int64_t whole = whole_number(count);
  if (whole <= static_cast<int64_t>(prefix_length)) return 0;
  return static_cast<size_t>(whole) - prefix_length;
}

enum class Pattern { Line, All, Count };

// Only a total limit measures time from the start of the operation; without one the start is
// never read, so the clock (a large part of a short receive's cost) is left alone.
void start_operation(TimeoutState* limits) {
  if (limits->total_limit >= 0) limits_start(limits);
}

}  // namespace

int stream_send(lua_State* L, StreamBuffer* buffer) {
  size_t size = 0;
  const char* data = luaL_checklstring(L, 2, &size);
  int64_t i = whole_number(luaL_optnumber(L, 3, 1));
  int64_t j = whole_number(luaL_optnumber(L, 4, -1));
  start_operation(buffer->limits);
  const auto length = static_cast<int64_t>(size);
  if (i < 0) i = length + i + 1;
  if (j < 0) j = length + j + 1;
  if (i < 1) i = 1;
  if (j > length) j = length;
  size_t sent = 0;
  int result = kIoDone;
  if (i <= j) {
    result = stream_send_range(buffer, data + (i - 1), static_cast<size_t>(j - i + 1), &sent);
  }
  const auto last_sent = static_cast<lua_Number>(static_cast<int64_t>(sent) + i - 1);
  if (result != kIoDone) {
    lua_pushnil(L);
    lua_pushstring(L, buffer->driver->error_fn(buffer->driver->context, result));
    lua_pushinteger(L, static_cast<lua_Integer>(last_sent));
  } else {
    lua_pushinteger(L, static_cast<lua_Integer>(last_sent));
    lua_pushnil(L);
    lua_pushnil(L);
  }
  return 3;
}

namespace {

// receive(), receive(nil) or receive("*l"), the calls that make up most line reads: the
// argument count settles the commonest at once, and a pattern's type is looked at before any
// conversion (reading every pattern name as a number first costs a line read a good part of
// its time).
bool plain_line_call(lua_State* L) {
  const int top = lua_gettop(L);
  if (top == 1) return true;
  if (top > 3 || (top == 3 && !lua_isnil(L, 3))) return false;
  const int type = lua_type(L, 2);
  if (type == LUA_TNIL) return true;
  if (type != LUA_TSTRING) return false;
  const char* name = lua_tostring(L, 2);
  return name[0] == '*' && name[1] == 'l';
}

// Every receive that is not a line lying whole in the window. Kept out of line: its result
// builder takes a large frame that the common line does without.
[[gnu::noinline]] int receive_with_builder(lua_State* L, StreamBuffer* buffer) {
  const int top = lua_gettop(L);
  size_t prefix_length = 0;
  const char* prefix = top < 3 || lua_isnil(L, 3) ? "" : luaL_checklstring(L, 3, &prefix_length);
  Pattern pattern = Pattern::Count;
  size_t wanted = 0;
  const int type = top < 2 ? LUA_TNONE : lua_type(L, 2);
  const char* name = type == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
  if (type == LUA_TNONE || type == LUA_TNIL) {
    pattern = Pattern::Line;  // the default, and by far the most frequent call
  } else if (name && name[0] == '*' && name[1] == 'l') {
    pattern = Pattern::Line;
  } else if (name && name[0] == '*' && name[1] == 'a') {
    pattern = Pattern::All;
  } else if (lua_isnumber(L, 2)) {  // a number, or a string that reads as one
    wanted = bytes_after_prefix(lua_tonumber(L, 2), prefix_length);
  } else {
    luaL_checkstring(L, 2);  // raises the usual type error for what is not a string
    return luaL_argerror(L, 2, "invalid receive pattern");
  }
  start_operation(buffer->limits);
  size_t longest = SIZE_MAX;
  if (pattern == Pattern::Count) longest = prefix_length + wanted;
  if (pattern == Pattern::Line && buffer->line_limit < SIZE_MAX - prefix_length) {
    longest = prefix_length + buffer->line_limit;
  }
  ResultBuilder out;
  builder_init(&out, L, longest);
  builder_refer(&out, prefix, prefix_length);
  int result = kIoDone;
  switch (pattern) {
    case Pattern::Line:
      result = take_line(buffer, &out);
      break;
    case Pattern::All:
      result = take_all(buffer, &out);
      break;
    case Pattern::Count:
      result = take_count(buffer, wanted, &out);
      break;
  }
  if (result != kIoDone) {
    lua_pushnil(L);
    lua_pushstring(L, result == kLineTooLong
                          ? "line too long"
                          : buffer->driver->error_fn(buffer->driver->context, result));
    builder_push(&out);
  } else {
    builder_push(&out);
    lua_pushnil(L);
    lua_pushnil(L);
  }
  return 3;
}

}  // namespace

int stream_receive(lua_State* L, StreamBuffer* buffer) {
  // A line that lies whole in the window needs no wait (so no start time) and no builder.
  const char* line = nullptr;
  size_t length = 0;
  if (plain_line_call(L) && stream_window_line(buffer, &line, &length)) {
    lua_pushlstring(L, line, length);
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
  }
  return receive_with_builder(L, buffer);
}

int stream_getstats(lua_State* L, StreamBuffer* buffer) {
  lua_pushinteger(L, static_cast<lua_Integer>(buffer->bytes_received));
  lua_pushinteger(L, static_cast<lua_Integer>(buffer->bytes_sent));
  lua_pushnumber(L, clock_now() - buffer->created_at);
  return 3;
}

int stream_setstats(lua_State* L, StreamBuffer* buffer) {
  const uint32_t received = low_32_bits(luaL_optnumber(L, 2, buffer->bytes_received));
  const uint32_t sent = low_32_bits(luaL_optnumber(L, 3, buffer->bytes_sent));
  buffer->bytes_received = received;
  buffer->bytes_sent = sent;
  if (lua_isnumber(L, 4)) buffer->created_at = clock_now() - lua_tonumber(L, 4);
  lua_pushinteger(L, 1);
  return 1;
}

size_t stream_line_limit(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kModuleKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  size_t limit = kStreamLineLimit;
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "MAXLINE");
    lua_rawget(L, -2);
    const double value = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : std::nan("");
    if (value >= kLargestIndex) {
      limit = SIZE_MAX;  // math.huge: no bound
    } else if (!std::isnan(value)) {
      limit = static_cast<size_t>(std::max<int64_t>(whole_number(value), 0));
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return limit;
}

int open_buffer(lua_State* L) {
  lua_pushliteral(L, "MAXLINE");
  lua_pushinteger(L, static_cast<lua_Integer>(kStreamLineLimit));
  lua_rawset(L, -3);
  lua_pushlightuserdata(L, const_cast<char*>(&kModuleKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}
