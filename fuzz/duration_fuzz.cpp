// Fuzzes the duration syntax of the configured timeouts. A duration that parses prints in a form
// that parses back to the same duration.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"
#include "platform/text/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = platform::text::ParseDuration(fuzz::Text(data, size));
  if (!parsed.ok()) return 0;
  const std::string printed = platform::text::FormatDuration(parsed.value());
  auto again = platform::text::ParseDuration(printed);
  FUZZ_CHECK(again.ok() && again.value() == parsed.value());
  return 0;
}
