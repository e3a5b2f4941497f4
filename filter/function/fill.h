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

// Drops the temporary table `name` if dashboard SQL left one: a report's own table is made with
// "IF NOT EXISTS", and must not start with rows that some caller put there.
[[nodiscard]] platform::Error DropLeftover(dblock::Guard& g, std::string_view name);

// An InfluxDB answer (or the error instead) fetched before the database lock is taken, kept with
// the InfluxQL that asked for it until the step that copies it.
struct Fetched {
  std::string query;
  platform::Result<influx::Response> answer;
};
// Sends `query` to InfluxDB now; needs no lock.
Fetched FetchPoints(std::string query);
// Sends the queries to InfluxDB at once, each on a connection of its own, and returns what came
// back in the order of the queries: a report waits for its slowest query, not for their sum.
// Needs no lock.
std::vector<Fetched> FetchAllPoints(std::vector<std::string> queries);

// InfluxDB points copied into a table of their own (with influx::Into) before the aggregates.
struct Staging {
  dal::Table table;  // Name, ColumnDefinitions, InsertCommand and Columns set
  Fetched points;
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
// aggregate, indexes the last one on the key and runs the update, registering every table in `f`
// just before the statement that makes it. A failed statement stops the fill, worded by `wording`.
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
// (SiteID, backupFinished, backupTotal).
Staging SiteTVPoints(Fetched points);
Staging SiteBackupPoints(Fetched points);

}  // namespace filter::function
