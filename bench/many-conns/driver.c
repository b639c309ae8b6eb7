// Driver of the many-connections run: opens IDLE connections to 127.0.0.1:PORT that stay
// silent, then ACTIVE connections that each make ROUNDS exchanges of SIZE bytes with the echo
// server (send the block, read the whole echo back, check it, again), all at once through one
// epoll loop; then closes everything. Prints one line:
//   "exchanges=N seconds=T per_second=R server_cpu=C us_per_exchange=U user_us_per_exchange=V
//    mismatched=M short=S"
// (seconds counts the active phase only; with SERVER_PID, server_cpu is the CPU time the server
// used in it, which a loaded machine disturbs far less than the rate).
//   driver PORT IDLE ACTIVE ROUNDS SIZE PROCS [SERVER_PID]
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include "peer.h"

typedef struct {
  int fd;
  int round;
  size_t received;
} Conn;

static unsigned char block_byte(size_t conn, int round, size_t i) {
  return (unsigned char)((i * 29u + conn * 11u + (unsigned)round * 3u) & 0xff);
}

// Sends the connection's block of its current round whole.
static void send_block(Conn* c, size_t k, unsigned char* out, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = block_byte(k, c->round, i);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t w = send(c->fd, out + sent, size - sent, MSG_NOSIGNAL);
    if (w < 0) die("send");
    sent += (size_t)w;
  }
}

// CPU seconds (user and system) the process has used so far, and of them the user ones in
// *user; 0 when they cannot be read.
static double cpu_seconds(int pid, double* user) {
  *user = 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char text[1024];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
  const char* at = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (!at || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
    return 0;
  *user = (double)utime / (double)sysconf(_SC_CLK_TCK);
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// One driving process: `count` active connections numbered from `first`.
static void run_active(int port, int first, int active, int rounds, size_t size, int ready,
                       int start_fd, int report) {
  Conn* conns = calloc((size_t)active, sizeof(Conn));
  unsigned char* out = malloc(size);
  unsigned char* in = malloc(size);
  const int ep = epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  for (int k = 0; k < active; ++k) {
    conns[k].fd = connect_loopback(port);
    int one = 1;
    setsockopt(conns[k].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct epoll_event e = {.events = EPOLLIN, .data.u32 = (unsigned)k};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, conns[k].fd, &e) != 0) die("epoll_ctl");
  }
  size_t exchanges = 0, mismatched = 0, short_conns = 0;
  int finished = 0;
  struct epoll_event events[256];
  char c;
  if (write(ready, "r", 1) != 1 || read(start_fd, &c, 1) != 1) die("start");
  const double start = now_seconds();
  // A block this small always fits the empty send buffer of a connection whose last echo was
  // read, so the driver sends at once (blocking) and waits only for echoes: the driver's own
  // cost per exchange is one send and one receive, and the server's is what the run measures.
  for (int k = 0; k < active; ++k) send_block(&conns[k], (size_t)(first + k), out, size);
  while (finished < active) {
    const int n = epoll_wait(ep, events, 256, 10000);
    if (n == 0) {
      short_conns = (size_t)(active - finished);
      break;
    }
    for (int e = 0; e < n; ++e) {
      const unsigned k = events[e].data.u32;
      Conn* c = &conns[k];
      if (c->round >= rounds) continue;
      const ssize_t r = recv(c->fd, in, size - c->received, MSG_DONTWAIT);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        ++short_conns;
        c->round = rounds;
        ++finished;
        continue;
      }
      for (ssize_t i = 0; i < r; ++i)
        if (in[i] != block_byte((size_t)first + k, c->round, c->received + (size_t)i)) ++mismatched;
      c->received += (size_t)r;
      if (c->received == size) {
        ++exchanges;
        c->received = 0;
        if (++c->round == rounds) {
          ++finished;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
        } else {
          send_block(c, (size_t)first + k, out, size);
        }
      }
    }
  }
  const double seconds = now_seconds() - start;
  for (int k = 0; k < active; ++k) close(conns[k].fd);
  dprintf(report, "%zu %.6f %zu %zu\n", exchanges, seconds, mismatched, short_conns);
}

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    fprintf(stderr, "usage: driver PORT IDLE ACTIVE ROUNDS SIZE PROCS [SERVER_PID]\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const int idle = atoi(argv[2]), active = atoi(argv[3]), rounds = atoi(argv[4]);
  const size_t size = (size_t)atol(argv[5]);
  const int procs = atoi(argv[6]) < 1 ? 1 : atoi(argv[6]) > 64 ? 64 : atoi(argv[6]);
  int* idle_fds = calloc((size_t)idle + 1, sizeof(int));
  for (int k = 0; k < idle; ++k) {
    idle_fds[k] = connect_loopback(port);
    // Keep the server's accept queue from overflowing while it takes them.
    if (k % 256 == 255) usleep(2000);
  }
  // The active connections are driven by PROCS processes at once, so that the server, not the
  // driver, is what limits the rate. Each makes its connections, says so, waits for the start,
  // runs and reports "exchanges seconds mismatched short" on the results pipe.
  int ready_pipe[2], start_pipe[2], results[2];
  if (pipe(ready_pipe) || pipe(start_pipe) || pipe(results)) die("pipe");
  for (int p = 0; p < procs; ++p) {
    const int first = active * p / procs, last = active * (p + 1) / procs;
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      for (int k = 0; k < idle; ++k) close(idle_fds[k]);
      run_active(port, first, last - first, rounds, size, ready_pipe[1], start_pipe[0], results[1]);
      _exit(0);
    }
  }
  for (int p = 0; p < procs; ++p) {
    char c;
    if (read(ready_pipe[0], &c, 1) != 1) die("read");
  }
  const int server_pid = argc == 8 ? atoi(argv[7]) : 0;
  double user_before = 0, user_after = 0;
  const double cpu_before = server_pid ? cpu_seconds(server_pid, &user_before) : 0;
  for (int p = 0; p < procs; ++p)
    if (write(start_pipe[1], "g", 1) != 1) die("write");
  size_t exchanges = 0, mismatched = 0, short_conns = 0;
  double seconds = 0;
  FILE* in = fdopen(results[0], "r");
  close(results[1]);
  for (int p = 0; p < procs; ++p) {
    size_t e = 0, m = 0, sh = 0;
    double t = 0;
    if (fscanf(in, "%zu %lf %zu %zu", &e, &t, &m, &sh) != 4) die("results");
    exchanges += e;
    mismatched += m;
    short_conns += sh;
    if (t > seconds) seconds = t;
  }
  while (wait(NULL) > 0) {
  }
  const double server_cpu = server_pid ? cpu_seconds(server_pid, &user_after) - cpu_before : 0;
  const double server_user = user_after - user_before;
  for (int k = 0; k < idle; ++k) close(idle_fds[k]);
  printf("exchanges=%zu seconds=%.3f per_second=%.0f server_cpu=%.3f us_per_exchange=%.2f "
         "user_us_per_exchange=%.2f mismatched=%zu short=%zu\n",
         exchanges, seconds, (double)exchanges / seconds, server_cpu,
         exchanges ? server_cpu * 1e6 / (double)exchanges : 0.0,
         exchanges ? server_user * 1e6 / (double)exchanges : 0.0, mismatched, short_conns);
  return 0;
}
