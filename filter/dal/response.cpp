// The table response writer.
#include <cctype>

#include "filter/dal/response.h"

#include "platform/json/json.h"
#include "vkcore/log.h"

namespace filter::dal {

using platform::Error;

bool isJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

void writeTableBegin(platform::http::ResponseWriter& w) {
  (void)w.Write("[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n");
}

std::vector<std::string> writeColumnHeaders(platform::http::ResponseWriter& w,
                                            const std::vector<std::string>& columns,
                                            const std::vector<std::string>& numberColumns) {
  std::vector<std::string> types;
  types.reserve(columns.size());
  std::string piece;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string type = "text";
    for (const std::string& fragment : numberColumns) {
      if (lower.find(fragment) != std::string::npos) {
        type = "number";
        break;
      }
    }
    if (name == "DateCreated") type = "time";
    if (i > 0) (void)w.Write(",");
    piece = "{ \"text\": \"";
    platform::json::AppendEscapedText(piece, name);
    piece += "\",\"type\":\"";
    piece += type;
    piece += i == 0 ? "\" }" : "\"  }";
    (void)w.Write(piece);
    types.push_back(std::move(type));
  }
  return types;
}

Error WriteRows2(dblock::Guard& g, platform::sql::Rows& rows, const std::vector<std::string>& numberColumns,
                 platform::http::ResponseWriter& w) {
  // Write errors are ignored throughout: a client that went away still lets the rows be
  // stepped to the end, and the lock is released on time.
  // The caller holds the database lock: a slow client must not hold it too. What the client
  // does not take at once is kept by the writer and sent after the lock is released.
  platform::http::NoWait noWait(w);
  writeTableBegin(w);
  const std::vector<std::string> types = writeColumnHeaders(w, rows.Columns(), numberColumns);
  std::vector<bool> quoted;
  for (const std::string& t : types) quoted.push_back(t == "text");
  (void)w.Write("\n ],\n    \"rows\": [\n\t");

  long long count = 0;
  std::vector<std::string> values;
  // A row goes out in one write: a write per value cost more than the values themselves.
  std::string row;
  while (rows.Next()) {
    if (Error err = rows.Scan(values)) {
      rows.Close();
      return err;
    }
    row.clear();
    if (count > 0) row += ',';
    row += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) row += ',';
      // A number or time column whose value is no JSON number is written as a text, so the
      // answer stays valid JSON.
      if (!quoted[i] && isJSONNumber(values[i])) {
        row += values[i];
        continue;
      }
      row += '"';
      platform::json::AppendEscapedText(row, values[i]);
      row += '"';
    }
    row += ']';
    // A failed write (with waiting off: the client is gone, or what it has not taken could not
    // be kept and the answer was cut) means nobody reads the rest: stop stepping, and let the
    // others have the database.
    if (w.Write(row)) break;
    ++count;
  }
  if (Error err = rows.Err()) {
    rows.Close();
    return err;
  }
  (void)w.Write("\n\t ]\n  }\n]\n");
  g.AfterUnlock([count] { vkcore::LogInfof("Returned %v rows\n", count); });
  rows.Close();
  return {};
}

}  // namespace filter::dal
