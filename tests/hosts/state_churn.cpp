// A host that opens and closes Lua states one after another, each loading the given modules,
// as servers embedding Lua and test runners do:
//   state_churn COUNT MODULE...
// It prints the heap in use after a first state has loaded and been closed (what stays for the
// process: libraries kept loaded and their one-time allocations) and the growth over the COUNT
// states that follow, both in bytes: "first BYTES grown BYTES". Modules are found through
// LUA_CPATH as the interpreter would find them. Exit status 1 when a state fails to load them.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lua.hpp"

namespace {

// The heap in use: small blocks from the arenas and the large ones mapped on their own.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One state: opened, the modules required, closed. False (with the message printed) on a
// failure to load.
bool run_state(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return false;
  luaL_openlibs(L);
  const bool ok = luaL_dostring(L, chunk.c_str()) == 0;
  if (!ok) std::fprintf(stderr, "state_churn: %s\n", lua_tostring(L, -1));
  lua_close(L);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: state_churn COUNT MODULE...\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  std::string chunk;
  for (int i = 2; i < argc; ++i) chunk += std::string("require('") + argv[i] + "')\n";
  if (!run_state(chunk)) return 1;
  const size_t first = heap_in_use();
  for (long i = 0; i < count; ++i)
    if (!run_state(chunk)) return 1;
  const size_t after = heap_in_use();
  std::printf("first %zu grown %lld\n", first,
              static_cast<long long>(after) - static_cast<long long>(first));
  return 0;
}
