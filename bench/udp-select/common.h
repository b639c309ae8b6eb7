/* Set-up of the select and datagram references beyond the peers' shared one: loopback
 * datagram sockets. */
#include "peer.h"

/* A datagram socket bound to an ephemeral loopback port; its port is stored in *port. */
static inline int bound_udp(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
  if (getsockname(fd, (struct sockaddr*)&a, &len) != 0) die("getsockname");
  *port = ntohs(a.sin_port);
  return fd;
}
