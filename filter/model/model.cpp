/*
 * Gives the model's Time its JSON form. Decoding accepts only an RFC 3339 string, or null, which
 * keeps the current value. Encoding writes a quoted RFC 3339 text, with a zero fraction dropped,
 * as the tests show.
 */
#include "filter/model/model.h"

#include <boost/json/value.hpp>

namespace filter::model {

platform::Error JsonDecode(const boost::json::value& v, Time& out) {
  if (v.is_null()) return {};  // null leaves the time as it was
  if (!v.is_string()) return platform::Error("Time.UnmarshalJSON: input is not a JSON string");
  std::string_view s = v.get_string();
  auto t = platform::text::ParseRFC3339(s);
  if (!t.ok()) {
    return platform::Error("parsing time \"" + std::string(s) + "\" as RFC 3339: " + t.error().message());
  }
  out.t = t.value();
  return {};
}

platform::Error JsonEncode(std::string& out, const Time& v) {
  out += '"';
  platform::text::AppendRFC3339Nano(out, v.t);
  out += '"';
  return {};
}

}  // namespace filter::model
