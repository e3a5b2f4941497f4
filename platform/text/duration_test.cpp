/*
 * Checks ParseDuration against tables of accepted and refused texts, and FormatDuration against
 * expected strings at each unit boundary. It also checks that formatted values parse back to the
 * same count and the exact wording of DurationMessage.
 */
#include "platform/text/duration.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Cases cover both signs, bare zero, fractions missing integer or fraction digits, three micro
// spellings and repeated units that add up. They also cover both extremes; the negative one parses
// because the magnitude cap is 2^63, not 2^63 - 1.
TEST(ParseDuration, AcceptsTheSyntax) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"1h30m", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+5s", seconds(5)},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"300us", microseconds(300)},
      {"300\xC2\xB5s", microseconds(300)},
      {"300\xCE\xBCs", microseconds(300)},
      {"1m1m", minutes(2)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"1.0000000019s", nanoseconds(1000000001)},  // rest below a nanosecond is dropped
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      {"10ms5ns", nanoseconds(10000005)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().count(), c.want.count());
  }
}

// Refusals: units missing after numbers ("30", "1.5"), blanks inside, upper-case or unknown units,
// a bare unit or sign, exponent notation, one past INT64_MAX, and a count beyond uint64.
TEST(ParseDuration, RefusesBadTexts) {
  for (const char* text : {"", "1.5", "1 s", "1S", "10x", "s", ".s", "-", "1h 30m", "30",
                           "2562047h47m16.854775808s", "9999999999999999999ns", "1e3s"}) {
    SCOPED_TRACE(text);
    auto r = ParseDuration(text);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message().empty());
  }
}

// Boundary cases show each unit starts exactly at 1000 ns, 1 ms, 1 s and 60 s, and that INT64_MIN
// prints because its magnitude is taken unsigned.
TEST(FormatDuration, PrintsTheElapsedForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {nanoseconds(1234567), "1.234567ms"},
      {milliseconds(12) + microseconds(500), "12.5ms"},
      {seconds(1) + milliseconds(500), "1.5s"},
      {minutes(2) + milliseconds(3500), "2m3.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {-minutes(90), "-1h30m0s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      // Each unit begins exactly at its boundary.
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(999999), "999.999\xC2\xB5s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(1000001), "1.000001ms"},
      {-milliseconds(1), "-1ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {-seconds(1), "-1s"},
      {nanoseconds(59999999999), "59.999999999s"},
      {seconds(60), "1m0s"},
      {nanoseconds(3599999999999), "59m59.999999999s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// 1001 prints as 1.001µs, 61000000000 as 1m1s, 3723000000001 as 1h2m3.000000001s and -45000 as
// -45µs; each must parse back to the same count.
TEST(FormatDuration, ReadsBackThroughTheParser) {
  for (int64_t n : {1LL, 999LL, 1001LL, 1234567LL, 61000000000LL, 3723000000001LL, -45000LL}) {
    SCOPED_TRACE(n);
    auto r = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().count(), n);
  }
}

TEST(DurationMessage, NamesSubjectAndUnits) {
  // The expected text must match DurationMessage character for character, including the micro
  // spelling it lists.
  EXPECT_EQ(DurationMessage("ReadTimeout"),
            "ReadTimeout is a duration and should have the units \"ns\", \"us\" (or \"\xC2\xB5s\"), "
            "\"ms\", \"s\", \"m\", \"h\"");
}

}  // namespace
}  // namespace platform::text
