// Points in time as text: the RFC 3339 form in which answers write dates, and the strict parser
// for times in JSON request bodies. Used by the value-as-text rules of platform/sql and by request
// decoding. Pure arithmetic on the proleptic Gregorian calendar: no locale, no time-zone database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::text {

// A point in time with the offset it is shown in. `seconds` and `nanos` locate the instant
// (nanos is always in [0, 1e9)); `offset` only says how to show it. A zero offset is shown as
// "Z" whether or not `utc` is set.
struct Time {
  int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;
  int32_t offset = 0;  // seconds east of UTC
  bool utc = true;     // the time carries UTC itself rather than a numeric offset

  // 0001-01-01 00:00:00 UTC, the time that stands for "no time".
  static Time Zero();
  // The instant `ns` nanoseconds after the epoch, in UTC.
  static Time FromUnixNanos(int64_t ns);
  // The instant `ms` milliseconds after the epoch, in UTC; every int64 value is exact.
  static Time FromUnixMillis(int64_t ms);
  friend bool operator==(const Time&, const Time&) = default;
};

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// Date "T" time, the fraction of a second only when not zero and without trailing zeros, then
// "Z" or the offset as +hh:mm / -hh:mm: 2020-05-01T10:00:00Z, 2020-05-01T10:00:00.5+02:00.
std::string FormatRFC3339Nano(const Time& t);
void AppendRFC3339Nano(std::string& out, const Time& t);

// Reads YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm) and nothing else: upper-case T and Z,
// a fraction of one digit or more (digits past the nanosecond are dropped), fields in their
// calendar ranges.
Result<Time> ParseRFC3339(std::string_view s);

// The pieces shared with the looser date reader of platform/sql. Each reads its fields from the
// front of `s`, checks their ranges, and on success removes them from `s`. ParseClock takes a
// fraction of 1 to `maxFraction` digits after the seconds.
bool ParseDate(std::string_view& s, int64_t& days);
bool ParseClock(std::string_view& s, bool withSeconds, int64_t& secondOfDay, int32_t& nanos,
                size_t maxFraction = 9);
bool ParseOffset(std::string_view& s, int32_t& offset);

}  // namespace platform::text
