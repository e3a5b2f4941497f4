/*
 * Tests the report windows against fixed instants, so no clock is read. At builds each instant
 * from a UTC civil date through the same day count the windows use. Table-driven cases run under
 * SCOPED_TRACE, so a failure names its case. The month tests set a POSIX TZ with ScopedTZ and
 * capture the Info log, checking both the returned window and the lines it logs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "filter/influx/influx.h"
#include "platform/text/time.h"
#include "vkcore/log_testing.h"

namespace filter::influx {
namespace {

constexpr std::int64_t kSecond = 1000000000;

// Nanoseconds since the epoch of a UTC date and time.
std::int64_t At(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  // hh and mm are added as seconds within the day; for example, At(2020, 3, 1, 10) is midnight of
  // 1 March 2020 plus 36000 seconds.
  return (platform::text::DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60) * kSecond;
}

// Each case expects the whole UTC day that ends `day` days before today's midnight. For example,
// 10:00 on 1 March 2020 with day 0 gives 29 February to 1 March, and day 365 from 1 March 2021
// lands back on 29 February 2020.
TEST(DayRange, WholeUTCDaysCountedBack) {
  struct Case {
    const char* name;
    std::int64_t now;
    int day;
    Window want;
  } cases[] = {
      {"leap day", At(2020, 3, 1, 10), 0, {At(2020, 2, 29), At(2020, 3, 1)}},
      {"day before the leap day", At(2020, 3, 1, 10), 1, {At(2020, 2, 28), At(2020, 2, 29)}},
      {"over the year's end", At(2021, 1, 1, 0, 0), 0, {At(2020, 12, 31), At(2021, 1, 1)}},
      {"last instant of a day", At(2021, 1, 2) - 1, 0, {At(2020, 12, 31), At(2021, 1, 1)}},
      {"a year back over 29 February", At(2021, 3, 1, 12), 365, {At(2020, 2, 29), At(2020, 3, 1)}},
      {"before the epoch", At(1969, 12, 31, 23, 59), 0, {At(1969, 12, 30), At(1969, 12, 31)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DayRangeAt(c.now, c.day), c.want);
  }
}

// Sets TZ for the life of the object, and puts back what was there.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // old_ stays empty when TZ was unset, so the destructor unsets TZ instead of writing an empty
    // value.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    // tzset runs after restoring, so later local-time calls in the process see the old zone again.
    old_ ? ::setenv("TZ", old_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The window is the first day of the month in the zone's calendar, but its ends are UTC midnights.
// YST5 at 03:00 UTC on 1 March is 22:00 on 29 February locally, so the window is 1 to 2 February.
TEST(FirstDayOfMonthRange, MonthOfTheLocalZoneInUTCDays) {
  struct Case {
    const char* name;
    const char* tz;  // POSIX zones: the offset is in the text, no zone database needed
    std::int64_t now;
    Window want;
  } cases[] = {
      {"UTC", "UTC0", At(2020, 9, 15, 12), {At(2020, 9, 1), At(2020, 9, 2)}},
      // 00:30 on 1 March nine hours east of UTC is still February in UTC.
      {"east of UTC, just past midnight on the 1st", "XST-9", At(2020, 2, 29, 15, 30),
       {At(2020, 3, 1), At(2020, 3, 2)}},
      {"west of UTC, evening of the last day", "YST5", At(2020, 3, 1, 3),
       {At(2020, 2, 1), At(2020, 2, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTZ tz(c.tz);
    vkcore::testing::LevelCapture info(vkcore::Level::Info);
    EXPECT_EQ(FirstDayOfMonthRangeAt(c.now), c.want);
    // Each call logs exactly two Info lines, the raw nanosecond bounds and then their printed
    // times; only the first is compared here.
    ASSERT_EQ(info.messages().size(), 2u);
    EXPECT_EQ(info.messages()[0],
              std::to_string(c.want.first) + "," + std::to_string(c.want.second) + "\n");
  }
}

TEST(FirstDayOfMonthRange, LogsTheBoundsAsTimes) {
  ScopedTZ tz("UTC0");
  vkcore::testing::LevelCapture info(vkcore::Level::Info);
  FirstDayOfMonthRangeAt(At(2020, 9, 30, 23, 59));
  // 1598918400 seconds is 2020-09-01 00:00 UTC and the second bound is 86400 seconds later; 23:59
  // on the month's last day still picks that month's 1st.
  EXPECT_EQ(info.messages(),
            (std::vector<std::string>{"1598918400000000000,1599004800000000000\n",
                                      "2020-09-01 00:00:00 +0000 UTC,2020-09-02 00:00:00 +0000 UTC\n"}));
}

}  // namespace
}  // namespace filter::influx
