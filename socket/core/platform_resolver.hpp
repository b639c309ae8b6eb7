// Name resolution that never waits (c-ares): lookups are started, the resolver's sockets are
// watched through one descriptor (an interest set of their own, readable while any of them is
// ready, so that a caller's poller watches it like any socket), and finished lookups are taken
// one by one. Results read as the blocking resolver's: a host entry (plat_entry_name, ...) or
// one of its codes. Like the rest of the platform layer this never raises or touches Lua.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io.hpp"

struct hostent;
struct AsyncResolver;

// 0 or a platform code (kNoRecovery when the resolver cannot be set up, for instance without a
// readable resolver configuration).
int plat_resolver_open(AsyncResolver** resolver);
// Asks these name servers instead of the system's: "host[:port],..." (addresses, not names).
// 0 or kNoRecovery for a list that does not read.
int plat_resolver_set_servers(AsyncResolver* resolver, const char* servers);
// Ends every lookup still going (their answers are dropped).
void plat_resolver_close(AsyncResolver* resolver);
// The descriptor to watch for reading; the resolver's own, never to be closed by the caller.
SocketHandle plat_resolver_handle(const AsyncResolver* resolver);

// Starts a lookup of a name's IPv4 addresses, or of an IPv4 address's name (4 bytes in network
// byte order); its answer carries `tag`. 0 or a code (the answer may be ready at once).
int plat_resolver_by_name(AsyncResolver* resolver, const char* name, uint64_t tag);
int plat_resolver_by_address(AsyncResolver* resolver, uint32_t address, uint64_t tag);
// Starts a lookup of every address of a name, both families (A and AAAA), whose answer lists
// them in the resolver's order (ResolverAnswer.addresses).
int plat_resolver_all(AsyncResolver* resolver, const char* name, uint64_t tag);

// Reads what the resolver's sockets have for it and ends the lookups whose time ran out; never
// waits.
void plat_resolver_process(AsyncResolver* resolver);
// Seconds until process must be called even when nothing is ready; negative: no lookup going.
double plat_resolver_timeout(AsyncResolver* resolver);
// Lookups started and not yet taken as answers.
size_t plat_resolver_pending(const AsyncResolver* resolver);

struct ResolverAddress {
  bool inet6;
  char text[46];  // INET6_ADDRSTRLEN
};

struct ResolverAnswer {
  uint64_t tag;
  int code;              // 0, or a resolver code (kHostNotFound, ...)
  const hostent* entry;  // when code is 0: valid until the next call of plat_resolver_next
  // a plat_resolver_all answer's addresses, as long as entry
  const ResolverAddress* addresses;
  size_t address_count;
};
// The next finished lookup; false when there is none.
bool plat_resolver_next(AsyncResolver* resolver, ResolverAnswer* answer);
