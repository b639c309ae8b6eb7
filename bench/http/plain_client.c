/* The plain C reference client of the HTTP benchmarks: blocking sockets, one request per
 * connection, the least work that still checks the answer.
 *   plain_client small PORT PATH COUNT   COUNT GETs, each on a new connection
 *   plain_client large PORT PATH         one GET, the body read in 64 KiB steps and dropped
 * Prints "seconds bytes": the time taken and the body bytes received in all. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 65536 };

static void die(const char* what) {
  fprintf(stderr, "%s: %s\n", what, strerror(errno));
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) < 0) die("connect");
  return fd;
}

static void send_request(int fd, int port, const char* path) {
  char request[512];
  int n =
      snprintf(request, sizeof request,
               "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", path, port);
  const char* data = request;
  while (n > 0) {
    ssize_t sent = send(fd, data, (size_t)n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      die("send");
    }
    data += sent;
    n -= (int)sent;
  }
}

static ssize_t receive_some(int fd, char* into, size_t room) {
  for (;;) {
    ssize_t n = recv(fd, into, room, 0);
    if (n >= 0) return n;
    if (errno != EINTR) die("recv");
  }
}

/* Reads one response to the end of the connection; returns the length of its body after
 * checking the status and, when there is one, the content-length. */
static unsigned long long read_response(int fd) {
  static char block[kBlock];
  size_t have = 0;
  const char* end = NULL;
  while (!end) {
    ssize_t n = receive_some(fd, block + have, sizeof block - 1 - have);
    if (n == 0) die("early close");
    have += (size_t)n;
    block[have] = '\0';
    end = strstr(block, "\r\n\r\n");
    if (!end && have == sizeof block - 1) die("head too long");
  }
  if (strncmp(block, "HTTP/1.1 200", 12) != 0) die("status");
  const char* length_field = strstr(block, "Content-Length: ");
  const unsigned long long length = length_field ? strtoull(length_field + 16, NULL, 10) : 0;
  unsigned long long body = have - (size_t)(end + 4 - block);
  ssize_t n;
  while ((n = receive_some(fd, block, sizeof block)) > 0) body += (unsigned long long)n;
  if (length_field && length != body) die("length");
  return body;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s small|large PORT PATH [COUNT]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[2]);
  const char* path = argv[3];
  long count = argc > 4 ? atol(argv[4]) : 1;
  unsigned long long total = 0;
  double start = now();
  for (long i = 0; i < count; i++) {
    int fd = connect_to(port);
    send_request(fd, port, path);
    total += read_response(fd);
    close(fd);
  }
  printf("%.6f %llu\n", now() - start, total);
  return 0;
}
