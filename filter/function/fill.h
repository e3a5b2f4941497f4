// The column-fill step the partner reports are built from: one column of a report's target table
// set from an aggregate table, with 0 where the aggregate has no row for the key, optionally from
// InfluxDB points staged in a table of their own first. Also the two ways the reports word a failed
// statement. Used by the three partner reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/dal/table.h"
#include "filter/dblock/dblock.h"
#include "filter/function/function.h"
#include "filter/influx/answer.h"
#include "platform/error/error.h"

namespace filter::function {

// How a report words a failed statement, given the statement's text and the database's error.
using StatementError = platform::Error (*)(std::string_view statement, const platform::Error& err);

// "Error:<database error> -  <statement>"
platform::Error ErrorThenStatement(std::string_view statement, const platform::Error& err);
// "query:<statement>\n<database error>\n"
platform::Error StatementThenError(std::string_view statement, const platform::Error& err);

// Runs `statement`; its failure comes back worded by `wording`.
[[nodiscard]] platform::Error Exec(dblock::Guard& g, std::string_view statement, StatementError wording);

// Registers `name` in `f` (AddTempTable) and drops whatever is left under it, in both the main
// and the temporary schema: a table, view or index that dashboard SQL or an earlier failure left
// would otherwise hide the report's own table, add rows to it, or make its creation fail. Call
// right before the statement that makes the table.
[[nodiscard]] platform::Error Claim(dblock::Guard& g, FuncStruct& f, std::string_view name);
// Drops any table, view or index named `name` in the main and the temporary schema.
[[nodiscard]] platform::Error DropLeftover(dblock::Guard& g, std::string_view name);

// Reserves (platform::sql::Reserve) the name of an aggregate that Fill indexes on `key`, and the
// index's name; returns the aggregate's name. For namespace-scope constants, where each name is
// defined.
std::string ReserveIndexed(std::string_view aggregate, std::string_view key);

// InfluxDB points copied into a table of their own (with influx::Into) before the aggregates.
struct Staging {
  dal::Table table;  // Name, ColumnDefinitions, InsertCommand and Columns set
  influx::Fetched points;
};

// The record Into needs for a table of points: its name, column definitions, insert command and
// the answer's columns to copy, by name.
dal::Table StagingTable(std::string name, std::string definitions, std::vector<std::string> columns,
                        std::string insert = "INSERT");

// A table made from a select, by `create` filled with the table's name and the select.
struct Aggregate {
  std::string name;
  std::string select;
  std::string_view create = "CREATE TEMPORARY TABLE %v as %v";
};

// One column of `target` to fill, matching rows by `key`. `update` is the statement's format,
// filled with the target, the last aggregate's name and the target again.
struct ColumnFill {
  std::string_view target;
  std::string_view key;
  std::optional<Staging> staging = std::nullopt;  // none: no InfluxDB part
  std::vector<Aggregate> aggregates;              // one, or a pre-aggregate and then the aggregate
  std::string_view update;
};

// Stages the points (an Into error comes back unchanged, and nothing further is made), makes each
// aggregate, indexes the last one on the key (the index "<aggregate>_<key>") and runs the update,
// claiming every table (and the index's name) just before the statement that makes it. A failed statement stops the fill, worded by `wording`.
// The index makes the update look each row up instead of scanning the aggregate once per row of
// the target (20,000 sites: 10 s a column without it).
[[nodiscard]] platform::Error Fill(dblock::Guard& g, FuncStruct& f, ColumnFill fill, StatementError wording);

// Creates a report's target table; a failure is "Error:<database error> Could not create temp
// table - <statement>".
[[nodiscard]] platform::Error CreateTarget(dblock::Guard& g, std::string_view statement);

// The InfluxQL of the day before yesterday's siteRates points of VM verification tasks and of
// data-protection tasks, as the overview and the sites report read them...
std::string SiteTVQuery();
std::string SiteBackupQuery();
// ...and staged per site in SiteTVSuccess (SiteID, tvFinished, tvTotal) and SiteBackupSuccess
// (SiteID, backupFinished, backupTotal), names reserved (read them only once main has begun).
extern const std::string kSiteTVSuccess;
extern const std::string kSiteBackupSuccess;
Staging SiteTVPoints(influx::Fetched points);
Staging SiteBackupPoints(influx::Fetched points);

}  // namespace filter::function
