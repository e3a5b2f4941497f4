// The InfluxDB source of the partner reports: sends one InfluxQL query to the InfluxDB server,
// decodes its answer, and copies the first statement's series into an SQL table of the store; and
// the UTC time windows that the reports write into their InfluxQL. Used by the reports.
//
// The exchange with the server (exchange.h) needs neither the database nor its lock; only the
// copy into a table (Copy, Into) does, and it takes the lock's guard to say so. A report asks
// all its queries first and takes the lock for the copies only once every answer is in.
//
// The settings are set once at start-up (ConfigureFromEnv) and only read afterwards (tests
// change them between calls).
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
#include "platform/text/duration.h"

namespace filter::influx {

// The server: "http://host[:port]". VARNOK_INFLUX_URL replaces the default at start-up.
inline std::string URL = "http://localhost:8086";
// Every query's whole exchange; zero means no limit. VARNOK_INFLUX_TIMEOUT (duration text).
inline platform::text::Duration Timeout = std::chrono::seconds(30);
// The largest answer one query may bring, counted in bytes of its JSON text (the decoded answer
// takes about as much); zero means no limit. VARNOK_INFLUX_MAX_ANSWER (size text, such as 64MiB).
inline std::uint64_t MaxAnswer = std::uint64_t(256) << 20;
// How many report calls may ask InfluxDB, or hold its answers, at once; further calls wait
// before asking (never under the database lock). VARNOK_INFLUX_MAX_REPORTS (a whole number, 1
// or more).
inline int MaxReports = 4;
// Each address's connect.
inline constexpr platform::text::Duration ConnectTimeout = std::chrono::seconds(5);
// The database every query runs against.
inline constexpr std::string_view Database = "revuziduz";

// Reads VARNOK_INFLUX_URL, VARNOK_INFLUX_TIMEOUT, VARNOK_INFLUX_MAX_ANSWER and
// VARNOK_INFLUX_MAX_REPORTS into URL, Timeout, MaxAnswer and MaxReports (an unset or empty
// variable keeps the default). A timeout that is not duration text, a negative one, a size that
// is not size text, a report count below 1, or an address the client cannot use is an error, and
// the values are left as they were.
[[nodiscard]] platform::Error ConfigureFromEnv();

// Size text: a whole number of bytes, optionally followed by B, KiB, MiB, GiB or TiB ("256MiB").
[[nodiscard]] platform::Result<std::uint64_t> ParseSize(std::string_view text);

// The start-up line that tells where queries go, how long they may take and how much they bring.
std::string Describe();

// ---- the copy (under the database lock) ----
//
// The exchange with the server is in exchange.h: no function that takes the database lock's
// guard talks to the server, so a report's SQL cannot wait on InfluxDB.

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

// CreateDDL on `table`, then Copy of an answer fetched before the lock was taken (Exchange's
// answer, or its error, which creates nothing); a failure comes back as "influx query error -  "
// and its text.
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
