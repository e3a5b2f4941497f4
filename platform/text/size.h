// Sizes as text, for settings that bound memory or disk: "4GiB", "512MiB", "1.5GB", "1000000".
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::text {

// A number (decimal fraction allowed), optionally followed by a unit: B, KiB, MiB, GiB, TiB
// (powers of 1024) or kB, KB, MB, GB, TB (powers of 1000). Blanks around the number and the
// unit are allowed; anything else, a negative size, or one beyond 2^64 - 1 is an error.
Result<std::uint64_t> ParseSize(std::string_view s);

// The size in the largest binary unit that keeps a whole number: "4GiB", "1536MiB", "7B".
std::string FormatSize(std::uint64_t bytes);

}  // namespace platform::text
