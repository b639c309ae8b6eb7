// Per-object time limits: a bound on each single wait ("block") and on a whole operation
// ("total"). Negative limits mean none and are stored as given.
#pragma once

#include "lua_compat.hpp"

struct TimeoutState {
  double block_limit;  // seconds each wait may last; < 0 none, 0 never wait
  double total_limit;  // seconds the whole operation may last; < 0 none
  double started_at;   // clock_now() when the current operation began
};

// Wall-clock seconds since 1970-01-01 00:00 UTC.
double clock_now();

void limits_init(TimeoutState* state, double block, double total);
TimeoutState* limits_start(TimeoutState* state);
// How long the next single wait may last; negative means without limit.
double limits_remaining(const TimeoutState* state);
double limits_remaining_at(const TimeoutState* state, double now);
bool limits_no_wait(const TimeoutState* state);

// Body of the settimeout method shared by TCP and UDP objects (object at index 1).
int timeout_meth_settimeout(lua_State* L, TimeoutState* state);

// Registration step: gettime and sleep.
int open_timeout(lua_State* L);
