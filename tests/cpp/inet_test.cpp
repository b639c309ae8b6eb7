/*
 * Checks address parsing and number conversion through tables of inputs and expected results.
 * Dotted quads are parsed, compared byte by byte, then formatted and parsed again; doubles are
 * reduced either to their low bits or to a port that is refused when out of range. The IPv6 tests
 * parse text into a NetAddress and read text, family and port back from it.
 */
#include "inet.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "numbers.hpp"

namespace {

TEST(DottedQuad, AcceptsExactlyFourDecimalPartsUpTo255) {
  struct Case {
    const char* text;
    bool valid;
    unsigned char bytes[4];
  } cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"010.0.0.8", true, {10, 0, 0, 8}},   // decimal, not octal
      {" 1. 2. 3. 4", true, {1, 2, 3, 4}},  // blanks before a number are skipped
      {"1.2.3", false, {}},
      {"127.1", false, {}},
      {"1.2.3.4.5", false, {}},
      {"256.1.1.1", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.3.4x", false, {}},
      {"-1.2.3.4", false, {}},
      {"4294967297.1.1.1", false, {}},  // must not wrap around to 1.1.1.1
      {"1.2.3.99999999999999999999", false, {}},
      {"", false, {}},
      {"*", false, {}},
      {"localhost", false, {}},
  };
  for (const auto& c : cases) {
    // A marker value, so that the failure branch below can tell that a refused text left the
    // output untouched.
    uint32_t address = 0xdeadbeef;
    EXPECT_EQ(c.valid, parse_dotted_quad(c.text, &address)) << '"' << c.text << '"';
    if (c.valid) {
      EXPECT_EQ(0, std::memcmp(&address, c.bytes, 4)) << c.text;  // network byte order
      char back[16];
      format_dotted_quad(address, back);
      uint32_t again = 0;
      EXPECT_TRUE(parse_dotted_quad(back, &again));
      EXPECT_EQ(address, again);
    } else {
      EXPECT_EQ(0xdeadbeefu, address) << "nothing is stored on failure: " << c.text;
    }
  }
  // The output pointer may be null when only the validity of the text matters.
  EXPECT_TRUE(parse_dotted_quad("1.2.3.4", nullptr));
}

// The fraction is dropped first, then the value is taken modulo 2^32: 4294967297.0 is 2^32 + 1 and
// gives 1, while 1e300 is a multiple of 2^32 and gives 0.
TEST(NumberConversion, LowBitsOfTheTruncatedValue) {
  struct Case {
    double value;
    uint32_t want;
  } cases[] = {
      {80.9, 80},        {-0.5, 0},         {65616, 65616},  // ports use the low 16 bits
      {-1, 0xffffffffu}, {4294967297.0, 1}, {1e300, 0},     {-4294967296.0, 0}, {2.9, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, low_32_bits(c.value)) << c.value;
  EXPECT_EQ(0u, low_32_bits(0.0 / 0.0));
  // 65616 is 65536 + 80, so 80 remains.
  EXPECT_EQ(80, low_16_bits(65616));
}

TEST(NumberConversion, PortsOutsideSixteenBitsAreRefusedNotWrapped) {
  struct Case {
    double value;
    int32_t want;
  } cases[] = {
      {0, 0},      {-0.5, 0},   {80.9, 80}, {65535, 65535}, {65535.9, 65535},
      {65536, -1}, {99999, -1}, {-1, -1},   {1e300, -1},    {-4294967216.0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, port_number(c.value)) << c.value;
  EXPECT_EQ(-1, port_number(0.0 / 0.0));
  EXPECT_EQ(-1, port_number(1.0 / 0.0));
}

}  // namespace

namespace {

// The text of an IPv6 literal as the core reads and writes it back, port and all.
TEST(Ipv6Literal, ParsesWithZonesAndWritesTheNormalForm) {
  // The rows with a zone need a host whose interface 1 is named "lo", as on Linux.
  struct Case {
    const char* text;
    const char* normal;  // nullptr: not a literal
  } cases[] = {
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::7", "2001:db8::7"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"fe80::1%1", "fe80::1%lo"},  // a zone by number is written by name
      {"::", "::"},
      {"1::2::3", nullptr},
      {"::1%", nullptr},
      {"::1%0", nullptr},
      {"::1%no-such-if0", nullptr},
      {"::1%4294967297", nullptr},  // must not wrap around to interface 1
      {"[::1]", nullptr},
      {" ::1", nullptr},
      {"::1 ", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"", nullptr},
      {"%lo", nullptr},
  };
  for (const Case& c : cases) {
    NetAddress address{};
    const bool parsed = plat_parse_ipv6(c.text, 8080, &address);
    EXPECT_EQ(c.normal != nullptr, parsed) << c.text;
    if (!parsed) continue;
    char text[kAddressTextMax];
    plat_address_text(&address, text, sizeof text);
    EXPECT_STREQ(c.normal, text) << c.text;
    EXPECT_EQ(kFamilyInet6, plat_address_family(&address));
    EXPECT_EQ(8080, plat_address_port(&address));
  }
}

TEST(Ipv6Literal, MapsIpv4AddressesAndSetsPortsOfBothFamilies) {
  uint32_t quad = 0;
  ASSERT_TRUE(parse_dotted_quad("192.0.2.1", &quad));
  NetAddress mapped{}, plain{};
  // Both addresses start from the same quad, so the texts below differ only by the "::ffff:"
  // prefix of the mapped form.
  plat_address_ipv4_mapped(&mapped, quad, 25);
  plat_address_ipv4(&plain, quad, 25);
  char text[kAddressTextMax];
  plat_address_text(&mapped, text, sizeof text);
  EXPECT_STREQ("::ffff:192.0.2.1", text);
  plat_address_text(&plain, text, sizeof text);
  EXPECT_STREQ("192.0.2.1", text);
  plat_address_set_port(&mapped, 65535);
  plat_address_set_port(&plain, 1);
  EXPECT_EQ(65535, plat_address_port(&mapped));
  EXPECT_EQ(1, plat_address_port(&plain));
  EXPECT_EQ(kFamilyInet, plat_address_family(&plain));
}

}  // namespace
