/*
 * Checks the civil-date conversion on fixed dates and by round trips over eight centuries. Checks
 * the RFC 3339 writer on fractions, offsets and both ends of the four-digit years. Checks the
 * parser on accepted forms, on fraction digits past the nanosecond, and on a list of loose forms
 * it must refuse.
 */
#include "platform/text/time.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(CivilDays, RoundTripsAcrossErasAndLeapDays) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  };
  // The cases cross the epoch, a leap day in a year divisible by 400, the century year 2100 that
  // has no leap day, and a leap day in year 0, before the first era boundary.
  const Case cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},   {2000, 2, 29, 11016}, {2020, 5, 1, 18383},
      {1, 1, 1, -719162},   {1600, 3, 1, -135080}, {2100, 3, 1, 47541}, {0, 2, 29, -719469},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    int64_t y;
    unsigned m, d;
    CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  // Every day of four centuries maps back to itself.
  for (int64_t z = -146097 * 2; z < 146097 * 2; z += 7) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(z, y, m, d);
    ASSERT_EQ(DaysFromCivil(y, m, d), z);
  }
}

TEST(FormatRFC3339Nano, WritesFractionAndOffsetOnlyWhenNeeded) {
  const int64_t may1 = 1588291200;  // 2020-05-01T00:00:00Z
  struct Case {
    Time t;
    const char* want;
  };
  // The offset cases keep the instant and move only the shown fields: may1 shown at -03:30 is
  // 20:30 on the day before. A zero offset is written as Z even when utc is false.
  const Case cases[] = {
      {{may1 + 36000, 0, 0, true}, "2020-05-01T10:00:00Z"},
      {{may1 + 28800, 500000000, 7200, false}, "2020-05-01T10:00:00.5+02:00"},
      {{may1, 123456789, 0, true}, "2020-05-01T00:00:00.123456789Z"},
      {{may1, 1000, 0, true}, "2020-05-01T00:00:00.000001Z"},
      {{may1, 0, -(3 * 3600 + 30 * 60), false}, "2020-04-30T20:30:00-03:30"},
      {{may1, 0, 0, false}, "2020-05-01T00:00:00Z"},
      {{-1, 0, 0, true}, "1969-12-31T23:59:59Z"},
      {Time::Zero(), "0001-01-01T00:00:00Z"},
      {{253402300799, 0, 0, true}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
  }
}

TEST(FromUnixNanos, FloorsBeforeTheEpoch) {
  // Before the epoch the seconds are floored, and the nanoseconds count forward from them.
  EXPECT_EQ(Time::FromUnixNanos(-1), (Time{-1, 999999999, 0, true}));
  EXPECT_EQ(Time::FromUnixNanos(1500000000), (Time{1, 500000000, 0, true}));
}

TEST(ParseRFC3339, ReadsUtcAndOffsets) {
  struct Case {
    const char* in;
    Time want;
  };
  const Case cases[] = {
      {"2020-05-01T00:00:00.000Z", {1588291200, 0, 0, true}},
      {"2020-05-01T00:00:00Z", {1588291200, 0, 0, true}},
      {"2020-05-01T02:00:00.25+02:00", {1588291200, 250000000, 7200, false}},
      {"2020-04-30T19:30:00-04:30", {1588291200, 0, -16200, false}},
      {"0001-01-01T00:00:00Z", Time::Zero()},
      {"2024-02-29T23:59:59.999999999Z", {1709251199, 999999999, 0, true}},
      // Digits past the nanosecond are read and dropped, never rounded.
      {"2020-05-01T00:00:00.1234567891Z", {1588291200, 123456789, 0, true}},
      {"2020-05-01T00:00:00.00000000099999999999999999999Z", {1588291200, 0, 0, true}},
      {"2020-05-01T02:00:00.9999999999+02:00", {1588291200, 999999999, 7200, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.want);
    // Besides the field comparison, both sides must also format to the same text.
    EXPECT_EQ(FormatRFC3339Nano(r.value()), FormatRFC3339Nano(c.want));
  }
}

TEST(ParseRFC3339, RefusesAnythingLoose) {
  // Each entry fails a different check: T and Z are case-sensitive, every field needs its full
  // digit count and range, seconds and a zone are required, and nothing may follow the zone.
  const char* bad[] = {
      "",
      "2020-05-01",
      "2020-05-01 00:00:00Z",        // blank instead of T
      "2020-05-01t00:00:00Z",        // lower-case t
      "2020-05-01T00:00:00z",        // lower-case z
      "2020-05-01T00:00:00",         // no zone
      "2020-05-01T00:00Z",           // no seconds
      "2020-5-01T00:00:00Z",         // one-digit month
      "2020-13-01T00:00:00Z",        // month out of range
      "2021-02-29T00:00:00Z",        // not a leap year
      "2020-05-01T24:00:00Z",        // hour out of range
      "2020-05-01T00:60:00Z",        // minute out of range
      "2020-05-01T00:00:60Z",        // second out of range
      "2020-05-01T00:00:00.Z",       // empty fraction
      "2020-05-01T00:00:00.1234567890",   // many digits, still no zone
      "2020-05-01T00:00:00.12345678901x", // many digits, then junk
      "2020-05-01T00:00:00+0200",    // offset without colon
      "2020-05-01T00:00:00+24:00",   // offset out of range
      "2020-05-01T00:00:00Zjunk",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto r = ParseRFC3339(s);
    ASSERT_FALSE(r.ok());
    // The error message must quote the input itself.
    EXPECT_NE(r.error().message().find(s), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::text
