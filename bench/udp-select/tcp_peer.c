/* The peer of the select benchmark over TCP: accepts connections in batches of COUNT and
 * writes one byte to the last connection of each batch; each connection of a batch is closed
 * when its counterpart in the next batch arrives. Prints its port, then serves until killed
 * or for at most LIFETIME seconds.
 * Usage: bench_tcp_peer COUNT LIFETIME */
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = atoi(argv[1]);
  alarm((unsigned)atoi(argv[2]));
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(server, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
  if (listen(server, 4096) != 0) die("listen");
  if (getsockname(server, (struct sockaddr*)&a, &len) != 0) die("getsockname");
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  int* batch = calloc((size_t)count, sizeof *batch);
  for (;;) {
    for (int i = 0; i < count; ++i) {
      const int fd = accept(server, NULL, NULL);
      if (fd < 0) die("accept");
      if (batch[i] > 0) close(batch[i]);
      batch[i] = fd;
    }
    if (write(batch[count - 1], "x", 1) != 1) die("write");
  }
}
