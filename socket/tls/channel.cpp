// The channel's OpenSSL connection reads and writes its socket through a BIO of our own, which
// calls the platform layer without waiting: sends never raise SIGPIPE, and a socket failure is
// kept as the platform's status for the message. The waits happen here, between OpenSSL's
// calls, under the caller's limits.
#include "channel.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "platform.hpp"

namespace {

// Limits under which a platform call tries once and reports kIoTimeout instead of waiting.
TimeoutState no_wait() {
  TimeoutState limits;
  limits_init(&limits, 0, -1);
  limits.started_at = 0;
  return limits;
}

int bio_write(BIO* bio, const char* data, int count) {
  auto* channel = static_cast<TlsChannel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  TimeoutState limits = no_wait();
  size_t sent = 0;
  const int r = plat_send(&channel->handle, data, static_cast<size_t>(count), &sent, &limits);
  if (sent > 0) return static_cast<int>(sent);
  if (r == kIoTimeout) {
    BIO_set_retry_write(bio);
  } else {
    channel->io_status = r == kIoDone ? kIoClosed : r;
  }
  return -1;
}

int bio_read(BIO* bio, char* buffer, int capacity) {
  auto* channel = static_cast<TlsChannel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  TimeoutState limits = no_wait();
  size_t received = 0;
  const int r =
      plat_receive(&channel->handle, buffer, static_cast<size_t>(capacity), &received, &limits);
  if (received > 0) return static_cast<int>(received);
  if (r == kIoTimeout) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (r == kIoClosed) return 0;  // the end of the stream
  channel->io_status = r;
  return -1;
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* make_socket_method() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netwire socket");
  if (!method) return nullptr;
  BIO_meth_set_write(method, bio_write);
  BIO_meth_set_read(method, bio_read);
  BIO_meth_set_ctrl(method, bio_ctrl);
  BIO_meth_set_create(method, bio_create);
  return method;
}

// One method for the process, made on first use (a function-local static starts once, even
// when several threads each load the module into their own state).
BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = make_socket_method();
  return method;
}

void set_message(TlsChannel* channel, const char* text) {
  std::snprintf(channel->message, sizeof channel->message, "%s", text);
}

// Reasons with which OpenSSL gives up on bytes that are no TLS record at all: what a plain-text
// server answers (a greeting, an HTTP response) reads as a record of no known version.
bool not_a_record(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_WRONG_SSL_VERSION:
      return true;
    default:
      return false;
  }
}

// The failure OpenSSL reported as SSL_ERROR_SSL, as a status with its message.
int protocol_failure(TlsChannel* channel) {
  const unsigned long error = ERR_peek_error();
  const int reason = ERR_GET_REASON(error);
  if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return kTlsTruncated;
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long verdict = SSL_get_verify_result(channel->ssl);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      std::snprintf(channel->message, sizeof channel->message, "host name mismatch: %s",
                    channel->expected_name);
    } else {
      std::snprintf(channel->message, sizeof channel->message, "certificate verify failed: %s",
                    X509_verify_cert_error_string(verdict));
    }
    return kTlsFailed;
  }
  if (!channel->established && not_a_record(reason)) {
    set_message(channel, "not a TLS peer");
    return kTlsFailed;
  }
  const char* text = ERR_reason_error_string(error);
  set_message(channel, text ? text : "TLS failure");
  return kTlsFailed;
}

// What an OpenSSL call that did not succeed asks for: a wait (then kRetry), or a final status.
constexpr int kRetry = 1 << 30;

int settle(TlsChannel* channel, int returned, TimeoutState* limits) {
  const int error = SSL_get_error(channel->ssl, returned);
  int status = kTlsFailed;
  switch (error) {
    case SSL_ERROR_WANT_READ: {
      channel->wants_write = false;
      const int r = plat_wait(&channel->handle, WaitMode::Read, limits);
      return r == kIoDone ? kRetry : r;  // a time-out ends this call, not the channel
    }
    case SSL_ERROR_WANT_WRITE: {
      channel->wants_write = true;
      const int r = plat_wait(&channel->handle, WaitMode::Write, limits);
      return r == kIoDone ? kRetry : r;
    }
    case SSL_ERROR_ZERO_RETURN:
      channel->peer_closed = true;
      return kIoClosed;
    case SSL_ERROR_SYSCALL:
      // The socket failed, or (with nothing in OpenSSL's queue) it ended mid-record.
      if (channel->io_status != 0) {
        status = channel->io_status;
      } else {
        status = channel->established ? kTlsTruncated : kIoClosed;
      }
      break;
    case SSL_ERROR_SSL:
      status = protocol_failure(channel);
      if (status == kTlsTruncated && !channel->established) status = kIoClosed;
      break;
    default:
      set_message(channel, "TLS failure");
      break;
  }
  // OpenSSL's connection is broken now: nothing more may be sent or read on it.
  channel->failure = status;
  ERR_clear_error();
  return status;
}

// Clears what an earlier call may have left, so that the next failure reads its own reason.
void begin_call(TlsChannel* channel) {
  ERR_clear_error();
  channel->io_status = 0;
}

}  // namespace

void channel_init(TlsChannel* channel) {
  channel->handle = kInvalidSocket;
  channel->io_status = 0;
  channel->failure = 0;
  channel->established = false;
  channel->peer_closed = false;
  channel->wants_write = false;
  channel->ssl = nullptr;
  channel->expected_name[0] = '\0';
  channel->message[0] = '\0';
}

bool channel_attach(TlsChannel* channel, SSL_CTX* context, bool server) {
  BIO_METHOD* method = socket_method();
  SSL* ssl = method ? SSL_new(context) : nullptr;
  BIO* bio = ssl ? BIO_new(method) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    set_message(channel, "not enough memory");
    return false;
  }
  BIO_set_data(bio, channel);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, channel);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  channel->ssl = ssl;
  return true;
}

bool channel_expect_name(TlsChannel* channel, const char* name) {
  std::snprintf(channel->expected_name, sizeof channel->expected_name, "%s", name);
  X509_VERIFY_PARAM* check = SSL_get0_param(channel->ssl);
  // An address literal is matched against the certificate's addresses, and never sent as SNI.
  // An IPv6 zone ("fe80::1%eth0") names a link of this host, which no certificate carries.
  char address[kTlsNameRoom];
  std::snprintf(address, sizeof address, "%.*s", static_cast<int>(std::strcspn(name, "%")), name);
  if (X509_VERIFY_PARAM_set1_ip_asc(check, address) == 1) return true;
  ERR_clear_error();
  const bool named =
      SSL_set_tlsext_host_name(channel->ssl, name) == 1 && SSL_set1_host(channel->ssl, name) == 1;
  if (!named) {
    set_message(channel, "invalid server name");
    ERR_clear_error();
  }
  return named;
}

int channel_handshake(TlsChannel* channel, TimeoutState* limits) {
  // A closed channel says so, whatever ended it before.
  if (!channel->ssl) return kIoClosed;
  if (channel->failure) return channel->failure;
  while (!channel->established) {
    begin_call(channel);
    const int r = SSL_do_handshake(channel->ssl);
    if (r == 1) {
      channel->established = true;
      break;
    }
    const int status = settle(channel, r, limits);
    if (status != kRetry) return status;
  }
  return kIoDone;
}

int channel_read(TlsChannel* channel, char* buffer, size_t capacity, size_t* received,
                 TimeoutState* limits) {
  *received = 0;
  const int ready = channel_handshake(channel, limits);
  if (ready != kIoDone) return ready;
  if (channel->peer_closed) return kIoClosed;
  for (;;) {
    begin_call(channel);
    if (SSL_read_ex(channel->ssl, buffer, capacity, received) == 1) return kIoDone;
    const int status = settle(channel, 0, limits);
    if (status != kRetry) return status;
  }
}

int channel_write(TlsChannel* channel, const char* data, size_t count, size_t* sent,
                  TimeoutState* limits) {
  *sent = 0;
  const int ready = channel_handshake(channel, limits);
  if (ready != kIoDone) return ready;
  for (;;) {
    begin_call(channel);
    if (SSL_write_ex(channel->ssl, data, count, sent) == 1) return kIoDone;
    const int status = settle(channel, 0, limits);
    // The peer's close_notify ends its sending, not ours; a write that meets it failed anyway.
    if (status != kRetry) return status;
  }
}

bool channel_pending(const TlsChannel* channel) {
  return channel->ssl && SSL_pending(channel->ssl) > 0;
}

void channel_notify_close(TlsChannel* channel) {
  // OpenSSL must not be asked to shut down a connection it reported broken, nor one whose
  // handshake never finished.
  if (!channel->ssl || channel->failure || !channel->established) return;
  begin_call(channel);
  SSL_shutdown(channel->ssl);
  ERR_clear_error();
}

namespace {

// Reads and drops what the peer sent that nobody read (TLS 1.3 sends session tickets after the
// handshake, which a connection that only writes never reads), without waiting: a socket
// closed with unread bytes resets the connection, and a reset makes the peer's system drop
// what it had not yet read of ours, the end of an upload.
void drain(TlsChannel* channel) {
  TimeoutState limits = no_wait();
  char scrap[4096];
  for (int i = 0; i < 64; ++i) {
    size_t received = 0;
    if (plat_receive(&channel->handle, scrap, sizeof scrap, &received, &limits) != kIoDone ||
        received == 0) {
      return;
    }
  }
}

}  // namespace

void channel_close(TlsChannel* channel) {
  channel_notify_close(channel);
  SSL_free(channel->ssl);
  channel->ssl = nullptr;
  if (channel->handle != kInvalidSocket) drain(channel);
  plat_destroy(&channel->handle);
}

const char* channel_message(const TlsChannel* channel, int status) {
  if (status == kTlsFailed) return channel->message;
  if (status == kTlsTruncated) return "closed";
  return plat_io_message(nullptr, status);
}
