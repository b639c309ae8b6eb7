// The C reference of the many-connections run: a level-triggered epoll echo server. Serves
// COUNT connections and exits once all of them are closed (or after LIMIT seconds without
// events). Prints its port first, then "peak_kib=... base_kib=...".
//   epoll_server COUNT [LIMIT]
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/epoll.h>

#include "peer.h"

// Echo bytes the socket did not take yet. A non-zero length marks a connection that waits for
// EPOLLOUT only and is not read until the rest has gone.
typedef struct {
  unsigned char* pending;
  size_t length;
} Conn;

// Takes the field name without its colon: for "VmRSS" the number is parsed from offset 6, just
// past the colon, and atol skips the blanks. Gives 0 when the field or the file cannot be read.
static long status_kib(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long v = 0;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, field, strlen(field)) == 0) v = atol(line + strlen(field) + 1);
  if (f) fclose(f);
  return v;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int count = atoi(argv[1]);
  const int limit = argc > 2 ? atoi(argv[2]) : 60;
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(0);
  if (bind(server, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
  if (listen(server, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  getsockname(server, (struct sockaddr*)&a, &len);
  printf("%d\n", ntohs(a.sin_port));
  // Output to a pipe is held back in stdio's buffer, so a reader waiting for the port would
  // otherwise not see it yet.
  fflush(stdout);
  // Measured before the connection table and the connections exist, so that the peak can be
  // compared with it.
  const long base = status_kib("VmRSS");
  // Lets the accept loop below end on an empty queue instead of blocking there.
  fcntl(server, F_SETFL, O_NONBLOCK);
  const int ep = epoll_create1(0);
  struct epoll_event e = {.events = EPOLLIN, .data.fd = server};
  epoll_ctl(ep, EPOLL_CTL_ADD, server, &e);
  // Indexed by descriptor; the zeroed entries mean nothing pending.
  Conn* conns = calloc(65536, sizeof(Conn));
  unsigned char buffer[8192];
  int accepted = 0, open = 0;
  struct epoll_event events[256];
  // Both tests are needed: with COUNT 2, a first connection that closes before the second arrives
  // leaves open at 0 but accepted at 1, and the loop goes on.
  while (accepted < count || open > 0) {
    const int n = epoll_wait(ep, events, 256, limit * 1000);
    if (n <= 0) break;
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == server) {
        int c;
        while ((c = accept4(server, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
          ++accepted;
          ++open;
        }
        continue;
      }
      Conn* c = &conns[fd];
      if ((events[k].events & EPOLLOUT) && c->length) {
        const ssize_t w = send(fd, c->pending, c->length, MSG_NOSIGNAL);
        if (w > 0) {
          // If 3000 of 5000 pending bytes went out, the last 2000 move to the front, the order of
          // the echo kept.
          memmove(c->pending, c->pending + w, c->length - (size_t)w);
          c->length -= (size_t)w;
        }
        if (!c->length) {
          struct epoll_event m = {.events = EPOLLIN, .data.fd = fd};
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &m);
        }
        continue;
      }
      if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || c->length) continue;
      const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        // The kernel may give the same descriptor number to the next connection, which must find
        // its entry empty.
        free(c->pending);
        c->pending = NULL;
        c->length = 0;
        close(fd);
        --open;
        continue;
      }
      const ssize_t w = send(fd, buffer, (size_t)r, MSG_NOSIGNAL);
      const size_t done = w > 0 ? (size_t)w : 0;
      // Of 8192 bytes read with 5000 sent, 3192 are kept. Reading stops until they are gone, so a
      // connection never holds more than one buffer's worth.
      if (done < (size_t)r) {
        c->pending = realloc(c->pending, (size_t)r - done);
        memcpy(c->pending, buffer + done, (size_t)r - done);
        c->length = (size_t)r - done;
        struct epoll_event m = {.events = EPOLLOUT, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &m);
      }
    }
  }
  printf("peak_kib=%ld base_kib=%ld connections=%d\n", status_kib("VmHWM"), base, accepted);
  return 0;
}
