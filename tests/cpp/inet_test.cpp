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
  EXPECT_TRUE(parse_dotted_quad("1.2.3.4", nullptr));
}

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
