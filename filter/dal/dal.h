// The table store: the schema file and its table records, the one in-memory database, the table
// watchers that keep each table in step with its delimited file, the dashboard's SQL query and
// search, and the JSON table response that every query and report answer is written as.
//
// Every statement runs under filter::dblock::Mutex. Query, Search and ReloadTable take it
// themselves (never call them while holding it); RunDDL, DeleteTables, LoadTable and WriteRows2
// expect the caller to hold it. Used by start-up, the datasource endpoints, the function engine
// (Get, reports) and the InfluxDB source.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe.hpp>

#include "filter/dal/csvfile.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"

namespace filter::dal {

// One table of the store, as the schema file gives it and as CreateDDL and Load complete it. The
// same record describes a Get resource's table and the tables filled from InfluxDB.
struct Table {
  std::string Filename;  // the data file; Load puts the data directory in front
  std::string Create;    // derived by CreateDDL when Name is set
  std::string Insert;    // derived by CreateDDL when Name is set
  std::string Drop;      // derived by CreateDDL when Name is set
  platform::json::Slice<std::string> Columns;  // source columns to load; empty: all, in order
  std::string Name;
  std::string ColumnDefinitions;  // "name type[ constraints]" separated by ","
  platform::json::Slice<std::string> Fields;  // used when ColumnDefinitions is blank
  std::string InsertCommand;                  // "INSERT" when empty
};
BOOST_DESCRIBE_STRUCT(Table, (),
                      (Filename, Create, Insert, Drop, Columns, Name, ColumnDefinitions, Fields,
                       InsertCommand))

// The schema file's content.
struct DBSchema {
  platform::json::Slice<Table> Tables;
  // Name fragments that type a result column as a number in the table response.
  platform::json::Slice<std::string> NumberColumns;
};
BOOST_DESCRIBE_STRUCT(DBSchema, (), (Tables, NumberColumns))

// The schema read at start-up. Load writes it before any watcher starts; afterwards it is only
// read (NumberColumns, by the table response writer).
extern DBSchema Schema;

// ---- schema and statements ----

// Opens the one in-memory database of the process. Stops the process when that fails.
std::shared_ptr<platform::sql::Database> InitInMemoryDB();

// Derives Create, Insert and Drop (and the trimmed Fields, and InsertCommand "INSERT" when empty)
// from Name and the column definitions. Without Name the record is left as it is. A definition
// without a blank has no column name: "Fields must have the types, ex SiteID Text" is logged and
// returned, and the record is left unchanged.
platform::Error CreateDDL(Table& t);

// Runs every statement of `schema`, in order, without arguments. The caller holds the lock.
platform::Error RunDDL(platform::sql::Database& db, std::string_view schema);

// Reads the schema file into Schema, derives each table's statements, puts `dataDir` in front
// of each Filename and starts one watcher per table (interval 5s). Returns as soon as the
// watchers run. A table whose definitions cannot be used is logged and left out.
// The service keeps no watchers (they run until the process ends); a caller that passes
// `watchers` gets them there instead, and destroying them stops and joins them.
platform::Error Load(std::shared_ptr<platform::sql::Database> db, std::string_view dataDir,
                     const std::string& filename, std::vector<std::jthread>* watchers = nullptr);

// ---- watching and reloading ----

// The body of a table watcher: every `duration` (duration text) looks at the table's file and,
// when its modification time (whole seconds) differs from the last load, waits for the size to
// settle (not holding the lock), then drops, creates and loads the table under the lock. A
// removed file leaves the table as it is. Returns only when `stop` is requested.
void WatchLoad(std::shared_ptr<platform::sql::Database> db, std::string_view duration, Table table,
               std::stop_token stop = {});

// Drops, creates and loads `table` from its Filename under the database lock, logging each step.
// The caller must not hold the lock.
platform::Error ReloadTable(platform::sql::Database& db, const Table& table);

// Drops each named table; failures are logged and skipped. The caller holds the lock.
void DeleteTables(platform::sql::Database& db, const std::vector<std::string>& names);

// ---- query and search ----

// Runs one dashboard statement under the lock (rewriting its pattern lists when it starts with
// "!") and writes the table response.
platform::Error Query(platform::sql::Database& db, std::string_view p,
                      platform::http::ResponseWriter& w);

// Runs a dashboard search statement under the lock and writes the search response: one item per
// row with a non-empty first column, the second column (or the first) as its value.
platform::Error Search(platform::sql::Database& db, std::string_view p,
                       platform::http::ResponseWriter& w);

// Rewrites the regex lists /(a|b)/ of a statement that starts with "!" into SQL lists ('a','b').
std::string UnQuoteRegEx(std::string_view nsql);

// The inside of an SQL IN list from a list argument: (a|b) gives 'a','b', i:(1|2) gives 1,2,
// x gives 'x', i:7 gives 7. Members are not escaped.
std::string Inlist(std::string_view list);

// `line` shortened for the log: longer than `size` bytes, its first `first` bytes, "..." and its
// last 147 bytes.
std::string Squash(std::string_view line, size_t first, size_t size);

// ---- the table response ----

// Streams `rows` as a table response into `w`, one write per piece, separator, bracket and
// value, holding no more than one row. Closes `rows` on every way out. A row that cannot be read
// ends the response early with the error. The caller holds the lock.
platform::Error WriteRows2(platform::sql::Rows& rows, platform::http::ResponseWriter& w);

// The opening piece of a table response.
void writeTableBegin(platform::http::ResponseWriter& w);

// Writes the column list and returns each column's type: "time" for DateCreated, "number" when
// the lower-cased name contains a NumberColumns entry, else "text".
std::vector<std::string> writeColumnHeaders(platform::http::ResponseWriter& w,
                                            const std::vector<std::string>& columns);

}  // namespace filter::dal
