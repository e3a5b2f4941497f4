// The exchange with the InfluxDB server: one InfluxQL query sent and its answer decoded, and the
// fetch of a report call's queries. Nothing here takes or needs the database lock, and nothing
// that holds it may come here: a report call fetches first (Fetch, in Call) and hands the
// Answers to the report, which copies them under the lock. The reports do not include this
// header. Used by the function dispatch, the tests and the benchmarks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "filter/influx/answer.h"
#include "platform/error/error.h"
#include "platform/http/client.h"

namespace filter::influx {

// Sends the InfluxQL `cmd` through `clnt` (POST /query, database Database, no bound parameters,
// times as RFC 3339 text) and decodes the answer. Errors: the client's own (refused, not
// resolved, time limit, cut short), an answer that is not JSON, an error status without a JSON
// error, an answer longer than MaxAnswer ("influx answer larger than ..."). Error texts inside
// the answer are left in the Response.
[[nodiscard]] platform::Result<Response> queryDB(const platform::http::Client& clnt, std::string_view cmd);

// Makes a client for URL (time limits ConnectTimeout and Timeout) and sends `query` with queryDB.
// The answer's error text, at the top or in the first result that has one, becomes the error,
// as it is.
[[nodiscard]] platform::Result<Response> Exchange(std::string_view query);

// Waits for one of the MaxReports places, then sends the queries at once, each on a connection
// of its own (a call waits for its slowest query, not for their sum), and answers when every
// one has ended. With no query it neither waits nor asks. The caller must not hold the database
// lock. Thread-safe.
[[nodiscard]] Answers Fetch(std::vector<std::string> queries);

}  // namespace filter::influx
