// The stream buffer's binding: the receive, send and statistics method bodies of stream
// sockets over the window of stream.hpp, and the module field MAXLINE.
#pragma once

#include "lua_compat.hpp"
#include "stream.hpp"

// The line limit that new stream objects take: the module field MAXLINE as it is now (a
// number; math.huge for none), or the default when it is not a number.
size_t stream_line_limit(lua_State* L);

// Method bodies for tcp{client}; the object at index 1 is already checked.
int stream_send(lua_State* L, StreamBuffer* buffer);
// sendv(strings [, n]): the strings strings[1 .. n] (n: #strings) sent one after the other as
// one send of their concatenation would send it, without making that string. Returns what
// send returns, counting bytes from the first string.
int stream_send_table(lua_State* L, StreamBuffer* buffer);
int stream_receive(lua_State* L, StreamBuffer* buffer);
// Sends count bytes as one send(data) would (a new operation for the object's limits, steps of
// the window size); sent is what the platform accepted. For native callers whose bytes are
// not a Lua string; the status is the driver's (its message: stream_message).
int stream_send_bytes(StreamBuffer* buffer, const char* data, size_t count, size_t* sent);
// The message of a driver status, as send and receive give it.
const char* stream_message(StreamBuffer* buffer, int status);
// receivesome([size]): what has arrived, 1 to size bytes (default and most: the window): the
// window's unread bytes, or else what one platform receive brings (waiting within the object's
// limits, as receive does); nil and the message when nothing came.
int stream_receive_some(lua_State* L, StreamBuffer* buffer);
// receiveheaders([headers [, limit]]): a header block read line by line as receive("*l") reads
// lines (each line an operation of its own, as for the timeouts), up to the empty line, into
// `headers` (a new table when absent): names in lower case, values after the white space that
// follows the colon, continuation lines (starting with white space) appended as they are,
// repeated names joined by ", ". Returns the table; or nil and "malformed reponse headers" for
// a line without a colon, "headers too long" once the lines, each counted with two bytes for
// its line end, pass `limit` bytes (default: none), or the message of a failed read.
int stream_receive_headers(lua_State* L, StreamBuffer* buffer);
int stream_getstats(lua_State* L, StreamBuffer* buffer);
int stream_setstats(lua_State* L, StreamBuffer* buffer);

// Registration step: the field MAXLINE (the default line limit) and nothing else.
int open_buffer(lua_State* L);
