// The resolver that never waits, over c-ares. Its sockets go into an epoll set of their own
// (sock_state_cb keeps the set in step with them), whose descriptor is what callers watch.
#include "platform_resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform.hpp"
#include "platform_interest.hpp"

namespace {

// A finished lookup, copied out of c-ares's entry, with the pointer arrays a hostent needs.
struct Answer {
  uint64_t tag = 0;
  int code = 0;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;  // 4 bytes each
  std::vector<ResolverAddress> all;    // every family's, for plat_resolver_all
  std::vector<char*> alias_pointers;
  std::vector<char*> address_pointers;
  hostent entry{};

  // Must run once the Answer has reached its final place: a short string keeps its characters
  // inside the object, so moving the Answer changes the address name.data() gives.
  void point() {
    alias_pointers.clear();
    for (std::string& a : aliases) alias_pointers.push_back(a.data());
    alias_pointers.push_back(nullptr);
    address_pointers.clear();
    for (std::string& a : addresses) address_pointers.push_back(a.data());
    address_pointers.push_back(nullptr);
    entry.h_name = name.data();
    entry.h_aliases = alias_pointers.data();
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = address_pointers.data();
  }
};

// Folds c-ares statuses into the resolver codes: a missing or malformed name is kHostNotFound, a
// name without records of the type is kNoData, time-outs and server trouble are kTryAgain, and the
// rest kNoRecovery.
int code_of(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return 0;
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return kHostNotFound;
    case ARES_ENODATA:
      return kNoData;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return kTryAgain;
    default:
      return kNoRecovery;
  }
}

// The library is initialised once per process; the status is kept so that later opens see the same
// failure.
std::once_flag g_library_once;
int g_library_status = ARES_SUCCESS;

}  // namespace

struct AsyncResolver {
  ares_channel channel = nullptr;
  InterestSet* sockets = nullptr;
  std::deque<Answer> finished;
  // Backs the pointers last handed out by plat_resolver_next, which stay valid until its next
  // successful call or the close.
  Answer current;
  // Counts finished but untaken answers too, so pending minus finished.size() is the number still
  // in flight.
  size_t pending = 0;  // started, not yet taken
  // Set while the channel is being destroyed, so that callbacks only free their memory.
  bool closing = false;
};

namespace {

// Allocated per lookup and passed through c-ares as the callback's argument; the callback frees
// it.
struct Query {
  AsyncResolver* resolver;
  uint64_t tag;
};

// c-ares calls this whenever its interest in a socket changes; neither direction wanted means it
// is done with the socket. The descriptor doubles as the tag, which plat_resolver_process reads
// back.
void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
  auto* r = static_cast<AsyncResolver*>(data);
  const short watch =
      static_cast<short>((readable ? kWatchRead : 0) | (writable ? kWatchWrite : 0));
  if (!watch) {
    plat_interest_remove(r->sockets, fd);
  } else if (plat_interest_modify(r->sockets, fd, watch, static_cast<uint64_t>(fd)) != 0) {
    // The modify fails for a socket the set does not hold yet, which is how a new one is told
    // apart.
    plat_interest_add(r->sockets, fd, watch, static_cast<uint64_t>(fd));
  }
}

void on_host(void* arg, int status, int, hostent* host) {
  auto* query = static_cast<Query*>(arg);
  AsyncResolver* r = query->resolver;
  const uint64_t tag = query->tag;
  // Freed before anything can return or throw, so every path releases it.
  delete query;
  if (r->closing) return;
  try {
    Answer answer;
    answer.tag = tag;
    answer.code = code_of(status);
    if (answer.code == 0 && host) {
      answer.name = host->h_name ? host->h_name : "";
      for (char** a = host->h_aliases; a && *a; ++a) answer.aliases.emplace_back(*a);
      for (char** a = host->h_addr_list; a && *a; ++a) answer.addresses.emplace_back(*a, 4);
    } else if (answer.code == 0) {
      answer.code = kNoRecovery;
    }
    r->finished.push_back(std::move(answer));
  } catch (const std::bad_alloc&) {
    // Running out of memory still has to produce an answer under the tag, as pending goes down
    // only when an answer is taken.
    Answer failed;
    failed.tag = tag;
    failed.code = kNoRecovery;
    r->finished.push_back(std::move(failed));
  }
}

}  // namespace

int plat_resolver_open(AsyncResolver** out) {
  *out = nullptr;
  if (!plat_started()) return kNotInitialised;
  std::call_once(g_library_once, [] { g_library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (g_library_status != ARES_SUCCESS) return kNoRecovery;
  auto* r = new (std::nothrow) AsyncResolver;
  if (!r) return kNoRecovery;
  // When the open fails the set is null, so the method is not asked for, and closing null does
  // nothing.
  if (plat_interest_open(&r->sockets, InterestKind::Best) != 0 ||
      std::strcmp(plat_interest_method(r->sockets), "epoll") != 0) {
    // Only an epoll set can itself be watched as one descriptor.
    plat_interest_close(r->sockets);
    delete r;
    return kNoRecovery;
  }
  // The interest set is opened before the channel because the callback registered here writes to
  // it.
  ares_options options{};
  options.sock_state_cb = on_socket_state;
  options.sock_state_cb_data = r;
  if (ares_init_options(&r->channel, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
    plat_interest_close(r->sockets);
    delete r;
    return kNoRecovery;
  }
  *out = r;
  return 0;
}

int plat_resolver_set_servers(AsyncResolver* r, const char* servers) {
  return ares_set_servers_ports_csv(r->channel, servers) == ARES_SUCCESS ? 0 : kNoRecovery;
}

void plat_resolver_close(AsyncResolver* r) {
  if (!r) return;
  // The order matters: ares_destroy ends lookups in flight through their callbacks and closes its
  // sockets, which calls on_socket_state, so the interest set and the resolver must outlive it.
  r->closing = true;
  ares_destroy(r->channel);
  plat_interest_close(r->sockets);
  delete r;
}

SocketHandle plat_resolver_handle(const AsyncResolver* r) {
  return plat_interest_handle(r->sockets);
}

int plat_resolver_by_name(AsyncResolver* r, const char* name, uint64_t tag) {
  auto* query = new (std::nothrow) Query{r, tag};
  if (!query) return kNoRecovery;
  // Counted before the call, since c-ares may run the callback before it returns. A return of 0
  // means only that an answer will follow; a failed lookup is reported there.
  ++r->pending;
  ares_gethostbyname(r->channel, name, AF_INET, on_host, query);
  return 0;
}

int plat_resolver_by_address(AsyncResolver* r, uint32_t address, uint64_t tag) {
  auto* query = new (std::nothrow) Query{r, tag};
  if (!query) return kNoRecovery;
  ++r->pending;
  ares_gethostbyaddr(r->channel, &address, 4, AF_INET, on_host, query);
  return 0;
}

namespace {

void on_addresses(void* arg, int status, int, ares_addrinfo* found) {
  auto* query = static_cast<Query*>(arg);
  AsyncResolver* r = query->resolver;
  const uint64_t tag = query->tag;
  delete query;
  if (r->closing) {
    // The callback owns the list c-ares hands it, so it is freed here as well as on the normal
    // path.
    ares_freeaddrinfo(found);
    return;
  }
  Answer answer;
  answer.tag = tag;
  answer.code = code_of(status);
  try {
    for (ares_addrinfo_node* n = found ? found->nodes : nullptr; answer.code == 0 && n;
         n = n->ai_next) {
      ResolverAddress a{};
      if (n->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        inet_ntop(AF_INET, &in->sin_addr, a.text, sizeof a.text);
      } else if (n->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, a.text, sizeof a.text);
        a.inet6 = true;
      } else {
        continue;
      }
      answer.all.push_back(a);
    }
    // Success without a single IPv4 or IPv6 address is reported as no data, so a zero code comes
    // with at least one address.
    if (answer.code == 0 && answer.all.empty()) answer.code = kNoData;
  } catch (const std::bad_alloc&) {
    // A partly built list is dropped rather than passed off as complete.
    answer.all.clear();
    answer.code = kNoRecovery;
  }
  ares_freeaddrinfo(found);
  r->finished.push_back(std::move(answer));
}

}  // namespace

int plat_resolver_all(AsyncResolver* r, const char* name, uint64_t tag) {
  auto* query = new (std::nothrow) Query{r, tag};
  if (!query) return kNoRecovery;
  ++r->pending;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(r->channel, name, nullptr, &hints, on_addresses, query);
  return 0;
}

void plat_resolver_process(AsyncResolver* r) {
  InterestEvent events[16];
  for (;;) {
    // A time of 0 makes this a look that never blocks. A failure gives a negative n, which skips
    // the loop and ends it below.
    const int n = plat_interest_wait(r->sockets, events, 16, 0);
    for (int k = 0; k < n; ++k) {
      const auto fd = static_cast<ares_socket_t>(events[k].tag);
      // An error or hang-up counts as both directions, so c-ares meets the failure in whichever
      // one it was using.
      const bool readable = events[k].found & (kWatchRead | kFoundError | kFoundHangUp);
      const bool writable = events[k].found & (kWatchWrite | kFoundError | kFoundHangUp);
      ares_process_fd(r->channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    }
    // A full batch may have left sockets unreported: with 20 ready, the first round takes 16 and
    // another look is needed.
    if (n < 16) break;
  }
  // Lookups whose time ran out, and retries to send.
  ares_process_fd(r->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

double plat_resolver_timeout(AsyncResolver* r) {
  // Nothing is in flight when every started lookup has finished, as with 3 pending and 3 untaken
  // answers; c-ares then has no deadline to give.
  if (r->pending == r->finished.size()) return -1;
  timeval room{};
  timeval* t = ares_timeout(r->channel, nullptr, &room);
  if (!t) return -1;
  return static_cast<double>(t->tv_sec) + static_cast<double>(t->tv_usec) * 1e-6;
}

size_t plat_resolver_pending(const AsyncResolver* r) { return r->pending; }

bool plat_resolver_next(AsyncResolver* r, ResolverAnswer* out) {
  if (r->finished.empty()) return false;
  r->current = std::move(r->finished.front());
  r->finished.pop_front();
  --r->pending;
  // Only now, after the move into current, can the entry's pointers be set.
  r->current.point();
  out->tag = r->current.tag;
  out->code = r->current.code;
  // An answer from plat_resolver_all gets an entry too, but with an empty name and no addresses;
  // its results are in the address list below.
  out->entry = r->current.code == 0 ? &r->current.entry : nullptr;
  out->addresses = r->current.all.data();
  out->address_count = r->current.all.size();
  return true;
}
