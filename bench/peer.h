/* What the C peers of the benchmarks share: every failure ends the process with a message;
 * sockets are on loopback (IPv4, or ::1 where a benchmark asks) and blocking; the clock is the monotonic one. */
#ifndef BENCH_PEER_H
#define BENCH_PEER_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static inline void die(const char* what) {
  fprintf(stderr, "%s: %s\n", what, strerror(errno));
  exit(1);
}

static inline double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/* A TCP connection to 127.0.0.1:port. */
static inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in a = loopback(port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) < 0) die("connect");
  return fd;
}

/* The same on ::1, for the benchmarks that compare the two families. */
static inline struct sockaddr_in6 loopback6(int port) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons((unsigned short)port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

/* Whether the benchmark runs over ::1: the environment's BENCH_HOST is an IPv6 address. */
static inline int bench_over_ipv6(void) {
  const char* host = getenv("BENCH_HOST");
  return host && strchr(host, ':') != NULL;
}

static inline int connect_loopback6(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in6 a = loopback6(port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) < 0) die("connect");
  return fd;
}

static inline int listen_loopback6(int backlog, int* port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in6 a = loopback6(0);
  socklen_t length = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) die("bind");
  if (listen(fd, backlog) < 0) die("listen");
  if (getsockname(fd, (struct sockaddr*)&a, &length) < 0) die("getsockname");
  *port = ntohs(a.sin6_port);
  return fd;
}

/* A TCP socket listening on an ephemeral loopback port, which is stored in *port. */
static inline int listen_loopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) die("bind");
  if (listen(fd, backlog) < 0) die("listen");
  if (getsockname(fd, (struct sockaddr*)&a, &length) < 0) die("getsockname");
  *port = ntohs(a.sin_port);
  return fd;
}

static inline void send_all(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("send");
    }
    data += n;
    count -= (size_t)n;
  }
}

/* What one recv brings (0 at the end of the stream), a signal aside. */
static inline ssize_t receive_some(int fd, char* into, size_t room) {
  for (;;) {
    ssize_t n = recv(fd, into, room, 0);
    if (n >= 0) return n;
    if (errno != EINTR) die("recv");
  }
}

#endif
