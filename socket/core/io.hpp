// The I/O vocabulary shared by the platform layer, the stream buffer and the socket objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timeout.hpp"

// A platform socket: a descriptor, or kInvalidSocket once closed.
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Status of a timed operation: 0 or a negative value below, or a positive platform error code.
enum IoResult : int {
  kIoDone = 0,
  kIoTimeout = -1,
  kIoClosed = -2,
  kIoUnknown = -3,
};

// "timeout", "closed", "unknown error" (also for every code that is not a status); none for done.
const char* io_message(int status);

// One run of bytes of a gathered send.
struct IoPiece {
  const char* data;
  size_t count;
};

// How a stream buffer reaches its socket without knowing what it is. gather_fn, when a driver
// has one, sends several runs with one platform call, as send_fn sends one; null: each run
// goes through send_fn.
struct IoDriver {
  void* context;
  int (*send_fn)(void* context, const char* data, size_t count, size_t* sent, TimeoutState* limits);
  int (*receive_fn)(void* context, char* buffer, size_t capacity, size_t* received,
                    TimeoutState* limits);
  const char* (*error_fn)(void* context, int code);
  int (*gather_fn)(void* context, const IoPiece* pieces, size_t count, size_t* sent,
                   TimeoutState* limits) = nullptr;
};
