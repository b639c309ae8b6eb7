// The stream buffer's receive window, result builder and receive patterns.
//
// Results are collected in a ResultBuilder rather than the interpreter's own builder, which
// appends byte by byte and keeps its pieces as interned strings (what makes line and bulk reads
// slow). Ours refers to bytes in place when a result is a single run (a line that lies whole in
// the window, the prefix alone) and otherwise copies runs into a local area or a heap block
// held by the binding, so that an error raised mid-way (longjmp) cannot leak it.
#include "stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "memory.hpp"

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

namespace {
// The most runs one gathered step holds: a step of many tiny runs is rare, and its bytes still
// go out, in more steps.
constexpr size_t kGatherRuns = 64;
}  // namespace

int stream_send_pieces(StreamBuffer* buffer, const IoPiece* pieces, size_t count, size_t* sent) {
  IoDriver* driver = buffer->driver;
  size_t total = 0;
  size_t piece = 0;   // the first run not wholly sent
  size_t offset = 0;  // how much of it was
  int result = kIoDone;
  while (result == kIoDone) {
    while (piece < count && offset >= pieces[piece].count) {
      ++piece;
      offset = 0;
    }
    if (piece == count) break;
    IoPiece step[kGatherRuns];
    size_t runs = 0;
    size_t bytes = 0;
    for (size_t p = piece, from = offset; p < count && runs < kGatherRuns && bytes < kStreamWindow;
         ++p, from = 0) {
      const size_t take = std::min(pieces[p].count - from, size_t{kStreamWindow} - bytes);
      if (take == 0) continue;
      step[runs++] = IoPiece{pieces[p].data + from, take};
      bytes += take;
    }
    size_t done = 0;
    if (runs > 1 && driver->gather_fn) {
      result = driver->gather_fn(driver->context, step, runs, &done, buffer->limits);
    } else {
      result = driver->send_fn(driver->context, step[0].data, step[0].count, &done, buffer->limits);
    }
    total += done;
    while (done > 0) {
      const size_t left = pieces[piece].count - offset;
      if (done < left) {
        offset += done;
        break;
      }
      done -= left;
      ++piece;
      offset = 0;
    }
  }
  *sent = total;
  buffer->bytes_sent += static_cast<uint32_t>(total);
  return result;
}

// ---- the result builder ----

namespace {

// Where in its page a large result starts. The interpreter copies the finished result into a
// fresh string, which starts a few dozen bytes into its page; a source just before that in page
// terms makes the copy's loads alias its stores (4K aliasing) and costs half the copy's speed,
// so large results start half a page away from it.
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kLargeResultPageOffset = kPage / 2;

size_t page_shift_for(const char* block, size_t capacity) {
  if (capacity < kLargeResult) return 0;
  return (kLargeResultPageOffset - reinterpret_cast<uintptr_t>(block) % kPage) % kPage;
}

size_t shift_for(const ScratchBlock* scratch, const char* block, size_t capacity) {
  if (capacity >= kLargeResult && scratch->lead != kNoLead) return scratch->lead;
  return page_shift_for(block, capacity);
}

bool builder_grow(ResultBuilder* out, size_t needed) {
  if (needed <= out->capacity) return true;
  size_t target = std::max(needed, out->capacity * 2);
  if (target > out->limit) target = std::max(needed, out->limit);
  if (!out->scratch) out->scratch = out->make_scratch(out->scratch_context);
  const bool local = out->data == out->local;
  const size_t old_shift = local ? 0 : static_cast<size_t>(out->data - out->scratch->data);
  const size_t spare = target >= kLargeResult ? kPage : 0;
  char* grown = scratch_resize(out->scratch, target + spare);
  if (!grown) return false;
  const size_t shift = shift_for(out->scratch, grown, target);
  if (local) {
    std::memcpy(grown + shift, out->local, out->length);
  } else if (shift != old_shift) {
    std::memmove(grown + shift, grown + old_shift, out->length);
  }
  out->data = grown + shift;
  out->capacity = target;
  return true;
}

// Copies a referred run into the builder's own storage, before more bytes are added to it.
bool builder_own(ResultBuilder* out) {
  if (!out->view) return true;
  const char* view = out->view;
  const size_t length = out->length;
  out->view = nullptr;
  out->length = 0;
  if (!builder_grow(out, length)) return false;
  std::memcpy(out->data, view, length);
  out->length = length;
  return true;
}

// Room for at least `room` more bytes at the end of the result; null when there is no memory.
char* builder_room(ResultBuilder* out, size_t room) {
  if (!builder_own(out) || !builder_grow(out, out->length + room)) return nullptr;
  return out->data + out->length;
}

}  // namespace

bool builder_copy(ResultBuilder* out, const char* data, size_t count) {
  if (count == 0) return true;
  char* room = builder_room(out, count);
  if (!room) return false;
  std::memcpy(room, data, count);
  out->length += count;
  return true;
}

void builder_release(ResultBuilder* out) {
  if (!out->scratch) return;
  scratch_resize(out->scratch, 0);
}

char* scratch_resize(ScratchBlock* block, size_t size) {
  void* resized = nullptr;
  if (block->resize) {
    if (block->data || size > 0) {
      resized = block->resize(block->resize_context, block->data, block->size, size);
    }
  } else if (size > 0) {
    resized = std::realloc(block->data, size);
  } else {
    std::free(block->data);
  }
  if (size == 0) {
    block->data = nullptr;
    block->size = 0;
    return nullptr;
  }
  if (!resized) return nullptr;
  block->data = static_cast<char*>(resized);
  block->size = size;
  return block->data;
}

// ---- the receive patterns ----

namespace {

// The least room offered to a receive that bypasses the window; later offers grow with the
// result, so a large read needs few calls and few reallocations.
constexpr size_t kDirectStep = 65536;
// How much of a large result's room is made present before a receive fills it: faulting pages
// in one request costs less than a fault per page as the receive copies, and no more than this
// is made present ahead, so a stream that ends early leaves little touched in vain.
constexpr size_t kDirectPrefault = size_t(1) << 20;

// Receives straight into the result, bypassing the window: for reads of a window or more the
// window would only add a copy, and nothing is read beyond `room`, so what is not asked for
// stays with the socket.
int receive_direct(StreamBuffer* buffer, ResultBuilder* out, size_t room, size_t* got) {
  *got = 0;
  char* into = builder_room(out, room);
  if (!into) return kOutOfMemory;
  // Once per step ahead: a stream that trickles in must not cost a request per receive.
  if (out->capacity >= kLargeResult && out->length >= out->present) {
    const size_t ahead = std::min(room, kDirectPrefault);
    prefault_range(into, ahead);
    out->present = out->length + ahead;
  }
  IoDriver* driver = buffer->driver;
  const int result = driver->receive_fn(driver->context, into, room, got, buffer->limits);
  *got = std::min(*got, room);
  out->length += *got;
  buffer->bytes_received += static_cast<uint32_t>(*got);
  return result;
}

size_t direct_room(const ResultBuilder* out) { return std::max(kDirectStep, out->length); }

// Adds the bytes of a line before its LF, dropping every CR wherever it stands. The common line
// has none, or one just before the LF, and goes in as one run.
bool add_line_run(ResultBuilder* out, const char* data, size_t run, bool last) {
  const char* cr = static_cast<const char*>(std::memchr(data, '\r', run));
  if (last && (!cr || cr == data + run - 1)) return builder_refer(out, data, cr ? run - 1 : run);
  const char* end = data + run;
  while (cr) {
    if (!builder_copy(out, data, static_cast<size_t>(cr - data))) return false;
    data = cr + 1;
    cr = static_cast<const char*>(std::memchr(data, '\r', static_cast<size_t>(end - data)));
  }
  return builder_copy(out, data, static_cast<size_t>(end - data));
}

}  // namespace

int stream_take_count(StreamBuffer* buffer, size_t wanted, ResultBuilder* out) {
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
      // The last run is referred to: nothing refills the window before the result is taken.
      const bool added =
          count == missing ? builder_refer(out, data, count) : builder_copy(out, data, count);
      if (!added) return kOutOfMemory;
      stream_consume(buffer, count);
      total += count;
    }
    if (result != kIoDone) return result;
    if (total >= wanted) return kIoDone;
  }
}

int stream_take_all(StreamBuffer* buffer, ResultBuilder* out) {
  size_t total = buffer->tail - buffer->head;
  if (!builder_copy(out, buffer->storage + buffer->head, total)) return kOutOfMemory;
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

int stream_take_line(StreamBuffer* buffer, ResultBuilder* out) {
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
      if (!add_line_run(out, data, run, true)) return kOutOfMemory;
      stream_consume(buffer, run + 1);  // the LF is consumed, never part of the line
      return kIoDone;
    }
    if (allowed < count) {  // neither the allowed bytes nor the one after them hold the LF
      if (!add_line_run(out, data, allowed, false)) return kOutOfMemory;
      stream_consume(buffer, allowed);
      return kLineTooLong;
    }
    if (!add_line_run(out, data, count, false)) return kOutOfMemory;
    stream_consume(buffer, count);
    allowed -= count;
  }
}
