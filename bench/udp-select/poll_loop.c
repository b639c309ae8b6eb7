/* The C reference for select: poll over COUNT connected sockets of which the last has unread
 * data; each call scans the results for the ready ones. With a PEER port the sockets are TCP
 * connections to it (it writes to the last one), else datagram sockets connected to a local
 * sink that sends to the last one.
 * Usage: bench_poll_loop COUNT CALLS [PEER] -> prints calls per second. */
#include <poll.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int count = atoi(argv[1]);
  const int calls = atoi(argv[2]);
  const int peer = argc == 4 ? atoi(argv[3]) : 0;
  int sink_port, port = 0;
  const int sink = bound_udp(&sink_port);
  struct sockaddr_in sink_address = loopback(sink_port);
  struct pollfd* entries = calloc((size_t)count, sizeof *entries);
  struct sockaddr_in peer_address = loopback(peer);
  for (int i = 0; i < count; ++i) {
    entries[i].events = POLLIN;
    if (peer) {
      entries[i].fd = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(entries[i].fd, (struct sockaddr*)&peer_address, sizeof peer_address) != 0)
        die("connect");
      continue;
    }
    entries[i].fd = bound_udp(&port);
    if (connect(entries[i].fd, (struct sockaddr*)&sink_address, sizeof sink_address) != 0)
      die("connect");
  }
  struct sockaddr_in last = loopback(port);
  if (!peer && sendto(sink, "x", 1, 0, (struct sockaddr*)&last, sizeof last) != 1) die("sendto");
  usleep(200000);
  long ready = 0;
  const double t0 = now_seconds();
  for (int c = 0; c < calls; ++c) {
    if (poll(entries, (nfds_t)count, 1000) <= 0) die("poll");
    for (int i = 0; i < count; ++i)
      if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) ++ready;
  }
  const double elapsed = now_seconds() - t0;
  if (ready != calls) {
    fprintf(stderr, "%ld ready in %d calls\n", ready, calls);
    return 1;
  }
  printf("%.1f\n", calls / elapsed);
  return 0;
}
