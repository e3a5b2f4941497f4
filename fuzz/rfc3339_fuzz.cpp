// Fuzzes the strict RFC 3339 reader of request times. A time that parses prints in a form that
// parses back to the same instant and offset.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"
#include "platform/text/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = platform::text::ParseRFC3339(fuzz::Text(data, size));
  if (!parsed.ok()) return 0;
  const platform::text::Time& t = parsed.value();
  FUZZ_CHECK(t.nanos >= 0 && t.nanos < 1000000000);
  auto again = platform::text::ParseRFC3339(platform::text::FormatRFC3339Nano(t));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().seconds == t.seconds && again.value().nanos == t.nanos &&
             again.value().offset == t.offset);
  return 0;
}
