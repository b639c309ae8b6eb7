/* Helpers shared by the benchmark peers: every failure ends the process with a message. */
#ifndef TCP_BENCH_COMMON_H
#define TCP_BENCH_COMMON_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

static void die(const char* what) {
  fprintf(stderr, "%s: %s\n", what, strerror(errno));
  exit(1);
}

static void send_all(int fd, const char* data, size_t count) {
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

#endif
