// The JSON table response that every query and report answer is written as, and the JSON text
// pieces it shares with the search response (strings escaped by platform::json::AppendEscapedText). Used by Query and by the reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "filter/dblock/dblock.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/sql/sql.h"

namespace filter::dal {

// Streams `rows` as a table response into `w`, one write per row (and per opening, column and
// closing piece), holding no more than one row. A column is typed "number" when its lower-cased name
// contains one of `numberColumns`. Closes `rows` on every way out. A row that cannot be read
// ends the response early with the error. `rows` must come from the guarded database. The
// writes do not wait for the client (platform::http::NoWait): what it does not take at once
// goes out after the caller releases the lock.
[[nodiscard]] platform::Error WriteRows2(dblock::Guard& g, platform::sql::Rows& rows,
                                         const std::vector<std::string>& numberColumns,
                                         platform::http::ResponseWriter& w);

// The opening piece of a table response.
void writeTableBegin(platform::http::ResponseWriter& w);

// Writes the column list and returns each column's type: "time" for DateCreated, "number" when
// the lower-cased name contains a `numberColumns` entry, else "text".
std::vector<std::string> writeColumnHeaders(platform::http::ResponseWriter& w,
                                            const std::vector<std::string>& columns,
                                            const std::vector<std::string>& numberColumns);

// Whether `s` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s);

}  // namespace filter::dal
