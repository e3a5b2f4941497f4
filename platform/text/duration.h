// Durations as text: the duration syntax read by every configured timeout (1h30m, -1.5h, 300us)
// and the printed form used in logs (0s, 1.5µs, 12.5ms, 2m3.5s, 1h0m0s). Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::text {

using Duration = std::chrono::nanoseconds;

// Parses the duration syntax: optional sign, then "0" alone or elements <number><unit> with the
// units ns, us, µs, ms, s, m, h. The empty text, a missing or unknown unit and a total beyond
// the signed 64-bit nanosecond range are errors.
Result<Duration> ParseDuration(std::string_view s);

// The printed duration of an elapsed time.
std::string FormatDuration(Duration d);

// The one-line message that says `subject` is a duration and lists the accepted units.
std::string DurationMessage(std::string_view subject);

}  // namespace platform::text
