// The receive window and send path of stream sockets, and the builder that collects a receive's
// result: line, count and until-closed reads with an optional prefix, and ranged sends. No Lua
// here; buffer.cpp is the binding that makes methods of these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr uint32_t kStreamWindow = 8192;
// The longest line receive("*l") takes unless the module field MAXLINE says otherwise: a peer
// that never ends its line must not make the reader grow without end.
constexpr size_t kStreamLineLimit = size_t(1) << 20;

struct StreamBuffer {
  double created_at;
  uint32_t bytes_sent;
  uint32_t bytes_received;
  IoDriver* driver;
  TimeoutState* limits;
  uint32_t head;
  uint32_t tail;
  size_t line_limit;  // bytes before the LF that one receive("*l") may take
  char storage[kStreamWindow];
};

// Starts with the default line limit.
void stream_init(StreamBuffer* buffer, IoDriver* driver, TimeoutState* limits);

// The unread bytes of the window, refilled by one platform receive (of up to the window size)
// when it is empty; the status is that receive's, or done when no refill was needed.
int stream_peek(StreamBuffer* buffer, const char** data, size_t* count);

// The calls of every receive and send are defined here, where the methods' own units can
// inline them.

inline bool stream_empty(const StreamBuffer* buffer) { return buffer->head >= buffer->tail; }

// Marks count unread bytes as handed out.
inline void stream_consume(StreamBuffer* buffer, size_t count) {
  buffer->bytes_received += static_cast<uint32_t>(count);
  buffer->head += static_cast<uint32_t>(count);
  if (buffer->head >= buffer->tail) buffer->head = buffer->tail = 0;
}

// The first LF or CR in [data, end), or null: one pass finds both, where a line read would
// otherwise search for the LF and then for a CR before it. Reads whole 16-byte blocks, which may
// run past `end` (never past `limit`, the end of the storage): a hit past `end` means none
// before it.
inline const char* stream_find_line_end(const char* data, const char* end, const char* limit) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const char* at = data;
  // Blocks that start before `stop` end within the storage.
  const char* const stop = std::min(end, limit - 15);
  for (; at < stop; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr))));
    if (hits) {
      const char* hit = at + __builtin_ctz(hits);
      return hit < end ? hit : nullptr;
    }
  }
  for (; at < end; ++at) {
    if (*at == '\n' || *at == '\r') return at;
  }
  return nullptr;
#else
  (void)limit;
  const auto count = static_cast<size_t>(end - data);
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', count));
  const size_t before_lf = lf ? static_cast<size_t>(lf - data) : count;
  const char* cr = static_cast<const char*>(std::memchr(data, '\r', before_lf));
  return cr ? cr : lf;
#endif
}

// The line at the front of the window when it lies there whole, within the line limit, and
// needs no CR removed but a final one: it is consumed, exactly as receive("*l") without a
// prefix would, and stays readable at *line until the window is next refilled. False (nothing
// consumed) otherwise.
inline bool stream_window_line(StreamBuffer* buffer, const char** line, size_t* length) {
  const char* data = buffer->storage + buffer->head;
  const char* end = buffer->storage + buffer->tail;
  const char* stop = stream_find_line_end(data, end, buffer->storage + kStreamWindow);
  if (!stop) return false;
  auto run = static_cast<size_t>(stop - data);  // the bytes before the LF, a final CR included
  const bool crlf = *stop == '\r';
  if (crlf) {
    if (stop + 1 == end || stop[1] != '\n') return false;  // a CR inside the line
    ++run;
  }
  if (run > buffer->line_limit) return false;
  *line = data;
  *length = crlf ? run - 1 : run;
  stream_consume(buffer, run + 1);
  return true;
}

// Sends count bytes in steps of at most the window size; sent is what the platform accepted.
inline int stream_send_range(StreamBuffer* buffer, const char* data, size_t count, size_t* sent) {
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

// Sends the runs one after the other as stream_send_range sends one: in steps of at most the
// window size, a step that spans several runs going out in one platform call where the driver
// can gather (else up to the end of its first run). sent is what the platform accepted.
int stream_send_pieces(StreamBuffer* buffer, const IoPiece* pieces, size_t count, size_t* sent);

// How a scratch block's memory is had, resized and given back (the interpreter's allocator
// has this form): new_size 0 frees.
using BlockResizer = void* (*)(void* context, void* block, size_t old_size, size_t new_size);
// No lead for a large result: it starts where page_shift puts it.
constexpr size_t kNoLead = SIZE_MAX;

// A heap block whose owner frees it even when the caller's frame is left by a raise (the
// binding keeps it in a userdata with a finalizer).
struct ScratchBlock {
  char* data;
  size_t size;  // bytes allocated at `data`
  // Null: the C library's realloc and free.
  BlockResizer resize;
  void* resize_context;
  // Where a large result starts in the block (kNoLead: half a page into it, see stream.cpp):
  // the binding leaves room for the header of the string the block may become.
  size_t lead;
};

// Resizes the block's memory (0 frees it); null when there is none, the old block unchanged.
char* scratch_resize(ScratchBlock* block, size_t size);
using ScratchMaker = ScratchBlock* (*)(void* context);

constexpr size_t kLocalResult = 2048;
// From this size on a result is a large one: its block starts half a page into its page.
constexpr size_t kLargeResult = size_t(1) << 20;

// A receive's result. While `view` is set the result is the `length` bytes it points at, not
// yet copied: bytes that stay valid until the result is taken out (the prefix argument, or the
// last run taken from the window, which nothing refills before that). Longer results are
// copied into `local` and, past that, into a scratch block asked for once from make_scratch.
// Nothing in it has a destructor: the frames that hold one may be left by a raise.
struct ResultBuilder {
  const char* view;
  char* data;  // `local` or the scratch block
  size_t length;
  size_t capacity;
  size_t present;  // how far from `data` receives have had the pages made present ahead
  size_t limit;    // the longest the result can become; the block never grows past it
  ScratchBlock* scratch;
  ScratchMaker make_scratch;
  void* scratch_context;
  char local[kLocalResult];
};

inline void builder_init(ResultBuilder* out, size_t limit, ScratchMaker make_scratch,
                         void* context) {
  out->view = nullptr;
  out->data = out->local;
  out->length = 0;
  out->capacity = kLocalResult;
  out->present = 0;
  out->limit = limit;
  out->scratch = nullptr;
  out->make_scratch = make_scratch;
  out->scratch_context = context;
}

// Appends a copy of the bytes; false when there was no memory for it.
bool builder_copy(ResultBuilder* out, const char* data, size_t count);

// Adds bytes that stay valid until the result is taken out; an empty result just points at
// them. False when there was no memory for a copy.
inline bool builder_refer(ResultBuilder* out, const char* data, size_t count) {
  if (count == 0) return true;
  if (out->length == 0) {
    out->view = data;
    out->length = count;
    return true;
  }
  return builder_copy(out, data, count);
}
// Gives the scratch block back once the result has been copied out.
void builder_release(ResultBuilder* out);

// Statuses of the receive patterns besides the driver's; never driver statuses.
constexpr int kLineTooLong = -100;  // a receive("*l") whose line runs past the line limit
constexpr int kOutOfMemory = -101;  // the result could not grow; nothing more was consumed

// The receive patterns. Each adds what it takes to `out`, which is the partial result when it
// fails: kIoDone, a driver status, kLineTooLong or kOutOfMemory.
//
// A line: the bytes before the next LF without any CR; the LF is consumed. A line of more than
// the line limit's bytes before its LF (CRs count) fails once that many are taken, and the rest
// of it stays unread.
int stream_take_line(StreamBuffer* buffer, ResultBuilder* out);
// Everything until the peer closes; at the end of the stream (nothing taken) it fails closed.
int stream_take_all(StreamBuffer* buffer, ResultBuilder* out);
// Exactly `wanted` bytes (0: waits until something can be read, and takes nothing).
int stream_take_count(StreamBuffer* buffer, size_t wanted, ResultBuilder* out);
