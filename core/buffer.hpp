// The receive window and send path of stream sockets: line, count and until-closed reads with
// an optional prefix, ranged sends, and transfer statistics.
#pragma once

#include <cstdint>
#include <lua.hpp>

#include "io.hpp"

constexpr uint32_t kStreamWindow = 8192;

struct StreamBuffer {
  double created_at;
  uint32_t bytes_sent;
  uint32_t bytes_received;
  IoDriver* driver;
  TimeoutState* limits;
  uint32_t head;
  uint32_t tail;
  char storage[kStreamWindow];
};

void stream_init(StreamBuffer* buffer, IoDriver* driver, TimeoutState* limits);
bool stream_empty(const StreamBuffer* buffer);

// Method bodies for tcp{client}; the object at index 1 is already checked.
int stream_send(lua_State* L, StreamBuffer* buffer);
int stream_receive(lua_State* L, StreamBuffer* buffer);
int stream_getstats(lua_State* L, StreamBuffer* buffer);
int stream_setstats(lua_State* L, StreamBuffer* buffer);

// Registration step: the buffer adds no module functions.
int open_buffer(lua_State* L);
