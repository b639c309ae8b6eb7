// The stream buffer's methods: argument checks, the receive patterns of stream.hpp run into a
// result builder, and the result pushed as a string. A builder's heap block is held by a
// userdata, so that a raise while the result is collected or pushed cannot leak it.
#include "buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory.hpp"
#include "numbers.hpp"
#include "outcome.hpp"
#include "steps.hpp"

namespace {

const char kScratchClass[] = "netwire.scratch";
// The module table, kept in the registry under this key's address for stream_line_limit.
const char kModuleKey = 0;

int scratch_gc(lua_State* L) {
  scratch_resize(static_cast<ScratchBlock*>(lua_touserdata(L, 1)), 0);
  return 0;
}

// How the interpreter lays out a string: a header, then the bytes and their terminating zero,
// in one block of header + (length + 1 rounded up to `align`) bytes (the stock interpreters
// round not at all). Learnt once, from the first allocation of each of
// strings made for the purpose (long, and unlike any other, so that they are made, not found)
// of eight lengths in a row; without one layout that fits them all, large results are copied.
struct StringLayout {
  size_t header;  // kNoLead: unknown
  size_t align;
};

size_t round_up(size_t value, size_t align) { return (value + align - 1) / align * align; }

size_t string_block_size(const StringLayout& layout, size_t length) {
  return layout.header + round_up(length + 1, layout.align);
}

struct HeaderProbe {
  lua_Alloc inner;
  void* inner_data;
  char text[160];
  size_t length;
  size_t allocated;  // the size of the first new block that can hold the text; 0: none yet
};

// Headers are a few dozen bytes; one of more is none this code knows.
constexpr size_t kLargestHeader = 256;
constexpr int kProbes = 8;
const char kProbeFill[] = "....................................................................";

void* probing_alloc(void* context, void* block, size_t old_size, size_t new_size) {
  auto* probe = static_cast<HeaderProbe*>(context);
  // The protected call makes a closure first, smaller than the string.
  if (!block && probe->allocated == 0 && new_size > probe->length) probe->allocated = new_size;
  return probe->inner(probe->inner_data, block, old_size, new_size);
}

int push_probe_protected(lua_State* L) {
  const auto* probe = static_cast<const HeaderProbe*>(lua_touserdata(L, 1));
  lua_pushlstring(L, probe->text, probe->length);
  return 0;
}

// The layout that gives every probe's size, or one with no header.
StringLayout fitting_layout(const size_t* lengths, const size_t* sizes) {
  for (size_t align : {1, 2, 4, 8, 16}) {
    if (sizes[0] < round_up(lengths[0] + 1, align)) continue;
    const StringLayout layout{sizes[0] - round_up(lengths[0] + 1, align), align};
    bool fits = layout.header <= kLargestHeader;
    for (int i = 1; i < kProbes && fits; ++i)
      fits = string_block_size(layout, lengths[i]) == sizes[i];
    if (fits) return layout;
  }
  return StringLayout{kNoLead, 1};
}

// Where a large result can become its string in place (see push_in_place): everywhere but under
// the address sanitizer, where the interpreter's copy of the bytes onto themselves would read as
// an overlapping copy.
#if !defined(__SANITIZE_ADDRESS__)
constexpr bool kResultsInPlace = true;
#else
constexpr bool kResultsInPlace = false;
#endif

// Under lua5.1 and LuaJIT lua_pushlstring runs its collector step before it asks for the string's
// block (from Lua 5.2 on the string is made first), and the step may ask for blocks of its own
// before that; push_in_place keeps them from getting the result's.
constexpr bool kStepBeforeString = LUA_VERSION_NUM < 502;

const StringLayout& string_layout(lua_State* L) {
  static StringLayout known{0, 0};  // align 0: not probed; one interpreter per process
  if (known.align != 0) return known;
  if (!kResultsInPlace) {
    known = StringLayout{kNoLead, 1};
    return known;
  }
  size_t lengths[kProbes];
  size_t sizes[kProbes];
  for (int i = 0; i < kProbes; ++i) {
    HeaderProbe probe{};
    probe.inner = lua_getallocf(L, &probe.inner_data);
    const int length =
        std::snprintf(probe.text, sizeof probe.text, "header probe %p %p %.*s",
                      static_cast<void*>(L), static_cast<void*>(&probe), 48 + i, kProbeFill);
    probe.length = static_cast<size_t>(length);
    lua_setallocf(L, probing_alloc, &probe);
    const int status = compat_cpcall(L, push_probe_protected, &probe);
    lua_setallocf(L, probe.inner, probe.inner_data);
    if (status != 0) raise_error(L);
    lengths[i] = probe.length;
    sizes[i] = probe.allocated;
  }
  known = fitting_layout(lengths, sizes);
  return known;
}

// The builder's scratch holder: a userdata left on the stack for the rest of the call. Its
// memory comes from the interpreter's own allocator, with room left for a string header in
// front of a large result, so that the block can become the result's string (see push_result).
ScratchBlock* push_scratch(void* context) {
  auto* L = static_cast<lua_State*>(context);
  const size_t lead = kResultsInPlace ? string_layout(L).header : kNoLead;
  auto* block = static_cast<ScratchBlock*>(lua_newuserdata(L, sizeof(ScratchBlock)));
  block->data = nullptr;
  block->size = 0;
  block->resize = nullptr;
  block->resize_context = nullptr;
  if (lead != kNoLead) block->resize = lua_getallocf(L, &block->resize_context);
  block->lead = lead;
  if (luaL_newmetatable(L, kScratchClass)) {
    lua_pushcfunction(L, scratch_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  return block;
}

[[noreturn]] void raise_out_of_memory(lua_State* L) {
  lua_pushliteral(L, "not enough memory");
  raise_error(L);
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
  if (status != 0) raise_error(L);
  lua_pushlightuserdata(L, &job);
  lua_pushvalue(L, -1);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_insert(L, -2);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The sizes of the new blocks a collector step of lua5.1 or LuaJIT asks for itself, outside the
// finalizers it calls: the string table's when the step shrinks it (a power of two of pointers)
// and, under LuaJIT, the new hash part of the FFI's table of cdata finalizers, rehashed at the
// end of a cycle that ran one of them (a power of two of 24-byte nodes).
bool step_may_ask_for(size_t size) {
  const auto power_of_two = [](size_t n) { return n != 0 && (n & (n - 1)) == 0; };
  return power_of_two(size) || (size % 24 == 0 && power_of_two(size / 24));
}

// The interpreter's allocator, wrapped while a large result becomes a string: the request for
// the string's block (of exactly the size the block was given) gets the block itself, where
// the result already stands after the room for the header, and the interpreter's copy of the
// bytes into it is a copy onto themselves, which the C library skips. Every other request goes
// to the allocator as it is.
//
// Which request is the string's. From Lua 5.2 on, the first new block of that size asked for
// while the string is pushed: lua_pushlstring asks for the string's block before anything else
// runs. Under lua5.1 and LuaJIT its collector step runs first, and a step asks for new blocks of
// two kinds: its own, with the mark on top (a block of a size step_may_ask_for names is never
// handed over, push_in_place copies instead), and whatever the finalizers it calls ask for. A
// finalizer runs in a frame of its own, above the frame that pushes the string, and with the
// hooks off; the slot below that frame's top, where `mark` stands while the string is made,
// lies below every frame a finalizer, and anything it calls or resumes, can have (its own top
// is above its frame's first slot). So there the block goes only to a request made while the
// top of `state` holds `mark`, a light userdata of this frame's own address, which no code
// called from deeper in the C stack has, and no earlier call left anywhere (it is popped
// before the push ends). Only the debug library, reading and writing other frames' slots,
// could forge that.
struct Handover {
  lua_Alloc inner;
  void* inner_data;
  void* block;
  size_t size;
  lua_State* state;  // null: the first request of the size is the string's
  bool taken;
};

void* handover_alloc(void* context, void* block, size_t old_size, size_t new_size) {
  auto* handover = static_cast<Handover*>(context);
  if (!block && !handover->taken && new_size == handover->size &&
      (!handover->state || lua_touserdata(handover->state, -1) == handover)) {
    handover->taken = true;
    return handover->block;
  }
  return handover->inner(handover->inner_data, block, old_size, new_size);
}

struct InPlacePush {
  const char* data;
  size_t length;
  Handover* handover;
};

// Run protected, as push_large_protected: the mark stands on top while the string is made, then
// goes.
int push_in_place_protected(lua_State* L) {
  const auto* job = static_cast<const InPlacePush*>(lua_touserdata(L, 1));
  lua_pushvalue(L, 1);
  lua_pushlightuserdata(L, job->handover);
  lua_pushlstring(L, job->data, job->length);
  // A string made in another block means that something else got the result's block: say so
  // rather than return what stands there now (the reasoning at Handover rules it out).
  if (job->handover->taken && lua_tostring(L, -1) != job->data) {
    luaL_error(L, "receive: result block taken");
  }
  lua_remove(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Makes the builder's block the result's string when the result starts at the header's room;
// false when it cannot (nothing pushed; the block is as it was).
bool push_in_place(lua_State* L, ResultBuilder* out) {
  ScratchBlock* scratch = out->scratch;
  if (!scratch || scratch->lead == kNoLead || out->data != scratch->data + scratch->lead) {
    return false;
  }
  const StringLayout& layout = string_layout(L);
  // An interpreter that rounds its strings up to words clears the block's last word before it
  // copies the bytes in (LuaJIT does), and may read the string in between: it rehashes the
  // strings when its string table grows at this one. With the bytes already there, that word
  // must hold none of the result's, so the result is whole words.
  if (out->length % layout.align != 0) return false;
  const size_t size = string_block_size(layout, out->length);
  if (kStepBeforeString && step_may_ask_for(size)) return false;
  // The block is cut to the string's size first: the bytes the interpreter copies from must
  // stay where they are while it copies.
  char* fitted = scratch_resize(scratch, size);
  if (!fitted) return false;
  out->data = fitted + scratch->lead;
  Handover handover{nullptr, nullptr, fitted, size, kStepBeforeString ? L : nullptr, false};
  handover.inner = lua_getallocf(L, &handover.inner_data);
  InPlacePush job{out->data, out->length, &handover};
  lua_setallocf(L, handover_alloc, &handover);
  const int status = compat_cpcall(L, push_in_place_protected, &job);
  lua_setallocf(L, handover.inner, handover.inner_data);
  if (handover.taken) {  // the interpreter owns the block now, the string's bytes in it
    scratch->data = nullptr;
    scratch->size = 0;
  }
  if (status != 0) raise_error(L);
  lua_pushlightuserdata(L, &job);
  lua_pushvalue(L, -1);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_insert(L, -2);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return true;
}

void push_result(lua_State* L, ResultBuilder* out) {
  if (out->view) {
    lua_pushlstring(L, out->view, out->length);
    return;
  }
  if (out->length >= kLargeResult) {
    if (!push_in_place(L, out)) push_large(L, out->data, out->length);
  } else {
    lua_pushlstring(L, out->data, out->length);
  }
  // The copy is made; give the block back now rather than when the collector runs.
  builder_release(out);
}

// Statistics are counts, taken as whole numbers, that keep their low 32 bits: -1 is 4294967295
// and 2^32 + 5 is 5.
uint32_t count_low_32_bits(double value) { return static_cast<uint32_t>(whole_number(value)); }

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

int stream_send_bytes(StreamBuffer* buffer, const char* data, size_t count, size_t* sent) {
  start_operation(buffer->limits);
  return stream_send_range(buffer, data, count, sent);
}

const char* stream_message(StreamBuffer* buffer, int status) {
  return buffer->driver->error_fn(buffer->driver->context, status);
}

namespace {

// The runs of one call of stream_send_pieces: a table's strings are sent in batches of this
// many, so that no array of the table's size is needed.
constexpr int kSendBatch = 256;

// The entries 1 .. count of the table at index 2 are all strings (else the argument error).
void check_pieces(lua_State* L, int count) {
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, 2, i);
    if (lua_type(L, -1) != LUA_TSTRING) {
      raise_arg_error(
          L, 2, lua_pushfstring(L, "string expected at index %d, got %s", i, luaL_typename(L, -1)));
    }
    lua_pop(L, 1);
  }
}

}  // namespace

int stream_send_table(lua_State* L, StreamBuffer* buffer) {
  luaL_checktype(L, 2, LUA_TTABLE);
  const int64_t last =
      whole_number(luaL_optnumber(L, 3, static_cast<lua_Number>(lua_objlen(L, 2))));
  const int count = static_cast<int>(std::clamp<int64_t>(last, 0, INT32_MAX));
  check_pieces(L, count);
  start_operation(buffer->limits);
  IoPiece pieces[kSendBatch];
  size_t total = 0;
  int result = kIoDone;
  for (int first = 1; first <= count && result == kIoDone;) {
    size_t runs = 0;
    for (; first <= count && runs < kSendBatch; ++first) {
      // The table keeps each string, so its bytes stay put while the call lasts: no Lua code
      // runs before it returns.
      lua_rawgeti(L, 2, first);
      size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      lua_pop(L, 1);
      pieces[runs++] = IoPiece{data, length};
    }
    size_t sent = 0;
    result = stream_send_pieces(buffer, pieces, runs, &sent);
    total += sent;
  }
  if (result != kIoDone) {
    lua_pushnil(L);
    lua_pushstring(L, buffer->driver->error_fn(buffer->driver->context, result));
    lua_pushinteger(L, static_cast<lua_Integer>(total));
  } else {
    lua_pushinteger(L, static_cast<lua_Integer>(total));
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
    raise_arg_error(L, 2, "invalid receive pattern");
  }
  start_operation(buffer->limits);
  size_t longest = SIZE_MAX;
  if (pattern == Pattern::Count) longest = prefix_length + wanted;
  if (pattern == Pattern::Line && buffer->line_limit < SIZE_MAX - prefix_length) {
    longest = prefix_length + buffer->line_limit;
  }
  ResultBuilder out;
  builder_init(&out, longest, push_scratch, L);
  builder_refer(&out, prefix, prefix_length);  // the first run: referred to, never copied
  int result = kIoDone;
  switch (pattern) {
    case Pattern::Line:
      result = stream_take_line(buffer, &out);
      break;
    case Pattern::All:
      result = stream_take_all(buffer, &out);
      break;
    case Pattern::Count:
      result = stream_take_count(buffer, wanted, &out);
      break;
  }
  if (result == kOutOfMemory) raise_out_of_memory(L);
  if (result != kIoDone) {
    lua_pushnil(L);
    lua_pushstring(L, result == kLineTooLong
                          ? "line too long"
                          : buffer->driver->error_fn(buffer->driver->context, result));
    push_result(L, &out);
  } else {
    push_result(L, &out);
    lua_pushnil(L);
    lua_pushnil(L);
  }
  return 3;
}

}  // namespace

int stream_receive_some(lua_State* L, StreamBuffer* buffer) {
  const double asked = std::trunc(luaL_optnumber(L, 2, kStreamWindow));
  if (!(asked >= 1)) raise_arg_error(L, 2, "size of at least 1 expected");
  const size_t size = asked < kStreamWindow ? static_cast<size_t>(asked) : kStreamWindow;
  start_operation(buffer->limits);
  const char* data = nullptr;
  size_t count = 0;
  const int result = stream_peek(buffer, &data, &count);
  if (count == 0) {
    lua_pushnil(L);
    lua_pushstring(L, buffer->driver->error_fn(buffer->driver->context,
                                               result == kIoDone ? kIoClosed : result));
    return 2;
  }
  count = std::min(count, size);
  lua_pushlstring(L, data, count);
  stream_consume(buffer, count);
  return 1;
}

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

namespace {

// The stack slots of receiveheaders, above its three arguments.
enum HeaderSlot : int {
  kHeadersSlot = 4,  // the table filled
  kRepeatedSlot,     // name -> list of its values, for names that came more than once
  kContinuedSlot,    // the pieces of a value continued over several lines
  kNameSlot,         // the header being read: its name (lower case) ...
  kValueSlot,        // ... and its value so far
  kLineSlot,         // a line that did not lie whole in the window, as a string
};

// White space as "%s" takes it (the C locale's isspace).
bool is_header_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one line as receive("*l") reads it, as one operation of its own. The line is at *line
// (in the window, or the string in kLineSlot) until the next read. kOutOfMemory raises.
int read_header_line(lua_State* L, StreamBuffer* buffer, const char** line, size_t* length) {
  if (stream_window_line(buffer, line, length)) return kIoDone;
  start_operation(buffer->limits);
  ResultBuilder out;
  builder_init(&out, buffer->line_limit, push_scratch, L);
  const int result = stream_take_line(buffer, &out);
  if (result == kOutOfMemory) raise_out_of_memory(L);
  if (result != kIoDone) {
    builder_release(&out);
    lua_settop(L, kLineSlot - 1);
    return result;
  }
  push_result(L, &out);
  lua_replace(L, kLineSlot);
  lua_settop(L, kLineSlot);
  *line = lua_tolstring(L, kLineSlot, length);
  return kIoDone;
}

// Pushes the text in lower case (as string.lower makes it in the C locale).
void push_lower(lua_State* L, const char* text, size_t length) {
  char local[128];
  if (length <= sizeof local) {
    for (size_t i = 0; i < length; ++i) {
      const char c = text[i];
      local[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lua_pushlstring(L, local, length);
    return;
  }
  luaL_Buffer joined;
  luaL_buffinit(L, &joined);
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    luaL_addchar(&joined, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  luaL_pushresult(&joined);
}

// Pushes the entries 1 .. n of the list at `index` joined by the separator, as table.concat
// joins them (and with its error for an entry that is neither a string nor a number).
void push_joined(lua_State* L, int index, const char* separator, size_t separator_length) {
  const int count = static_cast<int>(lua_objlen(L, index));
  luaL_Buffer joined;
  luaL_buffinit(L, &joined);
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, index, i);
    if (!lua_isstring(L, -1)) {
      luaL_error(L, "invalid value (at index %d) in table for 'concat'", i);
    }
    luaL_addvalue(&joined);
    if (i < count) luaL_addlstring(&joined, separator, separator_length);
  }
  luaL_pushresult(&joined);
}

// Stores the header in kNameSlot and kValueSlot (its value joined first when it was
// continued): as it is when the table has no entry of the name, else after what the table
// had, in the name's list of kRepeatedSlot, joined at the end.
void store_header(lua_State* L) {
  if (!lua_isnil(L, kContinuedSlot)) {
    push_joined(L, kContinuedSlot, "", 0);
    lua_replace(L, kValueSlot);
    lua_pushnil(L);
    lua_replace(L, kContinuedSlot);
  }
  lua_pushvalue(L, kNameSlot);
  lua_gettable(L, kHeadersSlot);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushvalue(L, kNameSlot);
    lua_pushvalue(L, kValueSlot);
    lua_settable(L, kHeadersSlot);
    return;
  }
  if (lua_isnil(L, kRepeatedSlot)) {
    lua_newtable(L);
    lua_replace(L, kRepeatedSlot);
  }
  lua_pushvalue(L, kNameSlot);
  lua_rawget(L, kRepeatedSlot);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 2, 0);
    lua_insert(L, -2);
    lua_rawseti(L, -2, 1);  // the value the table had
    lua_pushvalue(L, kNameSlot);
    lua_pushvalue(L, -2);
    lua_rawset(L, kRepeatedSlot);
  } else {
    lua_remove(L, -2);
  }
  lua_pushvalue(L, kValueSlot);
  lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
  lua_pop(L, 1);
}

// Appends a continuation line, as it is, to the value being read.
void continue_header(lua_State* L, const char* line, size_t length) {
  if (lua_isnil(L, kContinuedSlot)) {
    lua_createtable(L, 2, 0);
    lua_pushvalue(L, kValueSlot);
    lua_rawseti(L, -2, 1);
    lua_replace(L, kContinuedSlot);
  }
  lua_pushlstring(L, line, length);
  lua_rawseti(L, kContinuedSlot, static_cast<int>(lua_objlen(L, kContinuedSlot)) + 1);
}

int header_failure(lua_State* L, const char* message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

}  // namespace

int stream_receive_headers(lua_State* L, StreamBuffer* buffer) {
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  const double limit = luaL_optnumber(L, 3, HUGE_VAL);
  lua_settop(L, 3);
  if (lua_isnil(L, 2)) {
    lua_createtable(L, 0, 8);
  } else {
    lua_pushvalue(L, 2);
  }
  lua_settop(L, kLineSlot);  // the other slots start as nil
  double size = 0;
  bool reading = false;  // whether kNameSlot and kValueSlot hold a header
  for (;;) {
    const char* line = nullptr;
    size_t length = 0;
    const int result = read_header_line(L, buffer, &line, &length);
    if (result != kIoDone) {
      return header_failure(L, result == kLineTooLong
                                   ? "line too long"
                                   : buffer->driver->error_fn(buffer->driver->context, result));
    }
    size += static_cast<double>(length) + 2;
    if (size > limit) return header_failure(L, "headers too long");
    if (reading && length > 0 && is_header_space(static_cast<unsigned char>(line[0]))) {
      continue_header(L, line, length);
      continue;
    }
    if (reading) store_header(L);
    if (length == 0) break;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon) return header_failure(L, "malformed reponse headers");
    const char* value = colon + 1;
    const char* end = line + length;
    while (value < end && is_header_space(static_cast<unsigned char>(*value))) ++value;
    // The line may be the string in kLineSlot: both are pushed before that slot is reused.
    push_lower(L, line, static_cast<size_t>(colon - line));
    lua_pushlstring(L, value, static_cast<size_t>(end - value));
    lua_replace(L, kValueSlot);
    lua_replace(L, kNameSlot);
    reading = true;
  }
  if (!lua_isnil(L, kRepeatedSlot)) {
    lua_pushnil(L);
    while (lua_next(L, kRepeatedSlot)) {
      const int list = lua_gettop(L);
      lua_pushvalue(L, list - 1);
      push_joined(L, list, ", ", 2);
      lua_settable(L, kHeadersSlot);
      lua_pop(L, 1);
    }
  }
  lua_pushvalue(L, kHeadersSlot);
  return 1;
}

int stream_getstats(lua_State* L, StreamBuffer* buffer) {
  lua_pushinteger(L, static_cast<lua_Integer>(buffer->bytes_received));
  lua_pushinteger(L, static_cast<lua_Integer>(buffer->bytes_sent));
  lua_pushnumber(L, clock_now() - buffer->created_at);
  return 3;
}

int stream_setstats(lua_State* L, StreamBuffer* buffer) {
  const uint32_t received = count_low_32_bits(luaL_optnumber(L, 2, buffer->bytes_received));
  const uint32_t sent = count_low_32_bits(luaL_optnumber(L, 3, buffer->bytes_sent));
  buffer->bytes_received = received;
  buffer->bytes_sent = sent;
  if (lua_isnumber(L, 4)) buffer->created_at = clock_now() - lua_tonumber(L, 4);
  return push_success(L);
}

size_t stream_line_limit(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kModuleKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  size_t limit = kStreamLineLimit;
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "MAXLINE");
    lua_rawget(L, -2);
    const double value = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : std::nan("");
    if (value >= kTwoTo53) {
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
