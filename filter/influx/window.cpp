// The reports' time windows. Whole days are counted on the proleptic Gregorian calendar, so the
// ends of months and years, and 29 February, need no special case.
#include <time.h>

#include <cstdio>
#include <limits>

#include "filter/influx/influx.h"
#include "platform/text/time.h"
#include "vkcore/log.h"

namespace filter::influx {

namespace {

constexpr std::int64_t kDay = std::int64_t(86400) * 1000000000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// Midnight UTC at the start of day `days` since the epoch, in nanoseconds; beyond the range of
// the count, its nearest end.
std::int64_t Midnight(std::int64_t days) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(days, kDay, &ns)) {
    return days < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

// The default printed form of a UTC instant at a whole second: 2020-09-01 00:00:00 +0000 UTC.
std::string UTCText(std::int64_t ns) {
  std::int64_t secs = FloorDiv(ns, 1000000000);
  std::int64_t days = FloorDiv(secs, 86400);
  std::int64_t inDay = secs - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  platform::text::CivilFromDays(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld +0000 UTC",
                static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3600),
                static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
  return buf;
}

std::int64_t NowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Window FirstDayOfMonthRangeAt(std::int64_t now) {
  // TZ is read again, as the logger's local times are.
  ::tzset();
  time_t secs = static_cast<time_t>(FloorDiv(now, 1000000000));
  tm local{};
  ::localtime_r(&secs, &local);
  std::int64_t first = platform::text::DaysFromCivil(std::int64_t(local.tm_year) + 1900,
                                                     static_cast<unsigned>(local.tm_mon + 1), 1);
  Window w{Midnight(first), Midnight(first + 1)};
  vkcore::LogInfof("%v,%v\n", w.first, w.second);
  vkcore::LogInfof("%v,%v\n", UTCText(w.first), UTCText(w.second));
  return w;
}

Window FirstDayOfMonthRange() { return FirstDayOfMonthRangeAt(NowNanos()); }

Window DayRangeAt(std::int64_t now, int day) {
  std::int64_t today = FloorDiv(now, kDay);
  return {Midnight(today - day - 1), Midnight(today - day)};
}

Window DayRange(int day) { return DayRangeAt(NowNanos(), day); }

}  // namespace filter::influx
