/* The server of the TCP benchmarks. Listens on 127.0.0.1 (::1 when the environment's BENCH_HOST
 * is an IPv6 address) at a port of the system's choice,
 * prints the port, serves one connection in the given mode and exits:
 *   source BYTES   send BYTES bytes in 64 KiB writes, then close
 *   lines COUNT    send COUNT lines of 40 bytes (39 characters and LF), then close
 *   sink           read until the client shuts down its side, then answer the byte count
 *   echo           send back whatever arrives, until the client closes
 * It gives up after 120 s in any case. */
#include <netinet/tcp.h>

#include "peer.h"

enum { kBlock = 65536, kLine = 40 };

static int serve_one(void) {
  int port = 0;
  int listener = bench_over_ipv6() ? listen_loopback6(1, &port) : listen_loopback(1, &port);
  printf("%d\n", port);
  fflush(stdout);
  int conn = accept(listener, NULL, NULL);
  if (conn < 0) die("accept");
  close(listener);
  return conn;
}

static void source(int conn, unsigned long long total) {
  static char block[kBlock];
  memset(block, 'b', sizeof block);
  while (total > 0) {
    size_t step = total < sizeof block ? (size_t)total : sizeof block;
    send_all(conn, block, step);
    total -= step;
  }
}

static void lines(int conn, unsigned long long count) {
  /* Whole lines in each write, so the client sees lines cut at every possible place. */
  enum { kPerWrite = 1638 };
  static char batch[kPerWrite * kLine];
  for (int i = 0; i < kPerWrite; ++i) {
    memset(batch + i * kLine, 'a' + i % 26, kLine - 1);
    batch[i * kLine + kLine - 1] = '\n';
  }
  while (count > 0) {
    unsigned long long n = count < kPerWrite ? count : kPerWrite;
    send_all(conn, batch, (size_t)n * kLine);
    count -= n;
  }
}

static void sink(int conn) {
  static char block[kBlock];
  unsigned long long total = 0;
  for (;;) {
    ssize_t n = recv(conn, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("recv");
    if (n == 0) break;
    total += (unsigned long long)n;
  }
  char answer[32];
  int size = snprintf(answer, sizeof answer, "%llu\n", total);
  send_all(conn, answer, (size_t)size);
}

static void echo(int conn) {
  int on = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  static char block[kBlock];
  for (;;) {
    ssize_t n = recv(conn, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send_all(conn, block, (size_t)n);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s source BYTES | lines COUNT | sink | echo\n", argv[0]);
    return 2;
  }
  alarm(120);
  const char* mode = argv[1];
  unsigned long long amount = argc > 2 ? strtoull(argv[2], NULL, 10) : 0;
  int conn = serve_one();
  if (strcmp(mode, "source") == 0) {
    source(conn, amount);
  } else if (strcmp(mode, "lines") == 0) {
    lines(conn, amount);
  } else if (strcmp(mode, "sink") == 0) {
    sink(conn);
  } else if (strcmp(mode, "echo") == 0) {
    echo(conn);
  } else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  close(conn);
  return 0;
}
