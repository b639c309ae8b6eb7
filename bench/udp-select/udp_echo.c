/* Echoes every datagram back to its sender. Prints its port, then serves until killed or
 * for at most LIFETIME seconds. Usage: bench_udp_echo LIFETIME */
#include <signal.h>

#include "common.h"

int main(int argc, char** argv) {
  alarm(argc > 1 ? (unsigned)atoi(argv[1]) : 600);
  int port;
  const int fd = bound_udp(&port);
  printf("%d\n", port);
  fflush(stdout);
  char buffer[65536];
  for (;;) {
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &len);
    if (n >= 0) sendto(fd, buffer, (size_t)n, 0, (struct sockaddr*)&from, len);
  }
}
