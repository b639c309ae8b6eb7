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
  int port = 0;
  const int server = listen_loopback(4096, &port);
  printf("%d\n", port);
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
