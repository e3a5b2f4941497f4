/*
 * Converts between seconds since the epoch and proleptic Gregorian calendar fields, writes a Time
 * as RFC 3339 text and reads it back strictly. DaysFromCivil and CivilFromDays count years from
 * March, so the leap day falls at the end of a year. Both use floorDiv, so dates before 1970
 * divide correctly. Each parser works on a copy of the input and advances the caller's view only
 * on success, so ParseRFC3339 can chain them and a failed step leaves the text where it was.
 */
#include "platform/text/time.h"

#include "platform/text/print.h"

namespace platform::text {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kZeroDays = -719162;

// Rounds the quotient toward negative infinity rather than toward zero. floorDiv(-1, 86400) has q
// = 0 and a nonzero remainder of the other sign, so it returns -1, the day before the epoch.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly n digits.
bool digits(std::string_view& s, size_t n, int64_t& v) {
  // On a short or non-digit input, neither v nor s changes.
  if (s.size() < n) return false;
  int64_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  v = r;
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Time Time::Zero() { return Time{kZeroDays * kSecondsPerDay, 0, 0, true}; }

Time Time::FromUnixNanos(int64_t ns) {
  // floorDiv keeps nanos non-negative: -1 gives seconds -1 and nanos 1e9 - 1 = 999999999.
  int64_t s = floorDiv(ns, 1000000000);
  return Time{s, static_cast<int32_t>(ns - s * 1000000000), 0, true};
}

Time Time::FromUnixMillis(int64_t ms) {
  // Seconds and the rest, not ms * 10^6: that product leaves 64 bits past the year 2262.
  int64_t s = ms / 1000, rest = ms % 1000;
  // Moves a negative remainder up into [0, 999]: -1 ms gives s = -1 and rest 999, so nanos is
  // 999000000.
  if (rest < 0) {
    --s;
    rest += 1000;
  }
  return Time{s, static_cast<int32_t>(rest * 1000000), 0, true};
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so the leap day is the last day of
  // the shifted year and needs no special case. For 2000-02-29: y = 1999, era 4, yoe 399, doy 337
  // + 28 = 365, doe 146096, and the result is 584388 + 146096 - 719468 = 11016.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  // Inverts DaysFromCivil. For day 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10. That
  // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  // The wall clock is the instant moved by the offset; only the shown fields change.
  int64_t local = t.seconds + t.offset;
  // floorDiv keeps sod in [0, 86399] for instants before the epoch: -1 gives day -1 and sod 86399,
  // which is 23:59:59.
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t sod = local - days * kSecondsPerDay;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  AppendPadded(out, year, 4);
  out += '-';
  AppendPadded(out, month, 2);
  out += '-';
  AppendPadded(out, day, 2);
  out += 'T';
  AppendPadded(out, sod / 3600, 2);
  out += ':';
  AppendPadded(out, sod / 60 % 60, 2);
  out += ':';
  AppendPadded(out, sod % 60, 2);
  if (t.nanos != 0) {
    char frac[9];
    int32_t n = t.nanos;
    // Writes all nine digits with leading zeros, then strips trailing zeros: 1000 becomes
    // "000001000" and then "000001". The stripping stops at a nonzero digit, which exists because
    // nanos is not zero here.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset == 0) {
    out += 'Z';
    return;
  }
  int32_t off = t.offset;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Only the hours and minutes of the offset are written: -12600 gives "-03:30".
  AppendPadded(out, off / 3600, 2);
  out += ':';
  AppendPadded(out, off / 60 % 60, 2);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

bool ParseDate(std::string_view& s, int64_t& days) {
  std::string_view r = s;
  int64_t y, m, d;
  if (!digits(r, 4, y) || !literal(r, '-') || !digits(r, 2, m) || !literal(r, '-') ||
      !digits(r, 2, d)) {
    return false;
  }
  // The day is checked against the month's length in that year, so 2021-02-29 fails while
  // 2020-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, static_cast<unsigned>(m))) return false;
  days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  s = r;
  return true;
}

bool ParseClock(std::string_view& s, bool withSeconds, int64_t& secondOfDay, int32_t& nanos,
                size_t maxFraction) {
  std::string_view r = s;
  int64_t h, m, sec = 0;
  if (!digits(r, 2, h) || !literal(r, ':') || !digits(r, 2, m)) return false;
  if (withSeconds && (!literal(r, ':') || !digits(r, 2, sec))) return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  int32_t ns = 0;
  // A fraction is read only after seconds. All its digits are consumed, but only the first nine
  // count, padded on the right with zeros. ".25" gives 250000000, and digits past the ninth are
  // dropped without rounding.
  if (withSeconds && !r.empty() && r[0] == '.') {
    size_t n = 1;
    while (n < r.size() && r[n] >= '0' && r[n] <= '9') ++n;
    size_t count = n - 1;
    // A dot with no digit after it fails, as does a fraction longer than maxFraction.
    if (count == 0 || count > maxFraction) return false;
    for (size_t i = 1; i <= 9; ++i) ns = ns * 10 + (i <= count ? r[i] - '0' : 0);
    r.remove_prefix(n);
  }
  secondOfDay = h * 3600 + m * 60 + sec;
  nanos = ns;
  s = r;
  return true;
}

bool ParseOffset(std::string_view& s, int32_t& offset) {
  std::string_view r = s;
  if (r.empty() || (r[0] != '+' && r[0] != '-')) return false;
  int sign = r[0] == '-' ? -1 : 1;
  r.remove_prefix(1);
  int64_t h, m;
  if (!digits(r, 2, h) || !literal(r, ':') || !digits(r, 2, m)) return false;
  if (h > 23 || m > 59) return false;
  // Negative offsets are west of UTC: "-04:30" gives -16200.
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60));
  s = r;
  return true;
}

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  int64_t days, sod;
  Time t;
  // Clients write as many fraction digits as their clocks have; the nanosecond is enough.
  if (ParseDate(s, days) && literal(s, 'T') &&
      ParseClock(s, true, sod, t.nanos, std::string_view::npos)) {
    if (literal(s, 'Z')) {
      t.utc = true;
      t.offset = 0;
    } else if (ParseOffset(s, t.offset)) {
      t.utc = false;
    } else {
      // A non-empty placeholder, so the check below fails and the error is returned.
      s = "!";  // neither: fall through to the error below
    }
    // Any text left after the zone, such as "junk" in "Zjunk", fails here.
    if (s.empty()) {
      // The fields give the wall clock, and subtracting the offset gives the instant. For
      // 2020-05-01T02:00:00+02:00: 18383 × 86400 + 7200 - 7200 = 1588291200.
      t.seconds = days * kSecondsPerDay + sod - t.offset;
      return t;
    }
  }
  return Error("parsing time \"" + std::string(text) +
               "\": not of the form YYYY-MM-DDThh:mm:ss[.fraction] followed by Z or +hh:mm");
}

}  // namespace platform::text
