#include "filter/function/fill.h"

#include <future>
#include <system_error>

#include "filter/influx/influx.h"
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

platform::Error Fill(dblock::Guard& g, FuncStruct& f, ColumnFill fill, StatementError wording) {
  if (fill.staging) {
    f.AddTempTable(fill.staging->table.Name);
    if (platform::Error err = influx::Into(g, fill.staging->table, std::move(fill.staging->points.answer))) {
      return err;
    }
  }
  std::string_view last;
  for (const Aggregate& a : fill.aggregates) {
    f.AddTempTable(a.name);
    if (platform::Error err = Exec(g, Sprintf(a.create, a.name, a.select), wording)) return err;
    last = a.name;
  }
  if (Error err = Exec(g, Sprintf("CREATE INDEX %v_%v ON %v (%v)", last, fill.key, last, fill.key), wording)) {
    return err;
  }
  return Exec(g, Sprintf(fill.update, fill.target, last, fill.target), wording);
}

Error DropLeftover(dblock::Guard& g, std::string_view name) {
  return g.db().Exec(Sprintf("DROP TABLE IF EXISTS temp.%v", name));
}

Error CreateTarget(dblock::Guard& g, std::string_view statement) {
  if (Error err = g.db().Exec(statement))
    return Error(Sprintf("Error:%v Could not create temp table - %v", err, statement));
  return {};
}

Fetched FetchPoints(std::string query) {
  auto answer = influx::Exchange(query);
  return {std::move(query), std::move(answer)};
}

std::vector<Fetched> FetchAllPoints(std::vector<std::string> queries) {
  std::vector<std::future<Fetched>> others;
  for (std::size_t i = 1; i < queries.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, FetchPoints, queries[i]));
    } catch (const std::system_error&) {
      // No thread to be had: this one is asked here, after the first.
      others.push_back(std::async(std::launch::deferred, FetchPoints, queries[i]));
    }
  }
  std::vector<Fetched> out;
  out.reserve(queries.size());
  if (!queries.empty()) out.push_back(FetchPoints(std::move(queries[0])));
  for (auto& f : others) out.push_back(f.get());
  return out;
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

Staging SiteTVPoints(Fetched points) {
  return {
      StagingTable("SiteTVSuccess", "SiteID TEXT, tvFinished Real, tvTotal Real", {"SiteID", "tvFinished", "tvTotal"}),
      std::move(points)};
}

Staging SiteBackupPoints(Fetched points) {
  return {StagingTable("SiteBackupSuccess", "SiteID TEXT, backupFinished Real, backupTotal Real",
                       {"SiteID", "backupFinished", "backupTotal"}),
          std::move(points)};
}

}  // namespace filter::function
