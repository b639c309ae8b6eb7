// TCP objects in a Lua state whose allocator can be made to fail: what an out-of-memory error
// in the middle of a method leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <lua.hpp>
#include <string>

extern "C" int luaopen_socket_core(lua_State* L);

namespace {

// While `refuse_large` is set, every block of more than 4 KiB is refused, as when memory runs
// out; a socket object (its receive window alone is 8 KiB) cannot be made then.
struct Allocator {
  bool refuse_large = false;
};

void* allocate(void* ud, void* block, size_t, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  if (static_cast<Allocator*>(ud)->refuse_large && size > 4096) return nullptr;
  return std::realloc(block, size);
}

class TcpMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    L_ = lua_newstate(allocate, &allocator_);
    luaL_openlibs(L_);
    lua_pushcfunction(L_, luaopen_socket_core);
    lua_call(L_, 0, 0);
  }
  void TearDown() override {
    run("socket.__unload()");
    lua_close(L_);
  }

  // Runs a chunk; returns its error message, or "" when it succeeded.
  std::string run(const char* code) {
    if (luaL_dostring(L_, code) == 0) return "";
    std::string message = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return message;
  }

  Allocator allocator_;
  lua_State* L_ = nullptr;
};

TEST_F(TcpMemory, AcceptThatCannotMakeItsObjectLeavesTheConnectionQueued) {
  ASSERT_EQ("", run("server = assert(socket.tcp())\n"
                    "assert(server:bind('127.0.0.1', 0))\n"
                    "assert(server:listen())\n"
                    "client = assert(socket.tcp())\n"
                    "assert(client:connect('127.0.0.1', select(2, server:getsockname())))\n"
                    "server:settimeout(5)"));
  allocator_.refuse_large = true;
  EXPECT_EQ("not enough memory", run("server:accept()"));
  allocator_.refuse_large = false;
  // The connection was not taken (and lost with its descriptor): the next accept gets it.
  EXPECT_EQ("", run("server:settimeout(0)\n"
                    "local conn = assert(server:accept())\n"
                    "assert(client:send('x\\n') == 2)\n"
                    "conn:settimeout(5)\n"
                    "assert(conn:receive() == 'x')\n"
                    "conn:close(); client:close(); server:close()"));
}

TEST_F(TcpMemory, LargeResultThatCannotBeMadeRaisesAndLeavesTheAllocatorAsItWas) {
  ASSERT_EQ("", run("server = assert(socket.tcp())\n"
                    "assert(server:bind('127.0.0.1', 0))\n"
                    "assert(server:listen())\n"
                    "client = assert(socket.tcp())\n"
                    "assert(client:connect('127.0.0.1', select(2, server:getsockname())))\n"
                    "server:settimeout(5)\n"
                    "conn = assert(server:accept())\n"
                    "conn:settimeout(5)\n"
                    "assert(client:send('ab') == 2)\n"
                    "prefix = string.rep('x', 2 ^ 20)"));
  // The prefix and one byte make a large result, whose block comes from the state's allocator
  // (it is to become the string) and is refused before the byte is taken. (Under the address
  // sanitizer, where results are copied into their strings, the copy is refused instead, the
  // byte taken.)
  allocator_.refuse_large = true;
  EXPECT_EQ("not enough memory", run("conn:receive(2 ^ 20 + 1, prefix)"));
  allocator_.refuse_large = false;
  void* data = nullptr;
  EXPECT_EQ(&allocate, lua_getallocf(L_, &data));
  EXPECT_EQ(&allocator_, data);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ("", run("assert(conn:receive(2 ^ 20 + 1, prefix) == prefix .. 'a')"));
#endif
  EXPECT_EQ("", run("assert(conn:receive(2 ^ 20 + 1, prefix) == prefix .. 'b')\n"
                    "conn:close(); client:close(); server:close()"));
}

}  // namespace
