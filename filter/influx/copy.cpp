// The copy of an answer into a table of the store, under the database lock.
#include <charconv>

#include "filter/influx/influx.h"
#include "platform/sql/sql.h"
#include "platform/text/print.h"

namespace filter::influx {

using platform::Error;
using platform::sql::Arg;

namespace {

// Copies the first statement's result of a decoded InfluxDB answer into an SQL table, one insert
// per row, through one prepared statement on the guard's database. The first series fixes the row
// layout: its tag keys, then its columns. table.Columns is turned into positions in that layout
// once. Each row, built as the member id followed by the row's values, is reordered through those
// positions into the insert's arguments. Later series must match the first's layout and may carry
// no tag but MemberID, and Into runs CreateDDL before Copy and joins any failure into one error
// text.
constexpr std::string_view kMember = "MemberID";

// "name" (series 2), for the texts of layout errors.
std::string SeriesName(const Series& s, std::size_t index) {
  return "\"" + s.name + "\" (series " + std::to_string(index + 1) + ")";
}

std::string Layout(const Series& s) {
  std::vector<std::string> tags;
  for (const auto& t : s.tags) tags.push_back(t.first);
  return platform::text::Sprintf("tags %v columns %v", tags, s.columns);
}

// Tag keys are compared in order and by name only, so tag values (the member ids) may differ
// between series.
bool SameLayout(const Series& a, const Series& b) {
  if (a.columns != b.columns || a.tags.size() != b.tags.size()) return false;
  for (std::size_t i = 0; i < a.tags.size(); ++i) {
    if (a.tags[i].first != b.tags[i].first) return false;
  }
  return true;
}

// Decimal text to an integer as the member tags hold it: an optional sign, then digits only.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  // Only a '-' right after a '+' is refused here; from_chars takes a leading '-' but no '+', so
  // "+5" gives 5, "-5" gives -5 and "+-5" fails.
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  if (digits.starts_with('-') && s.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Empty text, overflow and trailing characters all fail: "12x" stops at 'x' and is refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Every number is bound as a double, so an integer 7 is stored as 7.0.
Arg ToArg(const Series& s, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number: return Arg::Real(v.number());
    case Value::Kind::Text: return Arg::Text(s.Text(v));
    case Value::Kind::True: return Arg::Int(1);
    case Value::Kind::False: return Arg::Int(0);
    case Value::Kind::Null: break;
  }
  return Arg::Null();
}

}  // namespace

Error Copy(dblock::Guard& g, const dal::Table& table, Response response) {
  platform::sql::Database& db = g.db();
  if (Error err = db.Exec(table.Create)) {
    return Error("query:" + table.Create + "\n" + err.message());
  }
  auto insert = db.Prepare(table.Insert);
  if (!insert.ok()) return Error("error: " + table.Create + " - n" + insert.error().message());
  // Only the first statement's result is copied.
  if (response.results.empty() || response.results[0].series.empty()) return {};
  std::vector<Series>& series = response.results[0].series;

  // The first series lays out every row: its tag keys, then its columns.
  const Series head = [&] {
    Series h;
    h.name = series[0].name;
    h.tags = series[0].tags;
    h.columns = series[0].columns;
    return h;
  }();
  std::vector<std::string> header;
  for (const auto& t : head.tags) header.push_back(t.first);
  header.insert(header.end(), head.columns.begin(), head.columns.end());
  std::vector<std::size_t> positions;
  // With Columns set, each name must match a header entry exactly; positions may repeat or leave
  // entries out.
  if (table.Columns.empty()) {
    for (std::size_t i = 0; i < header.size(); ++i) positions.push_back(i);
  } else {
    for (const std::string& name : table.Columns) {
      int at = find(name, header);
      if (at < 0) return Error("Could not find Column " + name + " in the influx result set");
      positions.push_back(static_cast<std::size_t>(at));
    }
  }

  std::vector<Arg> row;
  std::vector<Arg> args(positions.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    Series& s = series[i];
    // Only the member tag goes into a row: any other would shift every position after it.
    std::optional<std::int64_t> member;
    for (const auto& [key, value] : s.tags) {
      if (key != kMember) {
        return Error("influx series " + SeriesName(s, i) + " has the tag " + key +
                     "; only MemberID can be copied");
      }
      // An empty series skips the parse, so member stays unset; member is read only inside the row
      // loop, which does not run for it.
      if (s.RowCount() == 0) continue;
      member = ParseInt(value);
      if (!member) return Error("Could not convert " + value + " to integer");
    }
    if (i > 0 && !SameLayout(s, head)) {
      return Error("influx series " + SeriesName(s, i) + " is laid out unlike the first: " +
                   Layout(s) + " instead of " + Layout(head));
    }
    for (std::size_t r = 0; r < s.RowCount(); ++r) {
      Series::RowView values = s.Row(r);
      // Values beyond the column count stay in row, but no position points past the header, so
      // they are not inserted.
      if (values.size() < s.columns.size()) {
        return Error(platform::text::Sprintf(
            "influx series %v row %v has %v values for its %v columns", SeriesName(s, i), r + 1,
            values.size(), s.columns.size()));
      }
      row.clear();
      if (!s.tags.empty()) row.push_back(Arg::Int(*member));
      for (std::size_t k = 0; k < values.size(); ++k) row.push_back(ToArg(s, values[k]));
      // Example: header [MemberID, time, ServerCount] with Columns {ServerCount, MemberID} gives
      // positions [2, 0], and row [101, t, 5.0] becomes args [5.0, 101].
      for (std::size_t k = 0; k < positions.size(); ++k) args[k] = row[positions[k]];
      if (Error err = insert.value().Exec(std::span<const Arg>(args))) {
        return Error("Insert Exec: " + err.message());
      }
    }
    // Copied: its memory can go before the next series is read.
    s = Series();
  }
  return {};
}

Error Into(dblock::Guard& g, dal::Table& table, platform::Result<Response> fetched) {
  Error err = dal::CreateDDL(table);
  // The table is created only inside Copy, so a failed fetch leaves no table behind even though
  // CreateDDL ran.
  if (!err) err = fetched.ok() ? Copy(g, table, std::move(fetched).value()) : fetched.error();
  if (err) return Error("influx query error -  " + err.message());
  return {};
}

}  // namespace filter::influx
