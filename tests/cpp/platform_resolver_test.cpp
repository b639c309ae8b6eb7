#include "platform_resolver.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "platform.hpp"

namespace {

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_startup();
    ASSERT_EQ(0, plat_resolver_open(&resolver_));
  }
  void TearDown() override {
    plat_resolver_close(resolver_);
    plat_cleanup();
  }
  // Processes until an answer is there (at most a few seconds).
  bool await(ResolverAnswer* answer) {
    for (int round = 0; round < 100; ++round) {
      if (plat_resolver_next(resolver_, answer)) return true;
      pollfd entry{plat_resolver_handle(resolver_), POLLIN, 0};
      poll(&entry, 1, 50);
      plat_resolver_process(resolver_);
    }
    return false;
  }
  AsyncResolver* resolver_ = nullptr;
};

TEST_F(ResolverTest, AnswersFromTheHostsFileByNameAndByAddress) {
  ASSERT_EQ(0, plat_resolver_by_name(resolver_, "localhost", 7));
  ResolverAnswer answer{};
  ASSERT_TRUE(await(&answer));
  EXPECT_EQ(7u, answer.tag);
  ASSERT_EQ(0, answer.code);
  EXPECT_STREQ("localhost", plat_entry_name(answer.entry));
  char* const* addresses = plat_entry_addresses(answer.entry);
  ASSERT_NE(nullptr, addresses[0]);
  EXPECT_EQ(0, std::memcmp(addresses[0], "\x7f\x00\x00\x01", 4));
  const uint32_t loopback = 0x0100007f;  // 127.0.0.1 in network byte order, as the bytes lie
  ASSERT_EQ(0, plat_resolver_by_address(resolver_, loopback, 8));
  ASSERT_TRUE(await(&answer));
  EXPECT_EQ(8u, answer.tag);
  ASSERT_EQ(0, answer.code);
  EXPECT_STREQ("localhost", plat_entry_name(answer.entry));
  EXPECT_EQ(0u, plat_resolver_pending(resolver_));
  EXPECT_LT(plat_resolver_timeout(resolver_), 0);
}

TEST_F(ResolverTest, ListsEveryAddressOfANameWithItsFamily) {
  ASSERT_EQ(0, plat_resolver_all(resolver_, "localhost", 9));
  ResolverAnswer answer{};
  ASSERT_TRUE(await(&answer));
  EXPECT_EQ(9u, answer.tag);
  ASSERT_EQ(0, answer.code);
  bool found = false;
  for (size_t i = 0; i < answer.address_count; ++i) {
    const ResolverAddress& a = answer.addresses[i];
    if (!a.inet6 && std::strcmp(a.text, "127.0.0.1") == 0) found = true;
    if (a.inet6) {
      EXPECT_NE(nullptr, std::strchr(a.text, ':')) << a.text;
    }
  }
  EXPECT_TRUE(found);
  // one still pending when the resolver closes is dropped (TearDown)
  ASSERT_EQ(0, plat_resolver_set_servers(resolver_, "127.0.0.1:9"));
  ASSERT_EQ(0, plat_resolver_all(resolver_, "pending.test", 10));
}

TEST_F(ResolverTest, AsksTheServersItIsGivenAndForgetsWhatIsPendingAtClose) {
  EXPECT_NE(0, plat_resolver_set_servers(resolver_, "not an address"));
  // A server that never answers (a port nothing listens on, on loopback): the lookup stays
  // pending, with a time limit of the resolver's, until the resolver closes.
  ASSERT_EQ(0, plat_resolver_set_servers(resolver_, "127.0.0.1:9"));
  ASSERT_EQ(0, plat_resolver_by_name(resolver_, "pending.test", 1));
  plat_resolver_process(resolver_);
  EXPECT_EQ(1u, plat_resolver_pending(resolver_));
}

}  // namespace
