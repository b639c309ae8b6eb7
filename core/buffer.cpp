// Placeholder until the stream buffer lands: just enough for TCP objects to link.
#include "buffer.hpp"

#include "steps.hpp"

// Starts a stream's bookkeeping with the creation time, zeroed counters and an empty window, since
// head equal to tail means nothing is buffered. The driver and limits are kept as pointers, so
// both must outlive their use through the buffer.
void stream_init(StreamBuffer* buffer, IoDriver* driver, TimeoutState* limits) {
  buffer->created_at = clock_now();
  buffer->bytes_sent = buffer->bytes_received = 0;
  buffer->driver = driver;
  buffer->limits = limits;
  buffer->head = buffer->tail = 0;
}
bool stream_empty(const StreamBuffer* buffer) { return buffer->head >= buffer->tail; }
int stream_send(lua_State*, StreamBuffer*) { return 0; }
int stream_receive(lua_State*, StreamBuffer*) { return 0; }
int stream_getstats(lua_State*, StreamBuffer*) { return 0; }
int stream_setstats(lua_State*, StreamBuffer*) { return 0; }

int open_buffer(lua_State*) { return 0; }
