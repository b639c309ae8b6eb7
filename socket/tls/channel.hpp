// A TLS channel: one OpenSSL connection over a non-blocking socket, driven by the same timed
// loops as plain sockets. OpenSSL does the protocol; this unit runs its calls until they finish
// or the limits run out, and turns its errors into plain messages. No Lua here.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "io.hpp"

// Statuses of a channel besides the IoResult ones and platform codes.
constexpr int kTlsFailed = -20;     // a protocol failure; the message is in the channel
constexpr int kTlsTruncated = -21;  // the peer closed without close_notify: "closed", never an end

constexpr size_t kTlsNameRoom = 256;  // a host name (253 at most) or an address text
constexpr size_t kTlsMessageRoom = 320;

struct TlsChannel {
  SocketHandle handle;
  int io_status;  // the socket's last failure under OpenSSL's reads and writes (0: none)
  int failure;    // the status that ended the channel; every later operation reports it
  bool established;
  bool peer_closed;  // the peer's close_notify arrived
  bool wants_write;  // the last call that had to wait waited to write (else to read)
  SSL* ssl;          // null until attached, and again once closed
  char expected_name[kTlsNameRoom];  // the name (or address) the certificate must carry
  char message[kTlsMessageRoom];     // the text of kTlsFailed
};

void channel_init(TlsChannel* channel);

// Gives the channel its OpenSSL connection over channel->handle, in the client or server role.
// False (and the message set) when OpenSSL has no memory for it.
bool channel_attach(TlsChannel* channel, SSL_CTX* context, bool server);

// For a client: the name sent as SNI, and checked against the certificate when the context
// verifies (an IP address literal is checked as an address and never sent). False when
// OpenSSL refuses the name.
bool channel_expect_name(TlsChannel* channel, const char* name);

// Each runs until done, a failure, or the limits' time-out (already started by the caller).
// Reads and writes run the handshake first when it has not completed.
int channel_handshake(TlsChannel* channel, TimeoutState* limits);
int channel_read(TlsChannel* channel, char* buffer, size_t capacity, size_t* received,
                 TimeoutState* limits);
int channel_write(TlsChannel* channel, const char* data, size_t count, size_t* sent,
                  TimeoutState* limits);

// Decrypted bytes wait in OpenSSL.
bool channel_pending(const TlsChannel* channel);

// Sends close_notify without waiting when the connection is in a state to, then frees the
// OpenSSL connection and closes the socket. Closing twice does nothing.
void channel_close(TlsChannel* channel);
// Sends close_notify without waiting, where the connection is in a state to.
void channel_notify_close(TlsChannel* channel);

// The message of a status: the channel's own text for kTlsFailed, "closed" for a truncation,
// the platform's text otherwise.
const char* channel_message(const TlsChannel* channel, int status);
