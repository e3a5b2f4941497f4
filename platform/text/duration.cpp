/*
 * Parses and prints durations as signed 64-bit nanosecond counts. ParseDuration reads an optional
 * sign, then number-unit elements. It sums their magnitudes in an unsigned total capped at 2^63,
 * so the most negative value can be reached by negation. FormatDuration uses ns, µs or ms below
 * one second and h/m/s above; appendFrac writes fractions without trailing zeros.
 */
#include "platform/text/duration.h"

#include <cstdint>
#include <limits>

namespace platform::text {

namespace {

// Nanoseconds per unit; every element's value is whole * unit plus its truncated fraction.
constexpr uint64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;

Error invalid(std::string_view s) {
  return Error("time: invalid duration \"" + std::string(s) + "\"");
}

// Leading decimal digits of s as an integer; *overflow set when it does not fit.
uint64_t leadingInt(std::string_view& s, bool* overflow) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before the multiply so x * 10 cannot wrap; the check after the add lets exactly 2^63
    // through, the magnitude of the most negative duration, and later digits are still consumed.
    if (x > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
      *overflow = true;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) *overflow = true;
  }
  s.remove_prefix(i);
  return x;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit, with or without sign; "30" alone still fails below for its missing
  // unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    bool overflow = false;
    size_t before = s.size();
    uint64_t whole = leadingInt(s, &overflow);
    if (overflow) return invalid(orig);
    // pre records whether integer digits were consumed, so ".5s" and "1.s" pass but ".s" fails the
    // check after the fraction.
    bool pre = s.size() != before;
    // Fraction: keep the digits that can matter, as value / scale.
    uint64_t frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Once scale would pass about 1.8e17, further fraction digits are consumed but ignored,
        // keeping frac below scale and scale within uint64.
        if (scale <= std::numeric_limits<uint64_t>::max() / 100) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid(orig);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view unitText = s.substr(0, u);
    uint64_t unit;
    if (unitText == "ns") unit = kNs;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = kUs;
    else if (unitText == "ms") unit = kMs;
    else if (unitText == "s") unit = kS;
    else if (unitText == "m") unit = kM;
    else if (unitText == "h") unit = kH;
    else
      return Error("time: unknown unit \"" + std::string(unitText) + "\" in duration \"" +
                   std::string(orig) + "\"");
    s.remove_prefix(u);
    // Rejects elements whose whole part alone passes 2^63; for example 2562048h is about 9.2234e18
    // nanoseconds.
    if (whole > (uint64_t{1} << 63) / unit) return invalid(orig);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // frac/scale of a unit, truncated to whole nanoseconds; no overflow since frac < scale.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit) /
                      static_cast<long double>(scale);
      // For "1.0000000019s": frac 19, scale 1e10, unit 1e9, so f is 1.9 and adds 1 nanosecond to
      // 1e9.
      v += static_cast<uint64_t>(f);
      if (v > (uint64_t{1} << 63)) return invalid(orig);
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return invalid(orig);
  }
  // With neg, a total of exactly 2^63 wraps to INT64_MIN, as "-2562047h47m16.854775808s" does.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // Positive totals stop at 2^63 - 1, so the same text without the minus sign is refused.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t rest = v % pow;
  if (rest == 0) return;
  std::string f = std::to_string(rest);
  // rest is left-padded to prec digits: v 1000001 with prec 6 prints "1", then "000001", giving
  // "1.000001".
  f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic yields INT64_MIN's magnitude without signed overflow.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  if (u < kUs) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMs) {
    appendFrac(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < kS) {
    appendFrac(out, u, 6);
    out += "ms";
  } else {
    // Minutes print whenever hours do, so one hour is "1h0m0s" and 61 seconds is "1m1s".
    uint64_t h = u / kH, m = (u / kM) % 60;
    uint64_t sec = u % kM;
    if (h > 0) {
      out += std::to_string(h);
      out += 'h';
    }
    if (h > 0 || m > 0) {
      out += std::to_string(m);
      out += 'm';
    }
    appendFrac(out, sec, 9);
    out += 's';
  }
  return out;
}

std::string DurationMessage(std::string_view subject) {
  return std::string(subject) +
         " is a duration and should have the units \"ns\", \"us\" (or \"\xC2\xB5s\"), \"ms\", \"s\", \"m\", \"h\"";
}

}  // namespace platform::text
