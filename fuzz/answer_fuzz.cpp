// Fuzzes the streaming decoder of InfluxDB answers. Input: two bytes that give where the text is
// first cut, a byte that gives the size of the pieces after that cut, then the answer's text. The
// text fed in those pieces decodes to the same answer, or the same fault, as the text fed whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "filter/influx/answer.h"
#include "fuzz/fuzz.h"

namespace {

using filter::influx::Response;
using filter::influx::Series;
using filter::influx::Value;

bool SameValue(const Series& a, Value x, const Series& b, Value y) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Value::Kind::Number: {
      double dx = x.number(), dy = y.number();
      return std::memcmp(&dx, &dy, sizeof dx) == 0;
    }
    case Value::Kind::Text:
      return a.Text(x) == b.Text(y);
    default:
      return true;
  }
}

bool SameSeries(const Series& a, const Series& b) {
  if (a.name != b.name || a.tags != b.tags || a.columns != b.columns) return false;
  if (a.RowCount() != b.RowCount()) return false;
  for (size_t i = 0; i < a.RowCount(); ++i) {
    Series::RowView ra = a.Row(i), rb = b.Row(i);
    if (ra.size() != rb.size()) return false;
    for (size_t j = 0; j < ra.size(); ++j) {
      if (!SameValue(a, ra[j], b, rb[j])) return false;
    }
  }
  return true;
}

bool SameResponse(const Response& a, const Response& b) {
  if (a.error != b.error || a.results.size() != b.results.size()) return false;
  for (size_t i = 0; i < a.results.size(); ++i) {
    const auto& ra = a.results[i];
    const auto& rb = b.results[i];
    if (ra.error != rb.error || ra.series.size() != rb.series.size()) return false;
    for (size_t j = 0; j < ra.series.size(); ++j) {
      if (!SameSeries(ra.series[j], rb.series[j])) return false;
    }
  }
  return true;
}

constexpr std::string_view kNotJson = "is not JSON: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view text = fuzz::Text(data + 3, size - 3);
  const size_t cut = (size_t(data[0]) | size_t(data[1]) << 8) % (text.size() + 1);
  const size_t piece = size_t(data[2]) + 1;

  filter::influx::ResponseDecoder whole;
  whole.Feed(text);
  auto expected = whole.Finish();

  filter::influx::ResponseDecoder pieces;
  pieces.Feed(text.substr(0, cut));
  for (size_t at = cut; at < text.size(); at += piece) pieces.Feed(text.substr(at, piece));
  auto got = pieces.Finish();

  FUZZ_CHECK(got.ok() == expected.ok());
  if (!got.ok()) {
    // Text that is not JSON is refused however it is cut, but the parser's account of the fault
    // depends on the cut: a fault inside a UTF-8 sequence is placed at the sequence's start when
    // the sequence arrives whole and at the byte that showed it when it is cut, and a bad
    // surrogate pair is "illegal trailing surrogate" whole but "expected hex digit" when the
    // parser resumes inside it. The decoder's own layout faults are the same to the letter.
    const std::string want = expected.error().message();
    const std::string have = got.error().message();
    if (want.starts_with(kNotJson)) {
      FUZZ_CHECK(have.starts_with(kNotJson));
    } else {
      FUZZ_CHECK(have == want);
    }
  } else {
    FUZZ_CHECK(SameResponse(got.value(), expected.value()));
  }
  return 0;
}
