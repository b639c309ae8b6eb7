/* The C reference for datagram round trips: a connected blocking socket sends SIZE bytes to
 * the echo peer and waits for the reply, ROUNDS times.
 * Usage: bench_udp_client PORT ROUNDS SIZE -> prints round trips per second. */
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int peer = atoi(argv[1]);
  const int rounds = atoi(argv[2]);
  const size_t size = (size_t)atoi(argv[3]);
  int port;
  const int fd = bound_udp(&port);
  struct sockaddr_in to = loopback(peer);
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) die("connect");
  char* message = calloc(size, 1);
  char reply[8192];
  const double t0 = now_seconds();
  for (int i = 0; i < rounds; ++i) {
    if (send(fd, message, size, 0) != (ssize_t)size) die("send");
    if (recv(fd, reply, sizeof reply, 0) != (ssize_t)size) die("recv");
  }
  printf("%.1f\n", rounds / (now_seconds() - t0));
  return 0;
}
