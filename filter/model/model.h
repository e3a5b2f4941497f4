// The request records of the datasource routes, decoded from the dashboard's JSON bodies and
// logged whole. Times are RFC 3339 texts; a body with a time in another form is refused.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "platform/text/time.h"

namespace filter::model {

// A point in time that reads and writes itself as RFC 3339 text; 0001-01-01T00:00:00Z when absent.
struct Time {
  platform::text::Time t = platform::text::Time::Zero();
};
// These give Time its JSON form wherever a described struct holds one, as QueryRange's From and To
// do.
platform::Error JsonDecode(const boost::json::value& v, Time& out);
platform::Error JsonEncode(std::string& out, const Time& v);

struct RawRange {
  std::string From;
  std::string To;
};
// The describe list decides which fields are read and printed, and in what order they print; a
// field left out of it is neither decoded nor logged.
BOOST_DESCRIBE_STRUCT(RawRange, (), (From, To))
constexpr std::string_view JsonKey(const RawRange*, std::string_view m) {
  // Maps member names to the dashboard's keys, so From reads and prints as "from".
  return platform::json::KeyFrom(m, {{"From", "from"}, {"To", "to"}});
}

struct QueryRange {
  Time From;
  Time To;
  // Raw keeps the dashboard's relative texts, such as now-1d, which are never parsed as times.
  RawRange Raw;
};
BOOST_DESCRIBE_STRUCT(QueryRange, (), (From, To, Raw))
constexpr std::string_view JsonKey(const QueryRange*, std::string_view m) {
  return platform::json::KeyFrom(m, {{"From", "from"}, {"To", "to"}, {"Raw", "raw"}});
}

struct QueryTarget {
  std::string Target;
  std::string RefID;
  bool Hide = false;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(QueryTarget, (), (Target, RefID, Hide, Type))
constexpr std::string_view JsonKey(const QueryTarget*, std::string_view m) {
  return platform::json::KeyFrom(m, {{"Target", "target"}, {"RefID", "refId"}, {"Hide", "hide"}, {"Type", "type"}});
}

// The query route acts only on Targets.front().Target; the rest is decoded for the request log.
struct QueryRequest {
  int64_t PanelID = 0;
  QueryRange Range;
  // RangeRaw repeats the range's raw texts at the top level of the body; both copies are decoded
  // separately.
  RawRange RangeRaw;
  std::string Interval;
  int64_t IntervalMs = 0;
  // A Slice: an absent targets key prints as null, and a value that is not an array is refused.
  platform::json::Slice<QueryTarget> Targets;
  std::string Format;
  int64_t MaxDataPoints = 0;
};
BOOST_DESCRIBE_STRUCT(QueryRequest, (),
                      (PanelID, Range, RangeRaw, Interval, IntervalMs, Targets, Format, MaxDataPoints))
constexpr std::string_view JsonKey(const QueryRequest*, std::string_view m) {
  return platform::json::KeyFrom(m, {{"PanelID", "panelId"},
                                     {"Range", "range"},
                                     {"RangeRaw", "rangeRaw"},
                                     {"Interval", "interval"},
                                     {"IntervalMs", "intervalMs"},
                                     {"Targets", "targets"},
                                     {"Format", "format"},
                                     {"MaxDataPoints", "maxDataPoints"}});
}

// The search route's body: one text, which may hold several items separated by |.
struct SearchRequest {
  std::string Target;
};
BOOST_DESCRIBE_STRUCT(SearchRequest, (), (Target))
constexpr std::string_view JsonKey(const SearchRequest*, std::string_view m) {
  return platform::json::KeyFrom(m, {{"Target", "target"}});
}

}  // namespace filter::model
