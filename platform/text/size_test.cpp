/*
 * Checks ParseSize on numbers with and without units and on refused texts, whose error must say
 * "invalid size". Checks FormatSize on fixed outputs and by parsing its output back.
 */
#include "platform/text/size.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(ParseSize, ReadsNumbersWithBinaryAndDecimalUnits) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"0", 0},
      {"1000000", 1000000},
      {"7B", 7},
      {"4GiB", 4ull << 30},
      {" 512 MiB ", 512ull << 20},
      {"1.5KiB", 1536},
      {"2TiB", 2ull << 40},
      {"1kB", 1000},
      {"3GB", 3000000000ull},
      {"0.5MB", 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSize(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(ParseSize, RefusesWhatIsNotASize) {
  // Each text is refused for its own reason: no digits, a sign, an unknown or lower-case unit, a
  // second dot, a value past 2^64 - 1, or hexadecimal, where only the leading "0" is read and
  // "x10" is no unit.
  for (const char* text : {"", "GiB", "-1GiB", "4 gigabytes", "4gib", "1.2.3MiB", "20000000TiB", "0x10"}) {
    SCOPED_TRACE(text);
    auto got = ParseSize(text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("invalid size"), std::string::npos);
  }
}

TEST(FormatSize, UsesTheLargestWholeBinaryUnit) {
  EXPECT_EQ(FormatSize(4ull << 30), "4GiB");
  EXPECT_EQ(FormatSize(1536ull << 20), "1536MiB");
  EXPECT_EQ(FormatSize(7), "7B");
  EXPECT_EQ(FormatSize(0), "0B");
  for (std::uint64_t n : {1ull, 1023ull, 1024ull, 5ull << 40, 12345678ull}) EXPECT_EQ(ParseSize(FormatSize(n)).value(), n);
}

}  // namespace
}  // namespace platform::text
