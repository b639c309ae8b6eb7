// The receive window and send path of stream sockets: line, count and until-closed reads with
// an optional prefix, ranged sends, and transfer statistics.
#pragma once

#include <cstdint>

#include "io.hpp"
#include "lua_compat.hpp"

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
// The line limit that new stream objects take: the module field MAXLINE as it is now (a
// number; math.huge for none), or the default when it is not a number.
size_t stream_line_limit(lua_State* L);
bool stream_empty(const StreamBuffer* buffer);

// The unread bytes of the window, refilled by one platform receive (of up to the window size)
// when it is empty; the status is that receive's, or done when no refill was needed.
int stream_peek(StreamBuffer* buffer, const char** data, size_t* count);
// Marks count unread bytes as handed out.
void stream_consume(StreamBuffer* buffer, size_t count);
// The line at the front of the window when it lies there whole, within the line limit, and
// needs no CR removed but a final one: it is consumed, exactly as receive("*l") without a
// prefix would, and stays readable at *line until the window is next refilled. False (nothing
// consumed) otherwise.
bool stream_window_line(StreamBuffer* buffer, const char** line, size_t* length);
// Sends count bytes in steps of at most the window size; sent is what the platform accepted.
int stream_send_range(StreamBuffer* buffer, const char* data, size_t count, size_t* sent);

// Method bodies for tcp{client}; the object at index 1 is already checked.
int stream_send(lua_State* L, StreamBuffer* buffer);
int stream_receive(lua_State* L, StreamBuffer* buffer);
int stream_getstats(lua_State* L, StreamBuffer* buffer);
int stream_setstats(lua_State* L, StreamBuffer* buffer);

// Registration step: the field MAXLINE (the default line limit) and nothing else.
int open_buffer(lua_State* L);
