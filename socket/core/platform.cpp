// POSIX sockets behind status-returning functions. Descriptors stay non-blocking; every
// operation that may block is a non-blocking attempt followed, when the kernel says it would
// block, by one bounded poll on the descriptor and a new attempt. EINTR always retries. The
// texts of the codes returned here are in messages.cpp.
#include "platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static_assert(kFamilyUnspecified == AF_UNSPEC && kFamilyInet == AF_INET &&
              kFamilyInet6 == AF_INET6);
static_assert(sizeof(NetAddress::bytes) >= sizeof(sockaddr_storage));
static_assert(kAddressTextMax >= INET6_ADDRSTRLEN + 1 + IF_NAMESIZE);
static_assert(kSocketStream == SOCK_STREAM && kSocketDatagram == SOCK_DGRAM);
static_assert(sizeof(Ipv4Address) == sizeof(sockaddr_in));
static_assert(sizeof(ReadyEntry) == sizeof(pollfd) &&
              offsetof(ReadyEntry, handle) == offsetof(pollfd, fd) &&
              offsetof(ReadyEntry, watch) == offsetof(pollfd, events) &&
              offsetof(ReadyEntry, found) == offsetof(pollfd, revents));
static_assert(kWatchRead == POLLIN && kWatchWrite == POLLOUT && kFoundError == POLLERR &&
              kFoundHangUp == POLLHUP);

namespace {

// Shared by every Lua state of the process, which a host may run on threads of their own.
std::atomic<int> g_start_count{0};

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Whole seconds and nanoseconds (microsecond resolution, truncated as the caller's limits
// ask). False means wait without limit: a negative time, or one too large or not a number.
bool to_timespec(double seconds, timespec* out) {
  if (!(seconds >= 0) || seconds >= static_cast<double>(INT_MAX)) return false;
  const auto whole = static_cast<long>(seconds);
  const auto micro = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6);
  out->tv_sec = whole;
  out->tv_nsec = micro * 1000;
  return true;
}

// poll for at most `seconds` (none: without limit). A signal does not cut the wait short:
// the call resumes with what is left of the time.
int poll_for(pollfd* entries, nfds_t count, double seconds) {
  timespec span{};
  const bool bounded = to_timespec(seconds, &span);
  const double deadline = bounded ? clock_now() + seconds : 0;
  for (;;) {
    const int r = ppoll(entries, count, bounded ? &span : nullptr, nullptr);
    if (r >= 0 || errno != EINTR) return r;
    if (bounded) {
      const double left = deadline - clock_now();
      to_timespec(left > 0 ? left : 0, &span);
    }
  }
}

int socket_error_of(SocketHandle handle) {
  int pending = kIoClosed;
  socklen_t length = sizeof pending;
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
  return pending > 0 ? pending : kIoUnknown;
}

// Resolver codes (h_errno) in their own code space.
int host_code(int herr, int ret) {
  switch (herr) {
    case HOST_NOT_FOUND:
      return kHostNotFound;
    case TRY_AGAIN:
      return kTryAgain;
    case NO_DATA:
      return kNoData;
    case NETDB_INTERNAL:
      return ret > 0 ? ret : kNoRecovery;
    default:
      return kNoRecovery;
  }
}

// The per-thread storage the reentrant resolver fills: the entry handed out stays valid until
// the next lookup on the same thread. The buffer grows when the resolver asks for more room.
struct ResolverStorage {
  hostent entry{};
  char* buffer = nullptr;
  size_t size = 0;
  ~ResolverStorage() { std::free(buffer); }
  bool reserve(size_t wanted) {
    if (wanted <= size) return true;
    char* grown = static_cast<char*>(std::realloc(buffer, wanted));
    if (!grown) return false;
    buffer = grown;
    size = wanted;
    return true;
  }
};
thread_local ResolverStorage t_resolver;
constexpr size_t kResolverStart = 8192;
constexpr size_t kResolverMost = size_t{1} << 20;

template <typename Lookup>
int resolve(Lookup lookup, hostent** entry) {
  *entry = nullptr;
  if (!plat_started()) return kNotInitialised;
  size_t size = kResolverStart;
  for (;;) {
    if (!t_resolver.reserve(size)) return kNoRecovery;
    hostent* result = nullptr;
    int herr = 0;
    const int ret = lookup(&t_resolver.entry, t_resolver.buffer, t_resolver.size, &result, &herr);
    if (ret == 0 && result) {
      *entry = result;
      return 0;
    }
    if (ret == ERANGE) {
      if (size >= kResolverMost) return kNoRecovery;
      size *= 2;
      continue;
    }
    return host_code(herr, ret);
  }
}

}  // namespace

bool plat_startup() {
  ++g_start_count;
  return true;
}

bool plat_cleanup() {
  // One stop too many must not push the count below zero (and so swallow a later start).
  int count = g_start_count.load();
  while (count > 0 && !g_start_count.compare_exchange_weak(count, count - 1)) {
  }
  return true;
}

bool plat_started() { return g_start_count > 0; }

int plat_create(SocketHandle* handle, int family, int type, int protocol) {
  *handle = kInvalidSocket;
  if (!plat_started()) return kNotInitialised;
  // Close-on-exec from the start: a child process (io.popen, os.execute) must not keep a
  // connection open behind the program's back, and setting it later would leave a window in
  // which another thread's fork inherits the descriptor.
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno;
  *handle = fd;
  return 0;
}

// Closes even when the platform is stopped: a descriptor must never outlive its object.
// Linux honours SO_LINGER in close whatever the blocking mode, so no switch is needed first.
void plat_destroy(SocketHandle* handle) {
  if (*handle == kInvalidSocket) return;
  close(*handle);
  *handle = kInvalidSocket;
}

void plat_shutdown(SocketHandle* handle, int how) {
  if (*handle == kInvalidSocket || !plat_started()) return;
  const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  shutdown(*handle, mode);
}

namespace {
void set_nonblocking_flag(SocketHandle* handle, int on) {
  if (*handle == kInvalidSocket || !plat_started()) return;
  ioctl(*handle, FIONBIO, &on);
}
}  // namespace

void plat_set_blocking(SocketHandle* handle) { set_nonblocking_flag(handle, 0); }
void plat_set_nonblocking(SocketHandle* handle) { set_nonblocking_flag(handle, 1); }

int plat_bind(SocketHandle* handle, const sockaddr* address, unsigned length) {
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return EBADF;
  return bind(*handle, address, length) == 0 ? 0 : errno;
}

int plat_listen(SocketHandle* handle, int backlog) {
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return EBADF;
  return listen(*handle, backlog) == 0 ? 0 : errno;
}

int plat_wait(SocketHandle* handle, WaitMode mode, TimeoutState* limits) {
  if (limits_no_wait(limits)) return kIoTimeout;
  if (!plat_started()) return kNotInitialised;
  pollfd entry{*handle, static_cast<short>(mode == WaitMode::Read ? POLLIN : POLLOUT), 0};
  const int r = poll_for(&entry, 1, limits_remaining(limits));
  if (r < 0) return errno;
  if (r == 0) return kIoTimeout;
  if (mode == WaitMode::Connect && (entry.revents & (POLLERR | POLLHUP))) return kIoClosed;
  return kIoDone;
}

namespace {

// What an attempt of a system call that may block asks of the retry loop, besides a final
// status (kIoDone, an IoResult or a platform code): to be repeated at once, or once the socket
// is ready. Neither is ever a status.
constexpr int kAttemptAgain = INT_MIN;
constexpr int kAttemptWait = INT_MIN + 1;

// The errno of a failed attempt as the retry loop reads it: a signal repeats the attempt, a
// would-block waits for readiness, anything else is the final status.
int failed_attempt(int e) { return e == EINTR ? kAttemptAgain : would_block(e) ? kAttemptWait : e; }

// The one loop of every operation that may block: attempt, and while the attempt asks for it,
// repeat, waiting (bounded by limits) for the socket to be ready in `mode` first when asked.
template <typename Attempt>
int retry_until_done(SocketHandle* handle, WaitMode mode, TimeoutState* limits, Attempt attempt) {
  for (;;) {
    const int r = attempt();
    if (r > kAttemptWait) return r;  // a final status: the requests are the two lowest values
    if (r == kAttemptAgain) continue;
    const int w = plat_wait(handle, mode, limits);
    if (w != kIoDone) return w;
  }
}

}  // namespace

int plat_connect(SocketHandle* handle, const sockaddr* address, unsigned length,
                 TimeoutState* limits) {
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return kIoClosed;
  if (connect(*handle, address, length) == 0) return kIoDone;
  const int e = errno;
  // An interrupted connect goes on in the background, like one in progress.
  if (e != EINPROGRESS && e != EINTR && !would_block(e)) return e;
  if (limits_no_wait(limits)) return kIoTimeout;
  const int r = plat_wait(handle, WaitMode::Connect, limits);
  if (r == kIoClosed) return socket_error_of(*handle);
  return r;
}

int plat_accept(SocketHandle* handle, SocketHandle* accepted, sockaddr* address, unsigned* length,
                TimeoutState* limits) {
  *accepted = kInvalidSocket;
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return kIoClosed;
  sockaddr_storage own{};
  sockaddr* target = address ? address : reinterpret_cast<sockaddr*>(&own);
  return retry_until_done(handle, WaitMode::Read, limits, [&]() -> int {
    socklen_t size = length ? *length : sizeof own;
    // The accepted descriptor is non-blocking from the start (one system call less) and, like
    // every descriptor made here, close-on-exec.
    const int fd = accept4(*handle, target, &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *accepted = fd;
      if (length) *length = size;
      return kIoDone;
    }
    const int e = errno;
    // A connection reset before it could be taken: wait for the next one.
    if (e == ECONNABORTED || e == EPROTO) return kAttemptWait;
    return failed_attempt(e);
  });
}

namespace {

// One send loop for both forms; `address` null means the connected peer. A zero count sends
// once (an empty datagram) and reports Done with 0 sent.
int send_loop(SocketHandle* handle, const char* data, size_t count, size_t* sent,
              const sockaddr* address, unsigned length, TimeoutState* limits) {
  *sent = 0;
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return kIoClosed;
  return retry_until_done(handle, WaitMode::Write, limits, [&]() -> int {
    const ssize_t n = sendto(*handle, data, count, MSG_NOSIGNAL, address, address ? length : 0);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return kIoDone;
    }
    const int e = errno;
    return e == EPIPE ? kIoClosed : failed_attempt(e);
  });
}

}  // namespace

int plat_send(SocketHandle* handle, const char* data, size_t count, size_t* sent,
              TimeoutState* limits) {
  return send_loop(handle, data, count, sent, nullptr, 0, limits);
}

int plat_send_to(SocketHandle* handle, const char* data, size_t count, size_t* sent,
                 const sockaddr* address, unsigned length, TimeoutState* limits) {
  return send_loop(handle, data, count, sent, address, length, limits);
}

int plat_send_gathered(SocketHandle* handle, const IoPiece* pieces, size_t count, size_t* sent,
                       TimeoutState* limits) {
  *sent = 0;
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return kIoClosed;
  // IoPiece is laid out as iovec is; the runs are only read.
  static_assert(sizeof(IoPiece) == sizeof(iovec) &&
                offsetof(IoPiece, data) == offsetof(iovec, iov_base) &&
                offsetof(IoPiece, count) == offsetof(iovec, iov_len));
  msghdr message{};
  message.msg_iov = reinterpret_cast<iovec*>(const_cast<IoPiece*>(pieces));
  message.msg_iovlen = count;
  return retry_until_done(handle, WaitMode::Write, limits, [&]() -> int {
    const ssize_t n = sendmsg(*handle, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return kIoDone;
    }
    const int e = errno;
    return e == EPIPE ? kIoClosed : failed_attempt(e);
  });
}

int plat_receive(SocketHandle* handle, char* buffer, size_t capacity, size_t* received,
                 TimeoutState* limits) {
  uint8_t pace = 0;
  return plat_receive_paced(handle, buffer, capacity, received, limits, &pace);
}

namespace {
// Every this many receives that waited first, one attempts first again, to notice a peer that
// has come to answer before we ask.
constexpr uint8_t kProbeInterval = 16;
}  // namespace

int plat_receive_paced(SocketHandle* handle, char* buffer, size_t capacity, size_t* received,
                       TimeoutState* limits, uint8_t* pace) {
  *received = 0;
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return kIoClosed;
  // recv into no room reads 0, which would look like the peer's end of stream.
  if (capacity == 0) return kIoDone;
  bool waited = false;
  // With no wait allowed the attempt decides at once, as for any receive.
  if (*pace > 0 && *pace < kProbeInterval && !limits_no_wait(limits)) {
    const int r = plat_wait(handle, WaitMode::Read, limits);
    if (r != kIoDone) return r;
    waited = true;
  }
  return retry_until_done(handle, WaitMode::Read, limits, [&]() -> int {
    const ssize_t n = recv(*handle, buffer, capacity, 0);
    if (n > 0) {
      *received = static_cast<size_t>(n);
      // Data found waiting, or a full room (more is likely waiting): attempt first next time.
      if (!waited || static_cast<size_t>(n) == capacity) {
        *pace = 0;
      } else {
        *pace = *pace < kProbeInterval ? *pace + 1 : 1;
      }
      return kIoDone;
    }
    if (n == 0) return kIoClosed;
    const int r = failed_attempt(errno);
    if (r == kAttemptWait) {
      if (*pace == 0) *pace = 1;
      waited = true;  // the next attempt, if any, follows a wait that found the socket ready
    }
    return r;
  });
}

bool plat_receive_quiet(SocketHandle* handle) {
  if (!plat_started() || *handle == kInvalidSocket) return false;
  char byte = 0;
  for (;;) {
    const ssize_t n = recv(*handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;  // a byte waits, or the peer closed
    if (errno != EINTR) return would_block(errno);
  }
}

int plat_receive_from(SocketHandle* handle, char* buffer, size_t capacity, size_t* received,
                      sockaddr* address, unsigned* length, TimeoutState* limits) {
  *received = 0;
  if (!plat_started()) return kNotInitialised;
  if (*handle == kInvalidSocket) return kIoClosed;
  const socklen_t room = length ? *length : 0;
  return retry_until_done(handle, WaitMode::Read, limits, [&]() -> int {
    socklen_t size = room;
    // MSG_TRUNC makes the kernel report the datagram's real length, so a cut is seen.
    const ssize_t n =
        recvfrom(*handle, buffer, capacity, MSG_TRUNC, address, length ? &size : nullptr);
    if (n < 0) return failed_attempt(errno);
    if (length) *length = size;
    if (static_cast<size_t>(n) > capacity) {
      *received = capacity;
      return EMSGSIZE;
    }
    *received = static_cast<size_t>(n);
    return n > 0 ? kIoDone : kIoClosed;
  });
}

int plat_wait_ready(ReadyEntry* entries, size_t count, TimeoutState* limits) {
  // With nothing to watch this is only a sleep, which needs no socket layer: a loop that
  // paces itself with an empty select must not spin once the layer is stopped.
  if (count > 0 && !plat_started()) return -kNotInitialised;
  auto* polled = reinterpret_cast<pollfd*>(entries);
  const int r = poll_for(polled, static_cast<nfds_t>(count), limits_remaining(limits));
  if (r < 0) return -errno;
  if (r > 0) {
    for (size_t k = 0; k < count; ++k)
      if (polled[k].revents & POLLNVAL) return -EBADF;
  }
  return r;
}

int plat_host_by_name(const char* name, hostent** entry) {
  return resolve(
      [name](hostent* host, char* buffer, size_t size, hostent** result, int* herr) {
        return gethostbyname_r(name, host, buffer, size, result, herr);
      },
      entry);
}

int plat_host_by_address(const void* address, unsigned length, hostent** entry) {
  return resolve(
      [address, length](hostent* host, char* buffer, size_t size, hostent** result, int* herr) {
        return gethostbyaddr_r(address, length, AF_INET, host, buffer, size, result, herr);
      },
      entry);
}

void plat_ipv4_make(Ipv4Address* out, int family, uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = static_cast<sa_family_t>(family);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  std::memcpy(out->bytes, &a, sizeof a);
}

uint32_t plat_ipv4_host(const Ipv4Address* address) {
  sockaddr_in a;
  std::memcpy(&a, address->bytes, sizeof a);
  return a.sin_addr.s_addr;
}

uint16_t plat_ipv4_port(const Ipv4Address* address) {
  sockaddr_in a;
  std::memcpy(&a, address->bytes, sizeof a);
  return ntohs(a.sin_port);
}

namespace {

sockaddr_in6 ipv6_of(const NetAddress* address) {
  sockaddr_in6 a;
  std::memcpy(&a, address->bytes, sizeof a);
  return a;
}

void store(NetAddress* out, const void* address, size_t length) {
  std::memset(out->bytes, 0, sizeof out->bytes);
  std::memcpy(out->bytes, address, length);
  out->length = static_cast<unsigned>(length);
}

// getaddrinfo's failures in the resolver's code space, so that they read as the host
// lookups' do ("host not found").
int addrinfo_code(int r) {
  switch (r) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kHostNotFound;
    case EAI_AGAIN:
      return kTryAgain;
    case EAI_SYSTEM:
      return errno > 0 ? errno : kNoRecovery;
    default:
      return kNoRecovery;
  }
}

// The per-thread list plat_resolve hands out: bounded, as no caller needs more addresses of
// one name than a few.
constexpr size_t kResolvedMost = 32;
struct ResolvedList {
  NetAddress entries[kResolvedMost];
  size_t count = 0;
};
thread_local ResolvedList t_resolved;
thread_local char t_reverse_name[NI_MAXHOST];

bool same_address(const NetAddress& a, const NetAddress& b) {
  return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

}  // namespace

int plat_address_family(const NetAddress* address) {
  sockaddr a;
  std::memcpy(&a, address->bytes, sizeof a);
  return a.sa_family;
}

uint16_t plat_address_port(const NetAddress* address) {
  if (plat_address_family(address) == AF_INET6) return ntohs(ipv6_of(address).sin6_port);
  sockaddr_in a;
  std::memcpy(&a, address->bytes, sizeof a);
  return ntohs(a.sin_port);
}

void plat_address_set_port(NetAddress* address, uint16_t port) {
  // Both families keep the port at the same place, right after the family.
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  const uint16_t network = htons(port);
  std::memcpy(address->bytes + offsetof(sockaddr_in, sin_port), &network, sizeof network);
}

void plat_address_any(NetAddress* out, int family, uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    store(out, &a, sizeof a);
  } else {
    plat_address_ipv4(out, htonl(INADDR_ANY), port);
  }
}

void plat_address_ipv4(NetAddress* out, uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = host;
  store(out, &a, sizeof a);
}

void plat_address_ipv4_mapped(NetAddress* out, uint32_t host, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr.s6_addr[10] = 0xff;
  a.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a.sin6_addr.s6_addr[12], &host, 4);
  store(out, &a, sizeof a);
}

bool plat_parse_ipv6(const char* text, uint16_t port, NetAddress* out) {
  const char* zone = std::strchr(text, '%');
  char head[INET6_ADDRSTRLEN];
  const size_t length = zone ? static_cast<size_t>(zone - text) : std::strlen(text);
  if (length == 0 || length >= sizeof head) return false;
  std::memcpy(head, text, length);
  head[length] = '\0';
  sockaddr_in6 a{};
  if (inet_pton(AF_INET6, head, &a.sin6_addr) != 1) return false;
  if (zone) {
    a.sin6_scope_id = plat_interface_index(zone + 1);
    if (a.sin6_scope_id == 0) return false;
  }
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  store(out, &a, sizeof a);
  return true;
}

unsigned plat_interface_index(const char* name) {
  if (!*name || std::strlen(name) >= IF_NAMESIZE) return 0;
  if (std::strspn(name, "0123456789") == std::strlen(name)) {
    const unsigned long n = std::strtoul(name, nullptr, 10);
    char known[IF_NAMESIZE];
    if (n == 0 || n > 0xffffffffUL || !if_indextoname(static_cast<unsigned>(n), known)) return 0;
    return static_cast<unsigned>(n);
  }
  return if_nametoindex(name);
}

void plat_address_text(const NetAddress* address, char* out, size_t size) {
  out[0] = '\0';
  if (plat_address_family(address) == AF_INET6) {
    const sockaddr_in6 a = ipv6_of(address);
    if (!inet_ntop(AF_INET6, &a.sin6_addr, out, static_cast<socklen_t>(size))) return;
    if (a.sin6_scope_id == 0) return;
    const size_t used = std::strlen(out);
    char name[IF_NAMESIZE];
    if (if_indextoname(a.sin6_scope_id, name)) {
      std::snprintf(out + used, size - used, "%%%s", name);
    } else {
      std::snprintf(out + used, size - used, "%%%u", a.sin6_scope_id);
    }
    return;
  }
  sockaddr_in a;
  std::memcpy(&a, address->bytes, sizeof a);
  inet_ntop(AF_INET, &a.sin_addr, out, static_cast<socklen_t>(size));
}

bool plat_address_mapped_ipv4(const NetAddress* address, uint32_t* host) {
  if (plat_address_family(address) != AF_INET6) return false;
  const sockaddr_in6 a = ipv6_of(address);
  if (!IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return false;
  std::memcpy(host, &a.sin6_addr.s6_addr[12], 4);
  return true;
}

const unsigned char* plat_ipv6_bytes(const NetAddress* address) {
  return address->bytes + offsetof(sockaddr_in6, sin6_addr);
}

int plat_resolve(const char* name, int family, bool map_ipv4, const NetAddress** list,
                 size_t* count) {
  *list = t_resolved.entries;
  *count = 0;
  if (!plat_started()) return kNotInitialised;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  if (family == AF_INET6 && map_ipv4) hints.ai_flags = AI_V4MAPPED;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(name, nullptr, &hints, &found);
  if (r != 0) return addrinfo_code(r);
  size_t n = 0;
  for (const addrinfo* a = found; a && n < kResolvedMost; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (a->ai_addrlen > sizeof(sockaddr_in6)) continue;
    NetAddress candidate;
    store(&candidate, a->ai_addr, a->ai_addrlen);
    bool seen = false;
    for (size_t k = 0; k < n && !seen; ++k) seen = same_address(t_resolved.entries[k], candidate);
    if (!seen) t_resolved.entries[n++] = candidate;
  }
  freeaddrinfo(found);
  t_resolved.count = n;
  *count = n;
  return n > 0 ? 0 : kHostNotFound;
}

int plat_name_of(const NetAddress* address, const char** name) {
  *name = nullptr;
  if (!plat_started()) return kNotInitialised;
  const int r = getnameinfo(as_sockaddr(address), address->length, t_reverse_name,
                            sizeof t_reverse_name, nullptr, 0, NI_NAMEREQD);
  if (r != 0) return addrinfo_code(r);
  *name = t_reverse_name;
  return 0;
}

int plat_socket_family(SocketHandle* handle) {
  int family = AF_INET;
  socklen_t length = sizeof family;
  if (*handle == kInvalidSocket ||
      getsockopt(*handle, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) {
    return AF_INET;
  }
  return family;
}

int plat_pending_error(SocketHandle* handle) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(*handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
  return pending;
}

const char* plat_entry_name(const hostent* entry) { return entry->h_name; }
char* const* plat_entry_aliases(const hostent* entry) { return entry->h_aliases; }
char* const* plat_entry_addresses(const hostent* entry) {
  // Only IPv4 entries are ever asked for; anything else has no address we could report.
  static char* const kNone[] = {nullptr};
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list) return kNone;
  return entry->h_addr_list;
}

namespace {

struct OptionName {
  int level, name;
};

OptionName option_name(SocketOption option) {
  switch (option) {
    case SocketOption::KeepAlive:
      return {SOL_SOCKET, SO_KEEPALIVE};
    case SocketOption::ReuseAddress:
      return {SOL_SOCKET, SO_REUSEADDR};
    case SocketOption::NoDelay:
      return {IPPROTO_TCP, TCP_NODELAY};
    case SocketOption::DontRoute:
      return {SOL_SOCKET, SO_DONTROUTE};
    case SocketOption::Broadcast:
      return {SOL_SOCKET, SO_BROADCAST};
    case SocketOption::MulticastLoop:
      return {IPPROTO_IP, IP_MULTICAST_LOOP};
    case SocketOption::MulticastTtl:
      return {IPPROTO_IP, IP_MULTICAST_TTL};
    case SocketOption::AddMembership:
      return {IPPROTO_IP, IP_ADD_MEMBERSHIP};
    case SocketOption::DropMembership:
      return {IPPROTO_IP, IP_DROP_MEMBERSHIP};
    case SocketOption::Ipv6Only:
      return {IPPROTO_IPV6, IPV6_V6ONLY};
    case SocketOption::Ipv6UnicastHops:
      return {IPPROTO_IPV6, IPV6_UNICAST_HOPS};
    case SocketOption::Ipv6MulticastHops:
      return {IPPROTO_IPV6, IPV6_MULTICAST_HOPS};
    case SocketOption::Ipv6MulticastLoop:
      return {IPPROTO_IPV6, IPV6_MULTICAST_LOOP};
    case SocketOption::Ipv6AddMembership:
      return {IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP};
    case SocketOption::Ipv6DropMembership:
      return {IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP};
  }
  return {SOL_SOCKET, -1};
}

}  // namespace

int plat_set_int_option(SocketHandle* handle, SocketOption option, int value) {
  const OptionName o = option_name(option);
  return plat_set_option(handle, o.level, o.name, &value, sizeof value);
}

int plat_set_linger(SocketHandle* handle, bool on, int seconds) {
  linger value{on ? 1 : 0, seconds};
  return plat_set_option(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

int plat_set_membership(SocketHandle* handle, SocketOption option, uint32_t group,
                        uint32_t interface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interface;
  const OptionName o = option_name(option);
  return plat_set_option(handle, o.level, o.name, &request, sizeof request);
}

int plat_set_membership6(SocketHandle* handle, SocketOption option, const unsigned char* group,
                         unsigned interface) {
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group, sizeof request.ipv6mr_multiaddr);
  request.ipv6mr_interface = interface;
  const OptionName o = option_name(option);
  return plat_set_option(handle, o.level, o.name, &request, sizeof request);
}

int plat_peer_name(SocketHandle* handle, sockaddr* address, unsigned* length) {
  if (!plat_started()) return kNotInitialised;
  socklen_t size = *length;
  if (getpeername(*handle, address, &size) != 0) return errno;
  *length = size;
  return 0;
}

int plat_local_name(SocketHandle* handle, sockaddr* address, unsigned* length) {
  if (!plat_started()) return kNotInitialised;
  socklen_t size = *length;
  if (getsockname(*handle, address, &size) != 0) return errno;
  *length = size;
  return 0;
}

int plat_set_option(SocketHandle* handle, int level, int name, const void* value, unsigned length) {
  if (!plat_started()) return kNotInitialised;
  return setsockopt(*handle, level, name, value, length) == 0 ? 0 : errno;
}

int plat_host_name(char* buffer, size_t capacity) {
  if (!plat_started()) return kNotInitialised;
  return gethostname(buffer, capacity) == 0 ? 0 : errno;
}
