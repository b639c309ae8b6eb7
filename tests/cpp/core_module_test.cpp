/*
 * Checks the module opener as Lua code sees it, then how settimeout calls change a TimeoutState.
 * The first tests push luaopen_socket_core into new Lua states; they end by unloading or stopping
 * the platform, because its started state outlives one Lua state and would carry into the next
 * test. The timeout tests share g_state, so limits_init has to give it known values before the
 * calls they judge.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lua_state.hpp"
#include "platform.hpp"
#include "timeout.hpp"

extern "C" int luaopen_socket_core(lua_State* L);

namespace {

void open_core(lua_State* L) {
  // The call is unprotected, so an opener that raises would end in Lua's panic handler. The test
  // that expects an error uses lua_pcall instead.
  lua_pushcfunction(L, luaopen_socket_core);
  lua_call(L, 0, 1);
  lua_setglobal(L, "core");
}

TEST(CoreModule, OneTableUnderEveryName) {
  LuaState L;
  open_core(L);
  EXPECT_EQ("", L.run("assert(core == socket and core._VERSION == 'Tidewire 2.0.2')\n"
                      "assert(select('#', core.skip(0)) == 0)\n"
                      "local a, b = core.skip(0, nil, 2)\n"
                      "assert(a == nil and b == 2)"));
  EXPECT_EQ("", L.run("core.__unload()"));
}

TEST(CoreModule, EachOpeningNeedsItsOwnUnload) {
  LuaState first, second;
  open_core(first);
  open_core(second);
  // Starts add up across Lua states: two openings need two unloads, so the platform is still up
  // after the first one.
  EXPECT_TRUE(plat_started());
  EXPECT_EQ("", first.run("core.__unload()"));
  EXPECT_TRUE(plat_started());
  EXPECT_EQ("", second.run("core.__unload()"));
  EXPECT_FALSE(plat_started());
  EXPECT_EQ("", second.run("core.__unload()"));  // one stop too many is harmless
  EXPECT_FALSE(plat_started());
}

TEST(CoreModule, ReopeningReusesTheTable) {
  LuaState L;
  open_core(L);
  EXPECT_EQ("", L.run("first = core; core.extra = 1"));
  open_core(L);
  EXPECT_EQ("", L.run("assert(core == first and core.extra == 1)\n"
                      "core.__unload(); core.__unload()"));
}

TEST(CoreModule, GlobalThatIsNotATableIsANameConflict) {
  LuaState L;
  EXPECT_EQ("", L.run("socket = 42"));
  lua_pushcfunction(L, luaopen_socket_core);
  ASSERT_NE(0, lua_pcall(L, 0, 1, 0));
  EXPECT_NE(nullptr, strstr(lua_tostring(L, -1), "name conflict"));
  // The failed opening set no core global to call __unload on, so the platform is stopped
  // directly.
  plat_cleanup();
}

TimeoutState g_state;

// Argument 1 is the object slot, which the scripts fill with nil. The value is then argument 2 and
// the mode argument 3, as the error texts below count them.
int settimeout(lua_State* L) { return timeout_meth_settimeout(L, &g_state); }

TEST(SetTimeout, ModeLetterChoosesTheLimit) {
  LuaState L;
  lua_register(L, "settimeout", settimeout);
  struct Case {
    const char* call;
    double block, total;
  } cases[] = {
      {"return settimeout(nil)", -1, 7},
      {"return settimeout(nil, 2, 'block')", 2, 7},
      {"return settimeout(nil, '2.5', 'b')", 2.5, 7},
      {"return settimeout(nil, 3, 'total')", 9, 3},
      {"return settimeout(nil, 4, 'return')", 9, 4},
      {"return settimeout(nil, nil, 't')", 9, -1},
      {"return settimeout(nil, -5)", -5, 7},
  };
  for (const auto& c : cases) {
    // No case sets 9 or 7, so a limit that should stay untouched is recognizable: 'total' with 3
    // must give 9 and 3.
    limits_init(&g_state, 9, 7);
    ASSERT_EQ(0, luaL_dostring(L, c.call)) << c.call << ": " << lua_tostring(L, -1);
    EXPECT_EQ(1, lua_tonumber(L, -1)) << c.call;
    EXPECT_EQ(c.block, g_state.block_limit) << c.call;
    EXPECT_EQ(c.total, g_state.total_limit) << c.call;
    lua_settop(L, 0);
  }
}

TEST(SetTimeout, BadModeOrValueLeavesTheStateAlone) {
  LuaState L;
  lua_register(L, "settimeout", settimeout);
  limits_init(&g_state, 9, 7);
  for (const char* call : {"settimeout(nil, 1, 'x')", "settimeout(nil, 1, '')"}) {
    const std::string e = L.run(call);
    EXPECT_NE(std::string::npos, e.find("bad argument #3 to 'settimeout' (invalid timeout mode)"))
        << e;
  }
  EXPECT_NE(std::string::npos, L.run("settimeout(nil, {})").find("bad argument #2"));
  // The limits were set once before all three failing calls, so a store made by any of them would
  // show here.
  EXPECT_EQ(9, g_state.block_limit);
  EXPECT_EQ(7, g_state.total_limit);
}

}  // namespace
