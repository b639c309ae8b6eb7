/*
 * Exercises the platform socket layer against real loopback sockets, from error texts to name
 * lookups and start-up counting. The fixture starts the layer before a test and stops it
 * afterwards, and its helpers turn fresh handles into bound addresses or connected pairs that the
 * tests then send, receive and wait on. Calls take their time limits from a TimeoutState: the
 * fixture's shared one allows ordinary waits, while tests make their own for polling once or for
 * short waits. The last two tests work on the process-wide started state without the fixture, so
 * they have to leave it as they found it.
 */
#include "platform.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Building a std::string from a null pointer is undefined, so a missing message becomes "(none)",
// which the tables can compare like any other text.
std::string text(const char* message) { return message ? message : "(none)"; }

// Each row names the function as well as the code, because one code may read differently by
// caller: ECONNRESET is "closed" from plat_socket_message but "Connection reset by peer" from
// plat_error_text. Code 0 gives no message at all, hence "(none)".
TEST(PlatformMessages, ShortFormsTakePrecedenceOverTexts) {
  struct Case {
    const char* (*fn)(int);
    int code;
    const char* want;
  } cases[] = {
      {plat_socket_message, ECONNRESET, "closed"},
      {plat_error_text, ECONNRESET, "Connection reset by peer"},
      {plat_socket_message, ECONNABORTED, "closed"},
      {plat_socket_message, ECONNREFUSED, "connection refused"},
      {plat_error_text, ECONNREFUSED, "Connection refused"},
      {plat_socket_message, EADDRINUSE, "address already in use"},
      {plat_socket_message, EACCES, "permission denied"},
      {plat_socket_message, EISCONN, "already connected"},
      {plat_socket_message, ETIMEDOUT, "timeout"},
      {plat_socket_message, EMSGSIZE, "Message too long"},
      {plat_socket_message, EMFILE, "Too many open files"},
      {plat_socket_message, kHostNotFound, "Host not found"},
      {plat_host_message, kHostNotFound, "host not found"},
      {plat_host_message, kTryAgain, "Nonauthoritative host not found"},
      {plat_host_message, kNoData, "Valid name, no data record of requested type"},
      {plat_socket_message, kNotInitialised, "Successful WSAStartup not yet performed"},
      {plat_socket_message, kIoUnknown, "unknown error"},
      {plat_socket_message, kIoTimeout, "timeout"},
      {plat_host_message, kIoClosed, "closed"},
      {plat_socket_message, 0, "(none)"},
      {plat_error_text, 12345, "Unknown error"},
      {plat_error_text, ENOENT, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, text(c.fn(c.code))) << "code " << c.code;
  EXPECT_EQ("closed", text(plat_io_message(nullptr, ECONNRESET)));
}

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_startup();
    // A block limit of 2 seconds and, being negative, no total limit. Time already spent is not
    // deducted from a block limit, so one state serves many calls in a test without being
    // restarted.
    limits_init(&limits_, 2, -1);
    limits_start(&limits_);
  }
  void TearDown() override { plat_cleanup(); }

  // A non-blocking socket of the type, or fails the test.
  SocketHandle open(int type) {
    SocketHandle h = kInvalidSocket;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(0, plat_create(&h, AF_INET, type, 0));
    plat_set_nonblocking(&h);
    return h;
  }

  // Binds to 127.0.0.1 with a port the system chooses and returns the address.
  sockaddr_in bind_loopback(SocketHandle* h) {
    // Zero-initialising leaves the port at 0, which asks the system to pick one. plat_local_name
    // then overwrites the structure, so the returned address carries the real port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, plat_bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a));
    unsigned length = sizeof a;
    EXPECT_EQ(0, plat_local_name(h, reinterpret_cast<sockaddr*>(&a), &length));
    return a;
  }

  // A connected pair over loopback: client and the accepted end.
  void pair(SocketHandle* client, SocketHandle* server) {
    SocketHandle listener = open(SOCK_STREAM);
    sockaddr_in a = bind_loopback(&listener);
    ASSERT_EQ(0, plat_listen(&listener, 4));
    *client = open(SOCK_STREAM);
    // One thread can connect and then accept because the kernel completes the handshake into the
    // listener's backlog. The listener must therefore be listening first, and can be closed once
    // the connection has been accepted.
    ASSERT_EQ(kIoDone, plat_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a, &limits_));
    ASSERT_EQ(kIoDone, plat_accept(&listener, server, nullptr, nullptr, &limits_));
    plat_destroy(&listener);
  }

  TimeoutState limits_{};
};

TEST_F(Platform, ClosedHandleReportsClosedAndDestroyTwiceIsHarmless) {
  SocketHandle h = open(SOCK_STREAM);
  plat_destroy(&h);
  EXPECT_EQ(kInvalidSocket, h);
  plat_destroy(&h);
  char buffer[4];
  // Starts at a value no call here would produce, so the checks for 0 prove that a failing call
  // wrote the count.
  size_t n = 99;
  sockaddr_in a{};
  unsigned length = sizeof a;
  SocketHandle accepted;
  EXPECT_EQ(kIoClosed, plat_receive(&h, buffer, sizeof buffer, &n, &limits_));
  EXPECT_EQ(0u, n);
  n = 99;
  EXPECT_EQ(kIoClosed, plat_send(&h, "x", 1, &n, &limits_));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(kIoClosed, plat_receive_from(&h, buffer, sizeof buffer, &n,
                                         reinterpret_cast<sockaddr*>(&a), &length, &limits_));
  EXPECT_EQ(kIoClosed, plat_accept(&h, &accepted, nullptr, nullptr, &limits_));
  EXPECT_EQ(kIoClosed, plat_connect(&h, reinterpret_cast<sockaddr*>(&a), sizeof a, &limits_));
}

TEST_F(Platform, StreamTransferTimeoutsAndPeerClose) {
  SocketHandle client, server;
  pair(&client, &server);
  char buffer[16];
  size_t n = 0;
  TimeoutState now{};
  // A zero block limit polls once. limits_start is not needed, since without a total limit the
  // start time plays no part.
  limits_init(&now, 0, -1);
  EXPECT_EQ(kIoTimeout, plat_receive(&server, buffer, sizeof buffer, &n, &now));

  ASSERT_EQ(kIoDone, plat_send(&client, "hello", 5, &n, &limits_));
  EXPECT_EQ(5u, n);
  // Data already there needs no wait, even with a zero block limit.
  ASSERT_EQ(kIoDone, plat_wait(&server, WaitMode::Read, &limits_));
  ASSERT_EQ(kIoDone, plat_receive(&server, buffer, sizeof buffer, &n, &now));
  EXPECT_EQ("hello", std::string(buffer, n));

  // A bounded wait on nothing runs out.
  TimeoutState short_wait{};
  limits_init(&short_wait, 0.05, -1);
  limits_start(&short_wait);
  EXPECT_EQ(kIoTimeout, plat_receive(&server, buffer, sizeof buffer, &n, &short_wait));

  plat_destroy(&client);
  EXPECT_EQ(kIoClosed, plat_receive(&server, buffer, sizeof buffer, &n, &limits_));
  // Sending into a vanished peer: a reset or EPIPE, never SIGPIPE, and always "closed".
  int last = kIoDone;
  // The first sends may still succeed, because the kernel accepts bytes before the peer's reset
  // comes back. The loop repeats until one fails, with 100 as its bound.
  for (int i = 0; i < 100 && last == kIoDone; ++i)
    last = plat_send(&server, "data", 4, &n, &limits_);
  EXPECT_EQ("closed", text(plat_socket_message(last)));
  plat_destroy(&server);
}

TEST_F(Platform, PacedReceiveWaitsFirstWhileNothingIsFoundWaiting) {
  SocketHandle client, server;
  pair(&client, &server);
  char buffer[4];
  size_t n = 0;
  // Kept by the caller between receives: nonzero means the next receive waits before it tries to
  // read. A receive that finds nothing sets it, as the first one below shows.
  uint8_t pace = 0;
  TimeoutState now{};
  limits_init(&now, 0, -1);
  TimeoutState short_wait{};
  limits_init(&short_wait, 0.05, -1);
  limits_start(&short_wait);
  auto receive = [&](TimeoutState* limits) {
    return plat_receive_paced(&server, buffer, sizeof buffer, &n, limits, &pace);
  };
  // Returns once the server end is readable, so the following receive is sure to find data. It
  // also stores the sent length in n, so n describes received bytes only after the next receive.
  auto arrive = [&](const char* data) {
    ASSERT_EQ(kIoDone, plat_send(&client, data, std::strlen(data), &n, &limits_));
    ASSERT_EQ(kIoDone, plat_wait(&server, WaitMode::Read, &limits_));
  };

  EXPECT_EQ(kIoTimeout, receive(&now));
  EXPECT_NE(0, pace);
  EXPECT_EQ(kIoTimeout, receive(&short_wait));
  EXPECT_EQ(0u, n);
  // No wait allowed: waiting first is skipped and data already there is taken.
  arrive("abcdef");
  // Six bytes meet room for four: this call takes "abcd" and the next takes the remaining "ef".
  ASSERT_EQ(kIoDone, receive(&now));
  EXPECT_EQ("abcd", std::string(buffer, n));
  EXPECT_EQ(0, pace);  // the room was filled
  ASSERT_EQ(kIoDone, receive(&now));
  EXPECT_EQ("ef", std::string(buffer, n));

  // Short replies that are always there before the receive: while waiting first they read
  // correctly, and an attempt made on the way finds them and ends the waiting.
  pace = 1;
  // The switch back to trying first need not come in the first round; it only has to come within
  // 20, and each reply must read correctly until then.
  for (int round = 0; round < 20 && pace != 0; ++round) {
    arrive("gh");
    ASSERT_EQ(kIoDone, receive(&limits_));
    EXPECT_EQ("gh", std::string(buffer, n));
  }
  EXPECT_EQ(0, pace);
  pace = 1;
  plat_destroy(&client);
  EXPECT_EQ(kIoClosed, receive(&limits_));
  plat_destroy(&server);
}

TEST_F(Platform, ConnectRefusedAndZeroLimitConnectProceeds) {
  SocketHandle probe = open(SOCK_STREAM);
  sockaddr_in a = bind_loopback(&probe);  // a port nobody listens on while it is held
  SocketHandle h = open(SOCK_STREAM);
  // The port is bound but not yet listening, so the kernel refuses the connection. Holding it also
  // keeps another process from taking it before the listen below.
  EXPECT_EQ(ECONNREFUSED, plat_connect(&h, reinterpret_cast<sockaddr*>(&a), sizeof a, &limits_));
  plat_destroy(&h);

  ASSERT_EQ(0, plat_listen(&probe, 4));
  h = open(SOCK_STREAM);
  TimeoutState now{};
  limits_init(&now, 0, -1);
  const int r = plat_connect(&h, reinterpret_cast<sockaddr*>(&a), sizeof a, &now);
  // A non-blocking loopback connect may finish at once or still be under way. A timeout here does
  // not abandon the attempt, which the Connect wait below sees through to its end.
  EXPECT_TRUE(r == kIoTimeout || r == kIoDone) << r;
  EXPECT_EQ(kIoDone, plat_wait(&h, WaitMode::Connect, &limits_));
  SocketHandle accepted;
  EXPECT_EQ(kIoDone, plat_accept(&probe, &accepted, nullptr, nullptr, &limits_));
  plat_destroy(&accepted);
  plat_destroy(&h);
  plat_destroy(&probe);
}

TEST_F(Platform, DatagramsEmptyAndTruncated) {
  SocketHandle receiver = open(SOCK_DGRAM);
  sockaddr_in a = bind_loopback(&receiver);
  SocketHandle sender = open(SOCK_DGRAM);
  const auto* to = reinterpret_cast<sockaddr*>(&a);
  size_t n = 99;
  EXPECT_EQ(kIoDone, plat_send_to(&sender, "", 0, &n, to, sizeof a, &limits_));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(kIoDone, plat_send_to(&sender, "0123456789", 10, &n, to, sizeof a, &limits_));

  char buffer[4];
  sockaddr_in from{};
  unsigned length = sizeof from;
  auto* from_p = reinterpret_cast<sockaddr*>(&from);
  // Datagrams are read in the order they were queued, so the empty one comes first, and its zero
  // length is reported as closed.
  EXPECT_EQ(kIoClosed,
            plat_receive_from(&receiver, buffer, sizeof buffer, &n, from_p, &length, &limits_));
  // Ten bytes into a buffer of four: the call reports EMSGSIZE yet still delivers "0123" and the
  // sender's address. The rest of that datagram is dropped, so the next receive starts at the
  // following one.
  EXPECT_EQ(EMSGSIZE,
            plat_receive_from(&receiver, buffer, sizeof buffer, &n, from_p, &length, &limits_));
  EXPECT_EQ(4u, n);
  EXPECT_EQ("0123", std::string(buffer, n));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
  // Without an address buffer, as a connected socket receives: the cut is still seen.
  ASSERT_EQ(kIoDone, plat_send_to(&sender, "abcdef", 6, &n, to, sizeof a, &limits_));
  EXPECT_EQ(EMSGSIZE,
            plat_receive_from(&receiver, buffer, sizeof buffer, &n, nullptr, nullptr, &limits_));
  EXPECT_EQ("abcd", std::string(buffer, n));
  plat_destroy(&sender);
  plat_destroy(&receiver);
}

TEST_F(Platform, WaitWithoutEntriesSleepsTheRemainingTime) {
  TimeoutState wait{};
  limits_init(&wait, 0.1, -1);
  limits_start(&wait);
  const double before = clock_now();
  EXPECT_EQ(0, plat_wait_ready(nullptr, 0, &wait));
  // The bound sits 0.01 s under the limit to allow for clock granularity. There is no upper bound,
  // as a busy machine may wake the thread late.
  EXPECT_GE(clock_now() - before, 0.09);
}

TEST_F(Platform, LookupsOfLocalhost) {
  hostent* entry = nullptr;
  ASSERT_EQ(0, plat_host_by_name("localhost", &entry));
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(AF_INET, entry->h_addrtype);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  ASSERT_EQ(0, plat_host_by_address(loopback, 4, &entry));
  EXPECT_NE(nullptr, entry->h_name);
}

TEST(PlatformStopped, EveryCallFailsWithNotInitialised) {
  int starts = 0;  // other tests in this process may have left the platform started
  // Starts are counted, so stopping repeats until none is left. With two outstanding, two cleanups
  // run here and two startups at the end restore them for later tests.
  for (; plat_started(); ++starts) plat_cleanup();
  // A value other than kInvalidSocket, to show that a failed create resets the handle.
  SocketHandle h = 5;
  EXPECT_EQ(kNotInitialised, plat_create(&h, AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(kInvalidSocket, h);
  hostent* entry = nullptr;
  EXPECT_EQ(kNotInitialised, plat_host_by_name("localhost", &entry));
  ReadyEntry watched{0, kWatchRead, 0};
  TimeoutState wait{};
  limits_init(&wait, 0.05, -1);
  limits_start(&wait);
  // Results of zero or more count the ready entries, so an error code comes back negated to stay
  // distinct from them.
  EXPECT_EQ(-kNotInitialised, plat_wait_ready(&watched, 1, &wait));
  // Nothing to watch is a plain sleep, which needs no socket layer.
  const double before = clock_now();
  EXPECT_EQ(0, plat_wait_ready(nullptr, 0, &wait));
  EXPECT_GE(clock_now() - before, 0.04);
  while (starts-- > 0) plat_startup();
}

// Hosts may open the library in Lua states that run on threads of their own: their starts and
// stops must all be counted.
TEST(PlatformStarts, StartsAndStopsFromManyThreadsBalance) {
  const bool was_started = plat_started();
  plat_startup();  // held through the run, so the count never reaches zero meanwhile
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      // Four threads make 400,000 starts and as many stops in all, enough overlap for an
      // unsynchronised count to lose updates and end up off balance.
      for (int i = 0; i < 100000; ++i) {
        plat_startup();
        plat_cleanup();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(plat_started());
  plat_cleanup();
  // Compared with the state found at the beginning rather than with false, since earlier tests may
  // have left the layer started.
  EXPECT_EQ(was_started, plat_started());
}

}  // namespace
