// The option tables, driven through the dispatcher the way the socket objects call it.
#include "options.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lua_state.hpp"
#include "platform.hpp"

namespace {

// Kept at file scope because the Lua C functions below receive only the Lua state and could not
// reach a member of the fixture.
SocketHandle g_handle = kInvalidSocket;

// udp_setoption(name, value): the dispatcher over the datagram table, object slot filled in.
int udp_setoption(lua_State* L) {
  // The scripts pass only name and value. The nil moved to index 1 takes the place of the object,
  // so the name ends up at 2 and the value at 3.
  lua_pushnil(L);
  lua_insert(L, 1);
  return set_option(L, kUdpOptions, &g_handle);
}

// Gives each test an open datagram socket and its own Lua state. The socket is closed before the
// platform is stopped, and the Lua state goes last, with the fixture object itself.
class SocketOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_startup();
    ASSERT_EQ(0, plat_create(&g_handle, kFamilyInet, kSocketDatagram, 0));
    lua_register(lua_, "udp_setoption", udp_setoption);
  }
  void TearDown() override {
    plat_destroy(&g_handle);
    plat_cleanup();
  }
  int int_option(int level, int name) {
    // Starts at -1, so a failed getsockopt cannot pass for an option that reads 0 or 1.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(0, getsockopt(g_handle, level, name, &value, &length));
    return value;
  }
  LuaState lua_;
};

TEST_F(SocketOptions, AppliesValuesAsTheTableSays) {
  // The option name is the assert message, so a failure inside the loop tells which entry was
  // refused.
  EXPECT_EQ("", lua_.run(R"(
    for _, case in ipairs({ { "dontroute", true }, { "broadcast", true }, { "reuseaddr", true },
                            { "ip-multicast-loop", false }, { "ip-multicast-ttl", 2.9 } }) do
      assert(udp_setoption(case[1], case[2]) == 1, case[1])
    end)"));
  EXPECT_EQ(1, int_option(SOL_SOCKET, SO_BROADCAST));
  EXPECT_EQ(1, int_option(SOL_SOCKET, SO_DONTROUTE));
  EXPECT_EQ(0, int_option(IPPROTO_IP, IP_MULTICAST_LOOP));
  EXPECT_EQ(2, int_option(IPPROTO_IP, IP_MULTICAST_TTL));  // truncated toward zero
  // Leaving a group never joined is refused by the system: reported, not raised.
  EXPECT_EQ("", lua_.run(R"(
    local r, m = udp_setoption("ip-drop-membership", { multiaddr = "224.0.0.199", interface = "*" })
    assert(r == nil and m == "setsockopt failed", tostring(m)))"));
}

TEST_F(SocketOptions, RaisesForForeignOptionsAndMalformedValues) {
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {
      {"udp_setoption('keepalive', true)", "unsupported option `keepalive'"},
      {"udp_setoption('tcp-nodelay', true)", "unsupported option `tcp-nodelay'"},
      {"udp_setoption('linger', {on = true, timeout = 1})", "unsupported option `linger'"},
      {"udp_setoption('broadcast', 1)", "boolean expected, got number"},
      {"udp_setoption('ip-multicast-ttl', 'x')", "number expected"},
      {"udp_setoption('ip-add-membership', 'x')", "table expected"},
      {"udp_setoption('ip-add-membership', {interface = '*'})",
       "string 'multiaddr' field expected"},
      {"udp_setoption('ip-add-membership', {multiaddr = 'localhost', interface = '*'})",
       "invalid 'multiaddr' ip address"},
      {"udp_setoption('ip-add-membership', {multiaddr = '*', interface = '*'})",
       "invalid 'multiaddr' ip address"},
      {"udp_setoption('ip-drop-membership', {multiaddr = '224.0.0.1'})",
       "string 'interface' field expected"},
      {"udp_setoption('ip-drop-membership', {multiaddr = '224.0.0.1', interface = '1.2.3'})",
       "invalid 'interface' ip address"},
  };
  // The expected text is searched for within the message, because Lua may put the chunk name and
  // line in front of it. The refusal of 'linger' depends on the table in use: the stream table in
  // the next test accepts it.
  for (const auto& c : cases) {
    const std::string message = lua_.run(c.code);
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.code << ": " << message;
  }
}

int tcp_setoption(lua_State* L) {
  lua_pushnil(L);
  lua_insert(L, 1);
  return set_option(L, kTcpOptions, &g_handle);
}

TEST_F(SocketOptions, LingerTimesKeepTheirLow16Bits) {
  // The fixture opened a datagram socket, but linger is tried on a stream socket. The new one goes
  // into the same g_handle, so TearDown closes it.
  plat_destroy(&g_handle);
  ASSERT_EQ(0, plat_create(&g_handle, kFamilyInet, kSocketStream, 0));
  lua_register(lua_, "tcp_setoption", tcp_setoption);
  struct Case {
    const char* timeout;
    int want;
  } cases[] = {{"70000.7", 4464}, {"-1", 65535}, {"'3'", 3}};
  // 70000.7 is cut to 70000, and 70000 - 65536 leaves 4464; -1 becomes 65535. The quoted '3'
  // reaches the option as a Lua string and must be converted to a number.
  for (const auto& c : cases) {
    const std::string code = std::string("assert(tcp_setoption('linger', {on = true, timeout = ") +
                             c.timeout + "}) == 1)";
    ASSERT_EQ("", lua_.run(code.c_str()));
    linger value{};
    socklen_t length = sizeof value;
    // Reads the value back from the system, so the test covers what was really applied and not
    // just the returned 1.
    ASSERT_EQ(0, getsockopt(g_handle, SOL_SOCKET, SO_LINGER, &value, &length));
    EXPECT_EQ(1, value.l_onoff);
    EXPECT_EQ(c.want, value.l_linger) << c.timeout;
  }
}

}  // namespace
