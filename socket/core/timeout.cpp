#include "timeout.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "numbers.hpp"
#include "outcome.hpp"

double clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

// NaN is a limit of 0, everywhere: a time computed from bad input must never turn into a wait
// without end (every comparison with NaN is false, so it would pass for no limit at all).
double as_limit(double seconds) { return std::isnan(seconds) ? 0 : seconds; }

}  // namespace

void limits_init(TimeoutState* state, double block, double total) {
  state->block_limit = as_limit(block);
  state->total_limit = as_limit(total);
}

TimeoutState* limits_start(TimeoutState* state) {
  state->started_at = clock_now();
  return state;
}

double limits_remaining_at(const TimeoutState* state, double now) {
  const double block = state->block_limit;
  const double total = state->total_limit;
  if (block < 0 && total < 0) return -1;
  if (total < 0) return block;
  const double left = std::max(total - (now - state->started_at), 0.0);
  return block < 0 ? left : std::min(block, left);
}

double limits_remaining(const TimeoutState* state) {
  // The clock is read only when a total limit is in force.
  if (state->total_limit < 0) return limits_remaining_at(state, 0);
  return limits_remaining_at(state, clock_now());
}

bool limits_no_wait(const TimeoutState* state) { return state->block_limit == 0; }

int timeout_meth_settimeout(lua_State* L, TimeoutState* state) {
  const double value = as_limit(luaL_optnumber(L, 2, -1));
  const char* mode = luaL_optstring(L, 3, "b");
  switch (*mode) {
    case 'b':
      state->block_limit = value;
      break;
    case 'r':
    case 't':
      state->total_limit = value;
      break;
    default:
      raise_arg_error(L, 3, "invalid timeout mode");
  }
  return push_success(L);
}

namespace {

int timeout_gettime(lua_State* L) {
  lua_pushnumber(L, clock_now());
  return 1;
}

// Whole milliseconds, truncated; values that do not fit 32 bits of milliseconds (negative,
// not finite, or about 49 days and more) do not sleep at all rather than block for long.
// The sleep runs to a deadline on the monotonic clock: a signal only interrupts it, and the
// restart neither adds the kernel's rounding of a remainder nor follows a change of the wall
// clock.
int timeout_sleep(lua_State* L) {
  const double ms = luaL_checknumber(L, 1) * 1000.0;
  if (!(ms >= 0 && ms < kTwoTo32)) return 0;
  const auto whole = static_cast<uint32_t>(ms);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(whole / 1000);
  deadline.tv_nsec += static_cast<long>(whole % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return 0;
}

const luaL_Reg kFunctions[] = {
    {"gettime", timeout_gettime},
    {"sleep", timeout_sleep},
    {nullptr, nullptr},
};

}  // namespace

int open_timeout(lua_State* L) {
  compat_setfuncs(L, kFunctions);
  return 0;
}
