// Load generator for the echo run: opens COUNT connections to 127.0.0.1:PORT and holds all of
// them open at once; then every connection sends BYTES bytes of its own pattern and reads
// them back, and only when every connection has its echo complete are they all closed.
// Prints one line: "connections=N bytes=B mismatched=M short=S seconds=T".
//   load_gen PORT COUNT BYTES
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "peer.h"

typedef struct {
  int fd;
  size_t sent, received;
  int mismatched;
} Conn;

// Byte i of connection c: different for every connection, so crossed streams show.
static unsigned char pattern_byte(size_t c, size_t i) {
  return (unsigned char)((i * 131u + c * 7u + (i >> 9)) & 0xff);
}

static int open_connection(const struct sockaddr_in* to) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, (const struct sockaddr*)to, sizeof *to) == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    close(fd);
    usleep(20000);  // the server's accept queue is full: let it catch up
  }
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: load_gen PORT COUNT BYTES\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const size_t count = (size_t)atol(argv[2]);
  const size_t bytes = (size_t)atol(argv[3]);
  const struct sockaddr_in to = loopback(port);

  Conn* conns = calloc(count, sizeof *conns);
  int ep = epoll_create1(0);
  const double started = now_seconds();
  for (size_t c = 0; c < count; ++c) {
    conns[c].fd = open_connection(&to);
    if (conns[c].fd < 0) {
      fprintf(stderr, "connection %zu failed: %s\n", c, strerror(errno));
      return 1;
    }
    struct epoll_event ev = {EPOLLIN | EPOLLOUT, {.u64 = c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[c].fd, &ev);
  }

  unsigned char out[16384], in[16384];
  size_t complete = 0, short_closed = 0, mismatched = 0;
  struct epoll_event events[512];
  while (complete + short_closed < count) {
    const int n = epoll_wait(ep, events, 512, 30000);
    if (n == 0) {
      fprintf(stderr, "no progress for 30 s\n");
      break;
    }
    for (int k = 0; k < n; ++k) {
      Conn* conn = &conns[events[k].data.u64];
      const size_t c = (size_t)events[k].data.u64;
      if (conn->received == bytes) continue;
      if ((events[k].events & EPOLLOUT) && conn->sent < bytes) {
        size_t want = bytes - conn->sent;
        if (want > sizeof out) want = sizeof out;
        for (size_t i = 0; i < want; ++i) out[i] = pattern_byte(c, conn->sent + i);
        const ssize_t w = send(conn->fd, out, want, MSG_NOSIGNAL);
        if (w > 0) conn->sent += (size_t)w;
        if (conn->sent == bytes) {
          struct epoll_event ev = {EPOLLIN, {.u64 = c}};
          epoll_ctl(ep, EPOLL_CTL_MOD, conn->fd, &ev);
        }
      }
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const ssize_t r = recv(conn->fd, in, sizeof in, 0);
        if (r > 0) {
          for (ssize_t i = 0; i < r; ++i)
            if (in[i] != pattern_byte(c, conn->received + (size_t)i)) conn->mismatched = 1;
          conn->received += (size_t)r;
          if (conn->received == bytes) {
            ++complete;
            mismatched += (size_t)conn->mismatched;
            epoll_ctl(ep, EPOLL_CTL_DEL, conn->fd, NULL);
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ++short_closed;
          epoll_ctl(ep, EPOLL_CTL_DEL, conn->fd, NULL);
          conn->received = bytes;  // counted; never looked at again
        }
      }
    }
  }
  const double seconds = now_seconds() - started;
  for (size_t c = 0; c < count; ++c) close(conns[c].fd);
  printf("connections=%zu bytes=%zu mismatched=%zu short=%zu seconds=%.3f\n", complete,
         complete * bytes * 2, mismatched, count - complete, seconds);
  return mismatched || complete != count ? 1 : 0;
}
