/*
 * Builds report columns in SQLite. Fill optionally stages InfluxDB points in a claimed table,
 * creates each aggregate from its select, indexes the last aggregate on the key and runs the
 * update into the target. Claim registers a name with the call, so that the call drops it
 * afterwards, and then clears leftovers through DropLeftover, which looks the name up in the temp
 * and main schemas. The two wording functions are passed in as StatementError to shape the message
 * of a failed statement. The site queries and staging records pair an InfluxQL query with the
 * table its points are copied into.
 */
#include "filter/function/fill.h"

#include "filter/influx/influx.h"
#include "platform/sql/sql.h"
#include "platform/text/print.h"

namespace filter::function {

using platform::Error;
using platform::text::Sprintf;

platform::Error ErrorThenStatement(std::string_view statement, const platform::Error& err) {
  return platform::Error(Sprintf("Error:%v -  %v", err, statement));
}

platform::Error StatementThenError(std::string_view statement, const platform::Error& err) {
  return platform::Error(Sprintf("query:%v\n%v\n", statement, err));
}

// Only a database failure is reworded; success returns an empty Error.
platform::Error Exec(dblock::Guard& g, std::string_view statement, StatementError wording) {
  if (platform::Error err = g.db().Exec(statement)) return wording(statement, err);
  return {};
}

dal::Table StagingTable(std::string name, std::string definitions, std::vector<std::string> columns,
                        std::string insert) {
  dal::Table t;
  t.Name = std::move(name);
  t.ColumnDefinitions = std::move(definitions);
  t.InsertCommand = std::move(insert);
  t.Columns = std::move(columns);
  return t;
}

namespace {

std::string indexName(std::string_view aggregate, std::string_view key) { return Sprintf("%v_%v", aggregate, key); }

}  // namespace

// The index name is reserved first, then the aggregate; the returned string is what Reserve yields
// for the aggregate, so a constant built from it holds that form.
std::string ReserveIndexed(std::string_view aggregate, std::string_view key) {
  platform::sql::Reserve(indexName(aggregate, key));
  return platform::sql::Reserve(aggregate);
}

platform::Error Fill(dblock::Guard& g, FuncStruct& f, ColumnFill fill, StatementError wording) {
  if (fill.staging) {
    if (Error err = Claim(g, f, fill.staging->table.Name)) return err;
    if (platform::Error err = influx::Into(g, fill.staging->table, std::move(fill.staging->points.answer))) {
      return err;
    }
  }
  // last holds the final aggregate's name: with a pre-aggregate followed by an aggregate, the
  // index and the update use the second.
  std::string_view last;
  for (const Aggregate& a : fill.aggregates) {
    if (Error err = Claim(g, f, a.name)) return err;
    if (platform::Error err = Exec(g, Sprintf(a.create, a.name, a.select), wording)) return err;
    last = a.name;
  }
  // For aggregate "A" and key "SiteID" the index is "A_SiteID"; only leftovers under that name are
  // dropped here.
  std::string index = indexName(last, fill.key);
  if (Error err = DropLeftover(g, index)) return err;
  if (Error err = Exec(g, Sprintf("CREATE INDEX %v ON %v (%v)", index, last, fill.key), wording)) return err;
  return Exec(g, Sprintf(fill.update, fill.target, last, fill.target), wording);
}

Error DropLeftover(dblock::Guard& g, std::string_view name) {
  // The names are the reports' own constants: no quoting needed beyond SQLite's identifier rules.
  for (std::string_view schema : {"temp", "main"}) {
    std::vector<std::string> types;
    {
      // Read to the end and closed before the drops: a pending read of the schema blocks them.
      auto rows = g.db().Query(Sprintf(
          "SELECT type FROM %v.sqlite_master WHERE type IN ('table', 'view', 'index') AND name = '%v' COLLATE NOCASE",
          schema, name));
      if (!rows.ok()) return rows.error();
      std::vector<std::string> v;
      while (rows.value().Next()) {
        if (Error err = rows.value().Scan(v)) return err;
        // Each row holds one column, the object's type, which becomes the DROP keyword: table,
        // view or index.
        types.push_back(v[0]);
      }
      if (Error err = rows.value().Err()) return err;
    }
    for (const std::string& type : types) {
      // The qualified drop touches only this schema; an index already removed along with its table
      // is skipped by IF EXISTS.
      if (Error err = g.db().Exec(Sprintf("DROP %v IF EXISTS %v.%v", type, schema, name))) return err;
    }
  }
  return {};
}

Error Claim(dblock::Guard& g, FuncStruct& f, std::string_view name) {
  // Registered before the drop, so the call's cleanup covers the name even if the drop or the
  // later creation fails.
  f.AddTempTable(std::string(name));
  return DropLeftover(g, name);
}

Error CreateTarget(dblock::Guard& g, std::string_view statement) {
  if (Error err = g.db().Exec(statement))
    return Error(Sprintf("Error:%v Could not create temp table - %v", err, statement));
  return {};
}

namespace {

// The InfluxQL `format` with the whole UTC day before yesterday written in as start and end
// (nanoseconds since the epoch).
std::string DayBeforeYesterday(std::string_view format) {
  auto [start, end] = influx::DayRange(1);
  return Sprintf(format, start, end);
}

}  // namespace

std::string SiteTVQuery() {
  return DayBeforeYesterday(
      "SELECT finished as tvFinished, total as tvTotal, id as SiteID FROM revuziduz.yearly.siteRates WHERE "
      "taskType='VmVerificationTask'  and time >= %v  and time < %v fill(null);");
}

std::string SiteBackupQuery() {
  return DayBeforeYesterday(
      "SELECT finished as backupFinished,total as backupTotal, id as SiteID FROM revuziduz.yearly.siteRates WHERE "
      "taskType='DataProtectionPolicyTask'  and time >= %v  and time < %v fill(null);");
}

const std::string kSiteTVSuccess = platform::sql::Reserve("SiteTVSuccess");
const std::string kSiteBackupSuccess = platform::sql::Reserve("SiteBackupSuccess");

// The columns name the answer's fields to copy, in the order of the definitions; the insert
// command stays the default "INSERT".
Staging SiteTVPoints(influx::Fetched points) {
  return {
      StagingTable(kSiteTVSuccess, "SiteID TEXT, tvFinished Real, tvTotal Real", {"SiteID", "tvFinished", "tvTotal"}),
      std::move(points)};
}

Staging SiteBackupPoints(influx::Fetched points) {
  return {StagingTable(kSiteBackupSuccess, "SiteID TEXT, backupFinished Real, backupTotal Real",
                       {"SiteID", "backupFinished", "backupTotal"}),
          std::move(points)};
}

}  // namespace filter::function
