// The InfluxDB source of the partner reports: sends one InfluxQL query to the InfluxDB server,
// decodes its answer, and copies the first statement's series into an SQL table of the store; and
// the UTC time windows that the reports write into their InfluxQL. Used by the reports.
//
// The exchange with the server (Exchange, queryDB) needs neither the database nor its lock; only
// the copy into the table (Copy) does, and it takes the lock's guard to say so. Into and Query
// compose the two, so a caller can also run its exchanges first and take the lock for the copies.
// Every exchange has its own client and connection, bounded by ConnectTimeout and Timeout, so a
// hung server fails the query instead of holding the database lock.
//
// URL and Timeout are set once at start-up (ConfigureFromEnv) and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/dal/table.h"
#include "filter/dblock/dblock.h"
#include "filter/influx/answer.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/text/duration.h"

namespace filter::influx {

// The server: "http://host[:port]". VARNOK_INFLUX_URL replaces the default at start-up.
inline std::string URL = "http://localhost:8086";
// Every query's whole exchange; zero means no limit. VARNOK_INFLUX_TIMEOUT (duration text).
inline platform::text::Duration Timeout = std::chrono::seconds(30);
// Each address's connect.
inline constexpr platform::text::Duration ConnectTimeout = std::chrono::seconds(5);
// The database every query runs against.
inline constexpr std::string_view Database = "revuziduz";

// Reads VARNOK_INFLUX_URL and VARNOK_INFLUX_TIMEOUT into URL and Timeout (an unset or empty
// variable keeps the default). A timeout that is not duration text, a negative one, or an
// address the client cannot use is an error, and the values are left as they were.
[[nodiscard]] platform::Error ConfigureFromEnv();

// The start-up line that tells where queries go and how long they may take.
std::string Describe();

// ---- the exchange (no database, no lock) ----

// Sends the InfluxQL `cmd` through `clnt` (POST /query, database Database, no bound parameters,
// times as RFC 3339 text) and decodes the answer. Errors: the client's own (refused, not
// resolved, time limit, cut short), an answer that is not JSON, an error status without a JSON
// error. Error texts inside the answer are left in the Response.
[[nodiscard]] platform::Result<Response> queryDB(const platform::http::Client& clnt,
                                                std::string_view cmd);

// Makes a client for URL (time limits ConnectTimeout and Timeout) and sends `query` with queryDB.
// The answer's error text, at the top or in the first result that has one, becomes the error,
// as it is.
[[nodiscard]] platform::Result<Response> Exchange(std::string_view query);

// ---- the copy (under the database lock) ----

// Runs the table's Create, prepares its Insert, and inserts the rows of the first statement's
// result: each row is the "MemberID" tag as an integer (when the series has it) followed by the
// row's values, and the insert takes the elements at the positions of table.Columns in the first
// series' tag keys followed by its column names (every position, in order, when Columns is
// empty). Numbers go in as doubles, texts as texts, true/false/null as 1/0/NULL. No transaction:
// rows inserted before a failure stay. A series with a tag other than "MemberID", or laid out
// unlike the first, fails before its first row; a row shorter than its columns fails before it
// is inserted. An answer without any result, or without series, inserts nothing. Each series'
// storage is released once its rows are in, so pass the answer with std::move.
[[nodiscard]] platform::Error Copy(dblock::Guard& g, const dal::Table& table, Response response);

// Exchange, then Copy; `table` must hold Create and Insert already. An exchange that fails
// creates nothing.
[[nodiscard]] platform::Error Query(std::string_view query, dblock::Guard& g,
                                    const dal::Table& table);

// CreateDDL on `table`, then Query; a failure comes back as "influx query error -  " and its text.
[[nodiscard]] platform::Error Into(dblock::Guard& g, dal::Table& table, std::string_view query);
// The same with the exchange already made (Exchange's answer or error), so that it can run before
// the database lock is taken: the same table and the same errors.
[[nodiscard]] platform::Error Into(dblock::Guard& g, dal::Table& table, platform::Result<Response> fetched);

// ---- helpers of the reports ----

// Position of the first element of `list` equal to `name` (exact), or -1.
int find(std::string_view name, const std::vector<std::string>& list);

// "/" + list + "/": the text as an InfluxQL regular expression.
std::string Inlist(std::string_view list);

// Time windows, in nanoseconds since 1970-01-01 00:00 UTC, start included and end excluded.
using Window = std::pair<std::int64_t, std::int64_t>;

// The first day of the current month (the month as seen in the local time zone), midnight UTC
// to midnight UTC; logs both bounds as numbers and as times.
Window FirstDayOfMonthRange();
// The same at the instant `now` (nanoseconds since the epoch), in the zone TZ names.
Window FirstDayOfMonthRangeAt(std::int64_t now);

// The whole UTC day `day` days before yesterday: DayRange(0) is yesterday.
Window DayRange(int day);
Window DayRangeAt(std::int64_t now, int day);

}  // namespace filter::influx
