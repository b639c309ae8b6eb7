/*
 * Runs the interest sets over real pipes: descriptors are added with a tag, changed or removed,
 * and a wait returns the ready ones as events carrying their tags. The fixture opens one set per
 * test, of the kind given as the parameter, and owns the pipe ends the tests create. A last test,
 * outside the fixture, checks which method each kind runs over.
 */
#include "platform_interest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform.hpp"

namespace {

// Both kinds of set behave alike; each test runs on each.
class InterestSetTest : public ::testing::TestWithParam<InterestKind> {
 protected:
  void SetUp() override {
    plat_startup();
    ASSERT_EQ(0, plat_interest_open(&set_, GetParam()));
  }
  void TearDown() override {
    plat_interest_close(set_);
    // Closes what the test left open, after the set that may still watch it.
    for (int fd : fds_) close(fd);
    plat_cleanup();
  }
  // A pipe: its read end and its write end.
  std::pair<int, int> pipe_pair() {
    int ends[2];
    EXPECT_EQ(0, pipe(ends));
    fds_.insert(ends[0]);
    fds_.insert(ends[1]);
    return {ends[0], ends[1]};
  }
  // Erasing the number keeps TearDown from closing it a second time, when it could already belong
  // to another descriptor.
  void close_fd(int fd) {
    close(fd);
    fds_.erase(fd);
  }
  std::vector<InterestEvent> wait(double seconds, size_t capacity = 16) {
    std::vector<InterestEvent> events(capacity);
    const int n = plat_interest_wait(set_, events.data(), events.size(), seconds);
    EXPECT_GE(n, 0);
    // A failed wait gives an empty vector, after the expectation above has recorded the failure;
    // otherwise the unused slots are cut off.
    events.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return events;
  }
  InterestSet* set_ = nullptr;
  std::set<int> fds_;
};

TEST_P(InterestSetTest, ReportsWhatIsReadyWithItsTag) {
  auto [in, out] = pipe_pair();
  ASSERT_EQ(0, plat_interest_add(set_, in, kWatchRead, 101));
  EXPECT_TRUE(wait(0).empty());
  ASSERT_EQ(1, write(out, "x", 1));
  auto events = wait(1);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(101u, events[0].tag);
  EXPECT_TRUE(events[0].found & kWatchRead);
  // level-triggered: still ready while unread
  EXPECT_EQ(1u, wait(0).size());
  ASSERT_EQ(0, plat_interest_add(set_, out, kWatchWrite, 202));
  // Modify replaces both the interest and the tag. The read end of a pipe does not become
  // writable, so although its byte is still unread only the write end, tag 202, is reported.
  ASSERT_EQ(0, plat_interest_modify(set_, in, kWatchWrite, 303));
  events = wait(0);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(202u, events[0].tag);
  // With read interest back, the unread byte counts again, so both ends are ready.
  ASSERT_EQ(0, plat_interest_modify(set_, in, kWatchRead, 404));
  EXPECT_EQ(2u, wait(0).size());
  ASSERT_EQ(0, plat_interest_remove(set_, out));
  events = wait(0);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(404u, events[0].tag);
}

TEST_P(InterestSetTest, RefusesATwiceRegisteredHandleAndForgetsARemovedOne) {
  auto [in, out] = pipe_pair();
  (void)out;
  ASSERT_EQ(0, plat_interest_add(set_, in, kWatchRead, 1));
  // The refused add leaves the first registration in place, as the successful remove shows. After
  // that, modify fails for want of an entry, while a fresh add is accepted.
  EXPECT_NE(0, plat_interest_add(set_, in, kWatchRead, 2));
  EXPECT_EQ(0, plat_interest_remove(set_, in));
  EXPECT_NE(0, plat_interest_modify(set_, in, kWatchRead, 3));
  EXPECT_EQ(0, plat_interest_add(set_, in, kWatchRead, 4));
}

TEST_P(InterestSetTest, ACapacitySmallerThanWhatIsReadyTakesThatMany) {
  std::vector<int> writers;
  for (int k = 0; k < 10; ++k) {
    auto [in, out] = pipe_pair();
    (void)in;
    // The write end of an empty pipe is writable at once, so all ten are ready together: a buffer
    // of 4 gets 4 events, one of 64 gets 10.
    ASSERT_EQ(0, plat_interest_add(set_, out, kWatchWrite, static_cast<uint64_t>(k)));
  }
  EXPECT_EQ(4u, wait(0, 4).size());
  EXPECT_EQ(10u, wait(0, 64).size());
}

TEST_P(InterestSetTest, AClosedHandleIsNeverReportedAsReady) {
  auto [in, out] = pipe_pair();
  ASSERT_EQ(0, plat_interest_add(set_, out, kWatchWrite, 7));
  // The read end stays open, so the write end would count as writable had it not been closed.
  close_fd(out);
  // epoll forgets a closed descriptor by itself; poll reports it as an error, never as writable
  for (const InterestEvent& e : wait(0)) EXPECT_TRUE(e.found & kFoundError);
  // Removal has to succeed even when the descriptor is already closed, whichever kind is in use,
  // and end the error reports.
  EXPECT_EQ(0, plat_interest_remove(set_, out));
  EXPECT_TRUE(wait(0).empty());
  (void)in;
}

TEST_P(InterestSetTest, TimesOutAndRefusesAnEmptyBuffer) {
  EXPECT_TRUE(wait(0.01).empty());
  InterestEvent event{};
  // The buffer pointer is valid, so it is the capacity of 0 that is refused.
  EXPECT_EQ(-EINVAL, plat_interest_wait(set_, &event, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterestSetTest,
                         ::testing::Values(InterestKind::Best, InterestKind::Poll),
                         [](const auto& info) {
                           // Googletest appends this to the test's name and accepts only letters,
                           // digits and underscores in it.
                           return std::string(info.param == InterestKind::Best ? "Best" : "Poll");
                         });

TEST(InterestSet, TheBestKindRunsOverEpollOnLinux) {
  plat_startup();
  InterestSet* set = nullptr;
  ASSERT_EQ(0, plat_interest_open(&set, InterestKind::Best));
  EXPECT_STREQ("epoll", plat_interest_method(set));
  plat_interest_close(set);
  ASSERT_EQ(0, plat_interest_open(&set, InterestKind::Poll));
  EXPECT_STREQ("poll", plat_interest_method(set));
  plat_interest_close(set);
  plat_cleanup();
}

}  // namespace
