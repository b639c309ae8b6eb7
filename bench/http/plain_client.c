/* The plain C reference client of the HTTP benchmarks: blocking sockets, one request per
 * connection, the least work that still checks the answer.
 *   plain_client small PORT PATH COUNT   COUNT GETs, each on a new connection
 *   plain_client keep PORT PATH COUNT    COUNT GETs one after another on one kept connection
 *   plain_client large PORT PATH         one GET, the body read in 64 KiB steps and dropped
 * Prints "seconds bytes": the time taken and the body bytes received in all. */
#include "peer.h"

enum { kBlock = 65536 };

static void send_request(int fd, int port, const char* path) {
  char request[512];
  int n =
      snprintf(request, sizeof request,
               "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", path, port);
  send_all(fd, request, (size_t)n);
}

/* Reads a response's head (and what came with it) into block, a string of kBlock bytes, after
 * checking its status; returns the bytes read and sets *body to the first after the head. */
static size_t read_head(int fd, char* block, const char** body) {
  size_t have = 0;
  const char* end = NULL;
  while (!end) {
    ssize_t n = receive_some(fd, block + have, kBlock - 1 - have);
    if (n == 0) die("early close");
    have += (size_t)n;
    block[have] = '\0';
    end = strstr(block, "\r\n\r\n");
    if (!end && have == kBlock - 1) die("head too long");
  }
  if (strncmp(block, "HTTP/1.1 200", 12) != 0) die("status");
  *body = end + 4;
  return have;
}

/* Reads one response to the end of the connection; returns the length of its body after
 * checking the status and, when there is one, the content-length. */
static unsigned long long read_response(int fd) {
  static char block[kBlock];
  const char* start;
  const size_t have = read_head(fd, block, &start);
  const char* length_field = strstr(block, "Content-Length: ");
  const unsigned long long length = length_field ? strtoull(length_field + 16, NULL, 10) : 0;
  unsigned long long body = have - (size_t)(start - block);
  ssize_t n;
  while ((n = receive_some(fd, block, sizeof block)) > 0) body += (unsigned long long)n;
  if (length_field && length != body) die("length");
  return body;
}

/* Reads one response of a kept connection: the head, then exactly content-length bytes.
 * Returns the length of the body. */
static unsigned long long read_kept_response(int fd) {
  static char block[kBlock];
  const char* start;
  const size_t have = read_head(fd, block, &start);
  const char* length_field = strstr(block, "Content-Length: ");
  if (!length_field) die("no length");
  const unsigned long long length = strtoull(length_field + 16, NULL, 10);
  unsigned long long body = have - (size_t)(start - block);
  while (body < length) {
    ssize_t n = receive_some(fd, block, sizeof block);
    if (n == 0) die("early close");
    body += (unsigned long long)n;
  }
  if (body != length) die("length");
  return body;
}

static unsigned long long run_kept(int port, const char* path, long count) {
  char request[512];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                   path, port);
  unsigned long long total = 0;
  int fd = connect_loopback(port);
  for (long i = 0; i < count; i++) {
    send_all(fd, request, (size_t)n);
    total += read_kept_response(fd);
  }
  close(fd);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s small|keep|large PORT PATH [COUNT]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[2]);
  const char* path = argv[3];
  long count = argc > 4 ? atol(argv[4]) : 1;
  unsigned long long total = 0;
  double start = now_seconds();
  if (strcmp(argv[1], "keep") == 0) {
    total = run_kept(port, path, count);
    printf("%.6f %llu\n", now_seconds() - start, total);
    return 0;
  }
  for (long i = 0; i < count; i++) {
    int fd = connect_loopback(port);
    send_request(fd, port, path);
    total += read_response(fd);
    close(fd);
  }
  printf("%.6f %llu\n", now_seconds() - start, total);
  return 0;
}
