/* The C reference for select: poll over COUNT connected datagram sockets of which the last
 * holds one unread datagram; each call scans the results for the ready ones.
 * Usage: bench_poll_loop COUNT CALLS -> prints calls per second. */
#include <poll.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = atoi(argv[1]);
  const int calls = atoi(argv[2]);
  int sink_port, port = 0;
  const int sink = bound_udp(&sink_port);
  struct sockaddr_in sink_address = loopback(sink_port);
  struct pollfd* entries = calloc((size_t)count, sizeof *entries);
  for (int i = 0; i < count; ++i) {
    entries[i].fd = bound_udp(&port);
    entries[i].events = POLLIN;
    if (connect(entries[i].fd, (struct sockaddr*)&sink_address, sizeof sink_address) != 0)
      die("connect");
  }
  struct sockaddr_in last = loopback(port);
  if (sendto(sink, "x", 1, 0, (struct sockaddr*)&last, sizeof last) != 1) die("sendto");
  usleep(50000);
  long ready = 0;
  const double t0 = now_seconds();
  for (int c = 0; c < calls; ++c) {
    if (poll(entries, (nfds_t)count, 1000) <= 0) die("poll");
    for (int i = 0; i < count; ++i)
      if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) ++ready;
  }
  const double elapsed = now_seconds() - t0;
  if (ready != calls) return 1;
  printf("%.1f\n", calls / elapsed);
  return 0;
}
