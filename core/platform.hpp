// The only unit that talks to the operating system's socket interface. Every call returns a
// status (IoResult or a positive platform code) and never raises.
#pragma once

#include "io.hpp"

// Platform codes of our own, outside the errno range: the library is not started.
constexpr int kNotInitialised = 10093;

// One start per opening of socket.core; one stop per __unload. While the count is zero every
// platform call fails with kNotInitialised.
bool plat_startup();
bool plat_cleanup();
bool plat_started();
