// Memory hints for large results.
#pragma once

#include <cstddef>

// Makes the whole pages of [start, start + length) present and writable now, in one request,
// where the system offers that; elsewhere (or when it refuses) nothing happens. A page first
// touched by a copy costs a fault each, and on virtual machines faulting a large range in one
// request costs about half as much. The bytes in the range are left as they are.
void prefault_range(void* start, size_t length);
