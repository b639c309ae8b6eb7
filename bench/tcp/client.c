/* The C reference client of the TCP benchmarks: plain blocking calls, the fastest a program
 * can move the data on this machine.
 *   client MODE PORT AMOUNT   modes: recv, send, lines, pingpong, all (see run.sh), and
 *                             send-steps: send in 8 KiB calls, the steps our library takes
 * Prints "seconds count peak_rss_kib"; the count is what it checked. */
#include <netinet/tcp.h>

#include "peer.h"

enum { kBlock = 65536 };

/* Gives -1 when the peak cannot be read, which keeps that apart from a real figure. */
static long peak_rss_kib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (status && fgets(line, sizeof line, status)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  if (status) fclose(status);
  return kib;
}

/* Runs until the peer closes; the total is compared with AMOUNT only in main. */
static unsigned long long bulk_receive(int fd) {
  static char block[kBlock];
  unsigned long long total = 0;
  ssize_t n;
  while ((n = receive_some(fd, block, sizeof block)) > 0) total += (unsigned long long)n;
  return total;
}

/* 64 KiB per call, or `step` bytes per call to show what steps of that size cost. */
static unsigned long long bulk_send(int fd, unsigned long long amount, size_t step_size) {
  /* Sent again for every step, so step_size must not exceed kBlock. */
  static char block[kBlock];
  memset(block, 's', sizeof block);
  for (unsigned long long left = amount; left > 0;) {
    /* With 64 KiB steps an amount of 100000 goes out as 65536 and then 34464 bytes. */
    size_t step = left < step_size ? (size_t)left : step_size;
    send_all(fd, block, step);
    left -= step;
  }
  /* Closes only the sending side: the peer sees the end of the data, and its answer can still be
     read. */
  shutdown(fd, SHUT_WR);
  char answer[32] = {0};
  size_t have = 0;
  ssize_t n;
  /* The answer is a decimal number in text, read until the peer closes or 31 bytes have come. The
     last byte stays zero and ends the string. */
  while (have < sizeof answer - 1 &&
         (n = receive_some(fd, answer + have, sizeof answer - 1 - have)) > 0)
    have += (size_t)n;
  return strtoull(answer, NULL, 10);
}

/* Counts newlines, so a line split over two reads counts once and a last line without its newline
   does not count. */
static unsigned long long count_lines(int fd) {
  static char block[kBlock];
  unsigned long long lines = 0;
  ssize_t n;
  while ((n = receive_some(fd, block, sizeof block)) > 0) {
    const char* at = block;
    const char* end = block + n;
    /* After a newline in the last byte, at equals end and the search over zero bytes gives NULL. */
    while ((at = memchr(at, '\n', (size_t)(end - at))) != NULL) {
      ++lines;
      ++at;
    }
  }
  return lines;
}

static unsigned long long ping_pong(int fd, unsigned long long rounds) {
  int on = 1;
  /* Without this, small sends could be held back while earlier data is unacknowledged, and the
     delay would be measured too. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  /* The 16 characters fill the array with no terminating zero, so sizeof is exactly the message
     length. */
  static const char ping[16] = "0123456789abcde\n";
  char reply[64];
  unsigned long long done = 0;
  for (; done < rounds; ++done) {
    send_all(fd, ping, sizeof ping);
    size_t have = 0;
    /* The test for 0 comes first, so that reply[-1] is never read. */
    while (have == 0 || reply[have - 1] != '\n') {
      ssize_t n = receive_some(fd, reply + have, sizeof reply - have);
      /* An early close ends the run with the rounds completed so far, which main then finds short
         of AMOUNT. A full reply buffer without a final newline ends here too, since a read with no
         room brings 0. */
      if (n == 0) return done;
      have += (size_t)n;
    }
    /* Only the length and the final newline of the reply are checked, not its other bytes. */
    if (have != sizeof ping) return done;
  }
  return done;
}

static unsigned long long receive_everything(int fd) {
  size_t capacity = kBlock, length = 0;
  char* body = malloc(capacity);
  for (;;) {
    /* Keeps room for at least 64 KiB before every read: after a first read of 1 byte, 65535 are
       left and the capacity doubles to 131072. */
    if (capacity - length < kBlock) {
      capacity *= 2;
      body = realloc(body, capacity);
    }
    /* Covers both the first malloc and a later realloc. */
    if (!body) die("realloc");
    ssize_t n = receive_some(fd, body + length, capacity - length);
    if (n == 0) break;
    length += (size_t)n;
  }
  free(body);
  return length;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s recv|send|send-steps|lines|pingpong|all PORT AMOUNT\n", argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  int fd = bench_over_ipv6() ? connect_loopback6(atoi(argv[2])) : connect_loopback(atoi(argv[2]));
  unsigned long long amount = strtoull(argv[3], NULL, 10);
  /* The connection is already made, so its setup is not in the time. */
  double start = now_seconds();
  unsigned long long count;
  if (strcmp(mode, "recv") == 0) {
    count = bulk_receive(fd);
  } else if (strcmp(mode, "send") == 0) {
    count = bulk_send(fd, amount, kBlock);
  } else if (strcmp(mode, "send-steps") == 0) {
    count = bulk_send(fd, amount, 8192);
  } else if (strcmp(mode, "lines") == 0) {
    count = count_lines(fd);
  } else if (strcmp(mode, "pingpong") == 0) {
    count = ping_pong(fd, amount);
  } else if (strcmp(mode, "all") == 0) {
    count = receive_everything(fd);
  } else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  double elapsed = now_seconds() - start;
  close(fd);
  printf("%.6f %llu %ld\n", elapsed, count, peak_rss_kib());
  /* AMOUNT is in the mode's own unit: bytes, lines or rounds. */
  return count == amount ? 0 : 1;
}
