/*
 * ParseSize reads a byte count written as a decimal number with an optional unit, which it looks
 * up in kUnits by exact, case-sensitive match. FormatSize writes a count in the largest binary
 * unit that divides it, using names that kUnits also accepts, so its output parses back to the
 * same number.
 */
#include "platform/text/size.h"

#include <charconv>
#include <cmath>

#include "platform/text/trim.h"

namespace platform::text {

namespace {

struct Unit {
  std::string_view name;
  double factor;
};

// The empty name lets a bare number mean bytes. Names are compared exactly, so "kB" and "KB" are
// both listed and "gib" matches nothing.
constexpr Unit kUnits[] = {
    {"", 1},
    {"B", 1},
    {"KiB", 1024.0},
    {"MiB", 1024.0 * 1024},
    {"GiB", 1024.0 * 1024 * 1024},
    {"TiB", 1024.0 * 1024 * 1024 * 1024},
    {"kB", 1e3},
    {"KB", 1e3},
    {"MB", 1e6},
    {"GB", 1e9},
    {"TB", 1e12},
};

}  // namespace

Result<std::uint64_t> ParseSize(std::string_view s) {
  const std::string_view whole = s;
  auto bad = [&] {
    return Error("invalid size \"" + std::string(whole) +
                 "\": a number of bytes, optionally with a unit (B, KiB, MiB, GiB, TiB, kB, MB, GB, TB)");
  };
  s = Trim(s, kASCIISpace);
  // The number is the leading run of digits and dots. In "1.2.3" from_chars stops at the second
  // dot, and the end check below refuses it.
  size_t digits = 0;
  while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.')) ++digits;
  if (digits == 0) return bad();
  double number = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + digits, number);
  if (ec != std::errc() || end != s.data() + digits) return bad();
  std::string_view unit = Trim(s.substr(digits), kASCIISpace);
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    // Fractions are floored after scaling: "1.5KiB" gives 1.5 × 1024 = 1536.
    double bytes = std::floor(number * u.factor);
    // The bound is 2^64, and the negated test also refuses infinity. "20000000TiB" is about 2.2e19
    // and fails.
    if (!(bytes < 18446744073709551616.0)) return bad();
    return static_cast<std::uint64_t>(bytes);
  }
  return bad();
}

std::string FormatSize(std::uint64_t bytes) {
  static constexpr std::string_view kNames[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // Stops at TiB, at zero (which gives "0B") or at the first count not divisible by 1024. 1536 <<
  // 20 divides twice to 1536, which leaves 512 over, so the result is "1536MiB".
  while (unit + 1 < std::size(kNames) && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + std::string(kNames[unit]);
}

}  // namespace platform::text
