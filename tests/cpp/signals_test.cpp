// Waits under a storm of signals: a no-op SIGALRM handler installed without SA_RESTART, so every
// blocking call sees EINTR over and over. Each wait must end when its limit says (not later,
// not at the first signal) and move every byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lua_state.hpp"
#include "platform.hpp"

extern "C" int luaopen_socket_core(lua_State* L);

namespace {

std::atomic<long> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// Delivers SIGALRM to the process every `interval_us` while it lives.
class SignalStorm {
 public:
  explicit SignalStorm(long interval_us) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    sigaction(SIGALRM, &action, &previous_);
    const itimerval timer{{0, interval_us}, {0, interval_us}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    start_ = g_signals.load();
  }
  ~SignalStorm() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  long delivered() const { return g_signals.load() - start_; }

 private:
  struct sigaction previous_ {};
  long start_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A connected loopback TCP pair, both ends non-blocking as the objects keep them.
struct Pair {
  SocketHandle client = kInvalidSocket, server = kInvalidSocket;
  Pair() {
    SocketHandle listener;
    EXPECT_EQ(0, plat_create(&listener, kFamilyInet, kSocketStream, 0));
    Ipv4Address any;
    plat_ipv4_make(&any, kFamilyInet, htonl(INADDR_LOOPBACK), 0);
    EXPECT_EQ(0, plat_bind(&listener, as_sockaddr(&any), kIpv4AddressLength));
    EXPECT_EQ(0, plat_listen(&listener, 1));
    Ipv4Address bound;
    unsigned length = kIpv4AddressLength;
    EXPECT_EQ(0, plat_local_name(&listener, as_sockaddr(&bound), &length));
    EXPECT_EQ(0, plat_create(&client, kFamilyInet, kSocketStream, 0));
    plat_set_nonblocking(&client);
    plat_set_nonblocking(&listener);
    TimeoutState limits;
    limits_init(&limits, 5, -1);
    EXPECT_EQ(kIoDone, plat_connect(&client, as_sockaddr(&bound), length, limits_start(&limits)));
    EXPECT_EQ(kIoDone, plat_accept(&listener, &server, nullptr, nullptr, limits_start(&limits)));
    plat_destroy(&listener);
  }
  ~Pair() {
    plat_destroy(&client);
    plat_destroy(&server);
  }
};

class Signals : public ::testing::Test {
 protected:
  void SetUp() override { plat_startup(); }
  void TearDown() override { plat_cleanup(); }
};

// A wait never ends early; it may end a scheduling delay late, which on a loaded machine can be
// long, so the upper bound is generous. What it rules out is a wait that never ends: one that
// restarts its full limit, or the remainder, at every signal.
constexpr double kLimit = 0.25;
constexpr double kLate = 1.0;
// Hundreds of signals arrive during each wait on an idle machine; a loaded one merges those
// that come while the process waits for a processor, so fewer are counted.
constexpr long kManySignals = 20;

TEST_F(Signals, ReceiveTimesOutOnItsLimitAndTakesDataThatComesLater) {
  Pair pair;
  SignalStorm storm(1000);
  TimeoutState limits;
  limits_init(&limits, kLimit, -1);
  char buffer[16];
  size_t received = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kIoTimeout,
            plat_receive(&pair.server, buffer, sizeof buffer, &received, limits_start(&limits)));
  const double waited = seconds_since(start);
  EXPECT_GE(waited, kLimit - 0.01);
  EXPECT_LT(waited, kLimit + kLate);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(5, write(pair.client, "hello", 5));
  });
  limits_init(&limits, 5, -1);
  EXPECT_EQ(kIoDone,
            plat_receive(&pair.server, buffer, sizeof buffer, &received, limits_start(&limits)));
  writer.join();
  EXPECT_EQ("hello", std::string(buffer, received));
  EXPECT_GT(storm.delivered(), kManySignals);
}

TEST_F(Signals, SendTimesOutOnItsLimitAndEveryByteArrives) {
  Pair pair;
  SignalStorm storm(1000);
  // Fill the path until the kernel takes no more, then one more send must wait and time out.
  const std::string chunk(1 << 16, 'x');
  size_t total = 0, sent = 0;
  TimeoutState limits;
  limits_init(&limits, 0, -1);
  while (plat_send(&pair.client, chunk.data(), chunk.size(), &sent, &limits) == kIoDone)
    total += sent;
  limits_init(&limits, kLimit, -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kIoTimeout,
            plat_send(&pair.client, chunk.data(), chunk.size(), &sent, limits_start(&limits)));
  const double waited = seconds_since(start);
  EXPECT_GE(waited, kLimit - 0.01);
  EXPECT_LT(waited, kLimit + kLate);

  // A reader drains it all while the sender goes on blocking and being interrupted.
  constexpr size_t kMore = size_t{8} << 20;
  std::atomic<size_t> drained{0};
  std::thread reader([&] {
    char buffer[1 << 16];
    TimeoutState read_limits;
    limits_init(&read_limits, 5, -1);
    size_t got = 0;
    while (drained < total + kMore && plat_receive(&pair.server, buffer, sizeof buffer, &got,
                                                   limits_start(&read_limits)) == kIoDone) {
      for (size_t i = 0; i < got; ++i) ASSERT_EQ('x', buffer[i]);
      drained += got;
    }
  });
  limits_init(&limits, 5, -1);
  size_t more = 0;
  while (more < kMore) {
    ASSERT_EQ(kIoDone, plat_send(&pair.client, chunk.data(), std::min(chunk.size(), kMore - more),
                                 &sent, limits_start(&limits)));
    more += sent;
  }
  reader.join();
  EXPECT_EQ(total + kMore, drained.load());
  EXPECT_GT(storm.delivered(), kManySignals);
}

TEST_F(Signals, ManyHandleWaitTimesOutOnItsLimitWithAndWithoutEntries) {
  Pair pair;
  SignalStorm storm(1000);
  ReadyEntry entry{pair.server, kWatchRead, 0};
  for (size_t count : {size_t{1}, size_t{0}}) {
    TimeoutState limits;
    limits_init(&limits, kLimit, -1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, plat_wait_ready(&entry, count, limits_start(&limits))) << count << " entries";
    const double waited = seconds_since(start);
    EXPECT_GE(waited, kLimit - 0.01) << count << " entries";
    EXPECT_LT(waited, kLimit + kLate) << count << " entries";
  }
  ASSERT_EQ(1, write(pair.client, "!", 1));
  TimeoutState limits;
  limits_init(&limits, 5, -1);
  EXPECT_EQ(1, plat_wait_ready(&entry, 1, limits_start(&limits)));
  EXPECT_TRUE(ready_to_read(entry));
  EXPECT_GT(storm.delivered(), kManySignals);
}

// A restart with the remainder adds the kernel's rounding and timer slack at every signal;
// a sleep to a deadline ends once, at the deadline. At 5000 signals a second the first form
// overruns by about a third (0.7 s for 0.5 s), at 10000 it takes 1.2 s, and at the 20000 here
// it never ends; the deadline form takes 0.5 s at any rate.
TEST_F(Signals, SleepEndsAtItsDeadline) {
  LuaState L;
  lua_pushcfunction(L, luaopen_socket_core);
  lua_call(L, 0, 0);
  SignalStorm storm(50);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ("", L.run("socket.sleep(0.5)"));
  const double slept = seconds_since(start);
  EXPECT_GE(slept, 0.5);
  EXPECT_LT(slept, 0.5 + kLate);
  EXPECT_GT(storm.delivered(), kManySignals);
}

}  // namespace
