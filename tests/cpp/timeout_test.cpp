#include "timeout.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct RemainingCase {
  double block, total, elapsed, want;
};

TEST(Limits, RemainingTimeCombinesBlockAndTotal) {
  const RemainingCase cases[] = {
      {-1, -1, 5, -1},      // no limits: wait without limit
      {-1, 2, 0.5, 1.5},    // total only: what is left of it
      {-1, 2, 3, 0},        // total spent: poll once
      {0.5, -1, 100, 0.5},  // block only: never reduced by time spent
      {5, 2, 1.5, 0.5},     // both: the smaller
      {0.5, 10, 1, 0.5},   {0.5, 10, 11, 0},  {-3, -0.5, 1, -1},  // any negative value means none
      {NAN, -1, 5, 0},     {-1, NAN, 0.5, 0}, {NAN, NAN, 0, 0},   // NaN is a limit of 0
  };
  for (const auto& c : cases) {
    TimeoutState state{};
    limits_init(&state, c.block, c.total);
    state.started_at = 1000;
    EXPECT_DOUBLE_EQ(c.want, limits_remaining_at(&state, 1000 + c.elapsed))
        << "block " << c.block << " total " << c.total << " elapsed " << c.elapsed;
  }
}

TEST(Limits, InitKeepsStartAndNoWaitMeansZeroBlock) {
  TimeoutState state{};
  state.started_at = 42;
  limits_init(&state, 0, -1);
  EXPECT_EQ(42, state.started_at);
  EXPECT_TRUE(limits_no_wait(&state));
  limits_init(&state, -0.0001, -1);
  EXPECT_FALSE(limits_no_wait(&state));
  EXPECT_EQ(-0.0001, state.block_limit);  // stored unchanged, never normalised
}

TEST(Limits, StartRecordsTheClock) {
  TimeoutState state{};
  const double before = clock_now();
  EXPECT_EQ(&state, limits_start(&state));
  EXPECT_GE(state.started_at, before);
  EXPECT_LE(state.started_at, clock_now());
  // A plausible wall clock: after 2020-01-01.
  EXPECT_GT(before, 1577836800.0);
}

}  // namespace
