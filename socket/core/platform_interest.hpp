// The platform's persistent interest sets: handles registered once, then waited on as often as
// the caller likes, each wait costing what is ready rather than what is registered (epoll). Where
// the system has no epoll the same calls run over poll, which costs what is registered. Like the
// rest of the platform layer these never raise or touch Lua; every call returns 0 or a positive
// platform code (a wait: the count of events, or -(code)).
#pragma once

#include <cstddef>
#include <cstdint>

#include "io.hpp"

struct InterestSet;

enum class InterestKind {
  Best,  // epoll where the system has it, else poll
  Poll,  // poll, whatever the system has (so that both kinds are tested on one machine)
};

// What a wait found for one registration: the caller's tag and the found bits, which read as the
// ReadyEntry's found bits do (kWatchRead, kWatchWrite, kFoundError, kFoundHangUp).
struct InterestEvent {
  uint64_t tag;
  short found;
};

int plat_interest_open(InterestSet** set, InterestKind kind);
void plat_interest_close(InterestSet* set);
// The set's own descriptor (an epoll set's, which reads as readable while any member is ready);
// -1 for a set over poll, which has none.
SocketHandle plat_interest_handle(const InterestSet* set);
// Whether the set runs over epoll ("epoll") or poll ("poll").
const char* plat_interest_method(const InterestSet* set);

// `watch` is kWatchRead, kWatchWrite or both. A handle is registered at most once.
int plat_interest_add(InterestSet* set, SocketHandle handle, short watch, uint64_t tag);
int plat_interest_modify(InterestSet* set, SocketHandle handle, short watch, uint64_t tag);
// Removing a handle that the system already forgot (it was closed) is not a failure.
int plat_interest_remove(InterestSet* set, SocketHandle handle);

// Waits until something is ready or `seconds` pass (negative: without limit; signals do not cut
// the wait short) and fills at most `capacity` events. Returns their count (0 at time-out) or
// -(code).
int plat_interest_wait(InterestSet* set, InterestEvent* events, size_t capacity, double seconds);
