// The only unit that talks to the operating system's socket interface. Every call returns a
// status (an IoResult, or a positive platform code) and never raises or touches Lua.
//
// Platform codes are errno values, except the codes of our own below, which lie outside the
// errno range: the not-started status and the resolver's codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io.hpp"

struct sockaddr;
struct hostent;

constexpr int kNotInitialised = 10093;
// Resolver failures (h_errno), in a code space of their own.
constexpr int kHostNotFound = 11001;
constexpr int kTryAgain = 11002;
constexpr int kNoRecovery = 11003;
constexpr int kNoData = 11004;

// One start per opening of socket.core, one stop per __unload. While the count is zero every
// platform call fails with kNotInitialised.
bool plat_startup();
bool plat_cleanup();
bool plat_started();

enum class WaitMode { Read, Write, Connect };

// Values of the socket interface that other units pass through; the platform unit checks them
// against the system headers.
constexpr int kFamilyUnspecified = 0;
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;
constexpr int kSocketStream = 1;
constexpr int kSocketDatagram = 2;

// An IPv4 socket address (16 bytes), built and read here so that no other unit needs the system
// headers. Addresses are 32-bit values in network byte order, ports in host order.
struct Ipv4Address {
  alignas(4) unsigned char bytes[16];
};
constexpr unsigned kIpv4AddressLength = sizeof(Ipv4Address);
void plat_ipv4_make(Ipv4Address* out, int family, uint32_t address, uint16_t port);
uint32_t plat_ipv4_host(const Ipv4Address* address);
uint16_t plat_ipv4_port(const Ipv4Address* address);
inline const sockaddr* as_sockaddr(const Ipv4Address* a) {
  return reinterpret_cast<const sockaddr*>(a->bytes);
}
inline sockaddr* as_sockaddr(Ipv4Address* a) { return reinterpret_cast<sockaddr*>(a->bytes); }

// A socket address of either family, with its length: what IPv6 objects and the
// family-neutral paths pass around. Built and read only here.
struct NetAddress {
  alignas(8) unsigned char bytes[128];
  unsigned length;
};
inline const sockaddr* as_sockaddr(const NetAddress* a) {
  return reinterpret_cast<const sockaddr*>(a->bytes);
}
inline sockaddr* as_sockaddr(NetAddress* a) { return reinterpret_cast<sockaddr*>(a->bytes); }
// Room for any address text plat_address_text writes: an IPv6 address, "%" and a scope.
constexpr size_t kAddressTextMax = 64;
// The family of an address (kFamilyInet, kFamilyInet6, or another system value).
int plat_address_family(const NetAddress* address);
uint16_t plat_address_port(const NetAddress* address);
void plat_address_set_port(NetAddress* address, uint16_t port);
// The wildcard address of the family with the port, or the IPv4 address (network order)
// as an IPv4-mapped IPv6 address.
void plat_address_any(NetAddress* out, int family, uint16_t port);
void plat_address_ipv4(NetAddress* out, uint32_t host, uint16_t port);
void plat_address_ipv4_mapped(NetAddress* out, uint32_t host, uint16_t port);
// An IPv6 literal, with an optional zone ("fe80::1%lo" or "fe80::1%2"); false, with nothing
// stored, for anything else (an unknown interface too).
bool plat_parse_ipv6(const char* text, uint16_t port, NetAddress* out);
// The address as text: a dotted quad, or an IPv6 address with its zone when it has one.
void plat_address_text(const NetAddress* address, char* out, size_t size);
// The IPv4 address (network order) inside an IPv4-mapped IPv6 address; false for any other.
bool plat_address_mapped_ipv4(const NetAddress* address, uint32_t* host);
// The IPv6 address bytes (16) of an IPv6 address, for membership requests.
const unsigned char* plat_ipv6_bytes(const NetAddress* address);
// An interface by name or number ("2"); 0 when there is none of that name.
unsigned plat_interface_index(const char* name);

// Forward resolution of a name into the addresses of a family (kFamilyUnspecified for both),
// in the resolver's order, without duplicates. With `map_ipv4` an IPv6 lookup also yields the
// IPv4 addresses of a name that has no IPv6 one, as IPv4-mapped addresses. 0, the list (valid
// until the next resolution on this thread) and its count; or a resolver code.
int plat_resolve(const char* name, int family, bool map_ipv4, const NetAddress** list,
                 size_t* count);
// The host name of an address (reverse resolution); 0 and the name (valid until the next
// call on this thread), or a resolver code.
int plat_name_of(const NetAddress* address, const char** name);
// The family of an open socket (kFamilyInet when it cannot be told).
int plat_socket_family(SocketHandle* handle);
// The outcome of a connection attempt that reported writable: 0 connected, else its code.
int plat_pending_error(SocketHandle* handle);

// Handle operations: 0 or a platform code.
int plat_create(SocketHandle* handle, int family, int type, int protocol);
void plat_destroy(SocketHandle* handle);
void plat_shutdown(SocketHandle* handle, int how);  // 0 receive, 1 send, 2 both
void plat_set_blocking(SocketHandle* handle);
void plat_set_nonblocking(SocketHandle* handle);
int plat_bind(SocketHandle* handle, const sockaddr* address, unsigned length);
int plat_listen(SocketHandle* handle, int backlog);

// Operations that may block, bounded by limits (already started by the caller).
int plat_wait(SocketHandle* handle, WaitMode mode, TimeoutState* limits);
int plat_connect(SocketHandle* handle, const sockaddr* address, unsigned length,
                 TimeoutState* limits);
int plat_accept(SocketHandle* handle, SocketHandle* accepted, sockaddr* address, unsigned* length,
                TimeoutState* limits);
int plat_send(SocketHandle* handle, const char* data, size_t count, size_t* sent,
              TimeoutState* limits);
// plat_send of the runs one after the other, in one system call; *sent counts from the first.
int plat_send_gathered(SocketHandle* handle, const IoPiece* pieces, size_t count, size_t* sent,
                       TimeoutState* limits);
int plat_send_to(SocketHandle* handle, const char* data, size_t count, size_t* sent,
                 const sockaddr* address, unsigned length, TimeoutState* limits);
int plat_receive(SocketHandle* handle, char* buffer, size_t capacity, size_t* received,
                 TimeoutState* limits);
// plat_receive for a stream whose traffic goes back and forth. *pace (kept by the caller per
// socket, 0 at first) remembers whether receives have been finding nothing waiting. While they
// do, the socket is waited for before the attempt rather than after an attempt that comes back
// empty: one system call less per exchange. Data found waiting, or a receive that fills its
// room (more is likely waiting), brings back attempting first; so does an attempt made now
// and then while waiting first, when it finds data.
int plat_receive_paced(SocketHandle* handle, char* buffer, size_t capacity, size_t* received,
                       TimeoutState* limits, uint8_t* pace);
// True when nothing waits to be read on a stream socket and its peer has not closed it: a
// look that neither waits nor takes anything (MSG_PEEK) finds no byte, no end and no error.
bool plat_receive_quiet(SocketHandle* handle);
// Datagrams: a datagram longer than capacity is cut and reported as EMSGSIZE, with the
// received count set to what was kept; an empty one reads as kIoClosed. The address and length
// may both be null (a connected socket): plat_receive cannot see a cut, this can.
int plat_receive_from(SocketHandle* handle, char* buffer, size_t capacity, size_t* received,
                      sockaddr* address, unsigned* length, TimeoutState* limits);

// The many-handle wait of socket.select. Each entry names a handle and what to watch it for;
// the wait fills in what it found. The entry is laid out as the system's own, so a wait hands
// the caller's array over as it is.
struct ReadyEntry {
  SocketHandle handle;
  short watch;  // kWatchRead, kWatchWrite or both
  short found;  // what the wait found, read with ready_to_read and ready_to_write
};
// The system's values (checked in platform.cpp), so that building an entry costs nothing.
constexpr short kWatchRead = 0x001;
constexpr short kWatchWrite = 0x004;
constexpr short kFoundError = 0x008;
constexpr short kFoundHangUp = 0x010;

// A handle counts as readable or writable as the system's own select reads a poll: an error
// or hang-up counts as both, so that the caller's next call sees it instead of this wait
// reporting ready with nothing to show.
inline bool ready_to_read(const ReadyEntry& entry) {
  return entry.found & (kWatchRead | kFoundHangUp | kFoundError);
}
inline bool ready_to_write(const ReadyEntry& entry) {
  return entry.found & (kWatchWrite | kFoundHangUp | kFoundError);
}

// Returns the number of ready entries, 0 at time-out, or -(code) on failure; a handle that is
// not open fails the whole wait. With no entries it only sleeps for the remaining time (forever
// when there is none).
int plat_wait_ready(ReadyEntry* entries, size_t count, TimeoutState* limits);

// Lookups: 0 and the entry (valid until the next lookup on this thread), or a resolver code.
int plat_host_by_name(const char* name, hostent** entry);
int plat_host_by_address(const void* address, unsigned length, hostent** entry);

// Fields of a host entry: a name, and null-terminated lists of alias names and of 4-byte
// addresses in network byte order.
const char* plat_entry_name(const hostent* entry);
char* const* plat_entry_aliases(const hostent* entry);
char* const* plat_entry_addresses(const hostent* entry);

// The socket options the objects can set, with their platform values chosen here.
enum class SocketOption {
  KeepAlive,
  ReuseAddress,
  NoDelay,
  DontRoute,
  Broadcast,
  MulticastLoop,
  MulticastTtl,
  AddMembership,
  DropMembership,
  Ipv6Only,
  Ipv6UnicastHops,
  Ipv6MulticastHops,
  Ipv6MulticastLoop,
  Ipv6AddMembership,
  Ipv6DropMembership,
};
int plat_set_int_option(SocketHandle* handle, SocketOption option, int value);
int plat_set_linger(SocketHandle* handle, bool on, int seconds);
int plat_set_membership(SocketHandle* handle, SocketOption option, uint32_t group,
                        uint32_t interface);
// An IPv6 group (the 16 bytes of plat_ipv6_bytes) on an interface index (0: the system's
// choice).
int plat_set_membership6(SocketHandle* handle, SocketOption option, const unsigned char* group,
                         unsigned interface);

// Address and option access for the inet and options units.
int plat_peer_name(SocketHandle* handle, sockaddr* address, unsigned* length);
int plat_local_name(SocketHandle* handle, sockaddr* address, unsigned* length);
int plat_set_option(SocketHandle* handle, int level, int name, const void* value, unsigned length);
int plat_host_name(char* buffer, size_t capacity);

// Messages (messages.cpp): static texts, or nullptr for none. A socket message or a host
// message is the short text a method returns for a status or a code of that layer; an error
// text is the system's own text of a code.
const char* plat_socket_message(int code);
const char* plat_host_message(int code);
const char* plat_error_text(int code);
const char* plat_io_message(void* context, int code);
