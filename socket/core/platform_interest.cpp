// Interest sets over epoll (level-triggered: a handle stays reported while it is ready, as poll
// and select report it) and, where epoll is absent or poll is asked for, over poll.
#include "platform_interest.hpp"

#include <poll.h>
#if __has_include(<sys/epoll.h>)
#include <sys/epoll.h>
#define NETWIRE_HAVE_EPOLL 1
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <new>
#include <vector>

#include "platform.hpp"

static_assert(kWatchRead == POLLIN && kWatchWrite == POLLOUT && kFoundError == POLLERR &&
              kFoundHangUp == POLLHUP);
#ifdef NETWIRE_HAVE_EPOLL
// Watch and found bits cross between poll, epoll and ReadyEntry form with a plain cast, so a
// platform where the constants differ must fail to build here.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP);
#endif

// epoll_fd decides which half is in use: from 0 up the set runs over epoll and touches only
// scratch, at -1 it runs over the three poll vectors. entries and tags run in parallel and must
// always have the same length.
struct InterestSet {
  InterestKind kind;
  int epoll_fd = -1;
  // The epoll set's events, or the poll set's entries with a tag for each and, per handle, its
  // entry's position (+1; 0 for none).
  std::vector<unsigned char> scratch;
  std::vector<pollfd> entries;
  std::vector<uint64_t> tags;
  // Indexed by descriptor number: a handle 7 stored in entries[2] has position_of[7] == 3.
  std::vector<unsigned> position_of;
};

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set.
double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Milliseconds for epoll_wait and poll, rounded up so that a short wait never becomes a spin;
// -1 for none. Waits longer than the type allows are cut at its limit (the caller's loop waits
// again).
int to_milliseconds(double seconds) {
  // Written as a negation so that NaN, like a negative number, means no limit.
  if (!(seconds >= 0)) return -1;
  // 0.0004 s is 0.4 ms and becomes 1; exactly 0 stays 0, a look that does not wait.
  const double ms = std::ceil(seconds * 1000);
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Runs one wait attempt (returns >= 0, or -1 with errno) again after signals, with what is left
// of the time.
template <typename Attempt>
int wait_resuming(double seconds, Attempt attempt) {
  // Fixed once, before the first attempt, so that repeated signals cannot stretch the wait: 2 s
  // interrupted after 0.5 s goes on with 1.5 s.
  const double deadline = seconds >= 0 ? now_seconds() + seconds : 0;
  for (;;) {
    const int r = attempt(to_milliseconds(seconds));
    if (r >= 0) return r;
    if (errno != EINTR) return -errno;
    if (seconds >= 0) {
      seconds = deadline - now_seconds();
      // A deadline passed during the signal must become 0, since a negative value would wait
      // forever.
      if (seconds < 0) seconds = 0;
    }
  }
}

#ifdef NETWIRE_HAVE_EPOLL
// The tag travels in the event's data and comes back with each report, so an epoll set keeps no
// table of its handles. For a removal the kernel ignores the event.
int epoll_change(InterestSet* set, int operation, SocketHandle handle, short watch, uint64_t tag) {
  epoll_event event{};
  event.events = static_cast<uint32_t>(watch);
  event.data.u64 = tag;
  return epoll_ctl(set->epoll_fd, operation, handle, &event) == 0 ? 0 : errno;
}

int epoll_collect(InterestSet* set, InterestEvent* events, size_t capacity, double seconds) {
  const int most = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  // The buffer only grows, so repeated waits of the same capacity allocate once.
  if (set->scratch.size() < static_cast<size_t>(most) * sizeof(epoll_event)) {
    try {
      set->scratch.resize(static_cast<size_t>(most) * sizeof(epoll_event));
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    }
  }
  auto* found = reinterpret_cast<epoll_event*>(set->scratch.data());
  const int n =
      wait_resuming(seconds, [&](int ms) { return epoll_wait(set->epoll_fd, found, most, ms); });
  // A failed wait leaves n negative: the loop is skipped and the -(code) goes back unchanged.
  for (int k = 0; k < n; ++k) {
    events[k].tag = found[k].data.u64;
    events[k].found =
        static_cast<short>(found[k].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
  }
  return n;
}
#endif

// Gives the codes epoll_ctl would: EBADF for a negative handle, EEXIST for one already present.
// The position is recorded last, once nothing can throw.
int poll_add(InterestSet* set, SocketHandle handle, short watch, uint64_t tag) {
  if (handle < 0) return EBADF;
  const auto slot = static_cast<size_t>(handle);
  try {
    if (set->position_of.size() <= slot) set->position_of.resize(slot + 1, 0);
    if (set->position_of[slot]) return EEXIST;
    set->entries.push_back(pollfd{handle, watch, 0});
    set->tags.push_back(tag);
  } catch (const std::bad_alloc&) {
    // If the tag could not be stored, the entry just pushed is taken off again to keep both
    // vectors the same length; failures before that leave them equal.
    if (set->tags.size() < set->entries.size()) set->entries.pop_back();
    return ENOMEM;
  }
  // The size after the push is the index plus one, so the first entry gets 1.
  set->position_of[slot] = static_cast<unsigned>(set->entries.size());
  return 0;
}

// Returns a pointer into the table rather than the value, so that poll_remove can clear it.
unsigned* poll_position(InterestSet* set, SocketHandle handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= set->position_of.size()) return nullptr;
  unsigned* position = &set->position_of[static_cast<size_t>(handle)];
  return *position ? position : nullptr;
}

int poll_modify(InterestSet* set, SocketHandle handle, short watch, uint64_t tag) {
  const unsigned* position = poll_position(set, handle);
  if (!position) return ENOENT;
  set->entries[*position - 1].events = watch;
  set->tags[*position - 1] = tag;
  return 0;
}

// The last entry takes the removed one's place.
int poll_remove(InterestSet* set, SocketHandle handle) {
  unsigned* position = poll_position(set, handle);
  if (!position) return ENOENT;
  const size_t at = *position - 1;
  const pollfd last = set->entries.back();
  set->entries[at] = last;
  set->tags[at] = set->tags.back();
  // With handles 5, 8, 9, removing 5 puts 9 at index 0 and sets position_of[9] to 1. When the
  // removed entry is itself the last, this writes its own slot, so the clearing below has to come
  // afterwards.
  set->position_of[static_cast<size_t>(last.fd)] = static_cast<unsigned>(at + 1);
  *position = 0;
  set->entries.pop_back();
  set->tags.pop_back();
  return 0;
}

// poll tells only how many entries are ready, so the whole list is scanned for them until the
// caller's room is full.
int poll_collect(InterestSet* set, InterestEvent* events, size_t capacity, double seconds) {
  const int n = wait_resuming(seconds, [&](int ms) {
    return poll(set->entries.data(), static_cast<nfds_t>(set->entries.size()), ms);
  });
  if (n <= 0) return n;
  size_t count = 0;
  for (size_t k = 0; k < set->entries.size() && count < capacity; ++k) {
    const short revents = set->entries[k].revents;
    if (!revents) continue;
    // A handle closed behind the set's back reads as an error, which the caller sees when it
    // next uses the object.
    const short found = (revents & POLLNVAL) ? short(kFoundError | kFoundHangUp) : revents;
    events[count++] = InterestEvent{set->tags[k], found};
  }
  return static_cast<int>(count);
}

}  // namespace

int plat_interest_open(InterestSet** out, InterestKind kind) {
  *out = nullptr;
  if (!plat_started()) return kNotInitialised;
  auto* set = new (std::nothrow) InterestSet;
  if (!set) return ENOMEM;
  set->kind = InterestKind::Poll;
#ifdef NETWIRE_HAVE_EPOLL
  if (kind == InterestKind::Best) {
    set->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (set->epoll_fd < 0) {
      // Saved first, because the delete may change errno.
      const int e = errno;
      delete set;
      return e;
    }
    set->kind = InterestKind::Best;
  }
#else
  (void)kind;
#endif
  *out = set;
  return 0;
}

// Closes the set's own descriptor only; the registered handles stay open and belong to the caller.
void plat_interest_close(InterestSet* set) {
  if (!set) return;
  if (set->epoll_fd >= 0) close(set->epoll_fd);
  delete set;
}

SocketHandle plat_interest_handle(const InterestSet* set) { return set->epoll_fd; }

const char* plat_interest_method(const InterestSet* set) {
  return set->epoll_fd >= 0 ? "epoll" : "poll";
}

int plat_interest_add(InterestSet* set, SocketHandle handle, short watch, uint64_t tag) {
#ifdef NETWIRE_HAVE_EPOLL
  if (set->epoll_fd >= 0) return epoll_change(set, EPOLL_CTL_ADD, handle, watch, tag);
#endif
  return poll_add(set, handle, watch, tag);
}

int plat_interest_modify(InterestSet* set, SocketHandle handle, short watch, uint64_t tag) {
#ifdef NETWIRE_HAVE_EPOLL
  if (set->epoll_fd >= 0) return epoll_change(set, EPOLL_CTL_MOD, handle, watch, tag);
#endif
  return poll_modify(set, handle, watch, tag);
}

int plat_interest_remove(InterestSet* set, SocketHandle handle) {
#ifdef NETWIRE_HAVE_EPOLL
  if (set->epoll_fd >= 0) {
    const int r = epoll_change(set, EPOLL_CTL_DEL, handle, 0, 0);
    // A closed handle gives EBADF, or ENOENT when its number has since gone to a socket that was
    // not registered.
    return r == EBADF || r == ENOENT ? 0 : r;
  }
#endif
  // Unlike epoll, a poll set keeps the entry of a closed handle until this call; without it,
  // adding a new socket with the same number fails with EEXIST.
  const int r = poll_remove(set, handle);
  return r == ENOENT ? 0 : r;
}

int plat_interest_wait(InterestSet* set, InterestEvent* events, size_t capacity, double seconds) {
  if (!plat_started()) return -kNotInitialised;
  // epoll_wait refuses a capacity of zero with EINVAL; checking here makes poll sets answer alike.
  if (capacity == 0) return -EINVAL;
#ifdef NETWIRE_HAVE_EPOLL
  if (set->epoll_fd >= 0) return epoll_collect(set, events, capacity, seconds);
#endif
  return poll_collect(set, events, capacity, seconds);
}
