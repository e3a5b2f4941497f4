/*
 * Builds the partner overview in a per-call SQLite table keyed by MemberID and answers it as rows.
 * Queries lists four InfluxDB queries in a fixed order, and Run takes their answers by the same
 * indices: 0 and 1 are the highest and lowest server counts, 2 and 3 the task rates. Run seeds one
 * zero row per billed and activated member and stages the two counts through stageCount. It then
 * fills site count, server count and both success percentages through Fill, copies the staged
 * counts in, and only then restricts the answer to the requested members.
 */
#include "filter/function/partneroverview.h"

#include "filter/dal/query.h"
#include "filter/dal/response.h"
#include "filter/function/fill.h"
#include "filter/influx/influx.h"
#include "platform/sql/sql.h"
#include "platform/text/print.h"

namespace filter::function {

using platform::Error;
using platform::text::Sprintf;

namespace {

// The report's working names, kept from dashboard SQL.
const std::string kTarget = platform::sql::Reserve("TempPartnerOverview2");
const std::string kMaxCounts = platform::sql::Reserve("TempPartnerServerMaxCount");
const std::string kMinCounts = platform::sql::Reserve("TempPartnerServerMinCount");
const std::string kSiteCounts = ReserveIndexed("TempSiteCount1", "MemberID");
const std::string kSiteServers = platform::sql::Reserve("TempServerCount1");
const std::string kServerCounts = ReserveIndexed("TempPartnerServerCount1", "MemberID");
const std::string kTVCounts = ReserveIndexed("TempPartnerTVCount1", "MemberID");
const std::string kBackupCounts = ReserveIndexed("TempPartnerBackupCount1", "MemberID");

// The highest or lowest recorded server count of each member over the last `days` days. A copy
// that fails (a series without a member, a query InfluxDB refused or that timed out) fails the
// report with its own error: without it, the counts would read 0 and the answer would look right.
Error stageCount(dblock::Guard& g, FuncStruct& f, const std::string& name, influx::Fetched counts) {
  // Claim comes first; if it fails, no staging table is built and nothing is copied.
  if (Error err = Claim(g, f, name)) return err;
  // Rows enter with INSERT OR REPLACE, so a row that collides with an earlier one on a unique key
  // replaces it instead of failing the copy.
  dal::Table t =
      StagingTable(name, "MemberID Integer,ServerCount Integer", {"MemberID", "ServerCount"}, "INSERT OR REPLACE");
  return influx::Into(g, t, std::move(counts.answer));
}

}  // namespace

std::unique_ptr<Action> PartnerOverview::New() const { return std::make_unique<PartnerOverview>(); }

std::vector<std::string> PartnerOverview::Queries(const FuncStruct& f) const {
  // Any other argument count asks InfluxDB nothing; Run then returns the count as its error.
  if (f.Args.size() != 2) return {};
  // The day count goes into the InfluxQL text as written, so 3.5 gives "now() - 3.5d", which
  // InfluxDB refuses with a parse error that ends the report.
  const std::string& days = f.Args[1];
  // The highest and the lowest server count of each member over the window.
  auto counts = [&](std::string_view aggregate) {
    return Sprintf("select %v(ServerCount) as ServerCount from forever.partnerOverviewCounts where time > now() -  "
                   "%vd group by MemberID",
                   aggregate, days);
  };
  // This order is what Run relies on: Take(0) is max, Take(1) min, Take(2) the VM verification
  // rates and Take(3) the backup rates.
  return {counts("max"), counts("min"), SiteTVQuery(), SiteBackupQuery()};
}

Error PartnerOverview::Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers answers,
                           platform::http::ResponseWriter& w) {
  if (f.Args.size() != 2) return Error(Sprintf("PartnerOverview expects %v arguments got %v", 2, f.Args.size()));
  // The member list is used only by the final select, so every billed and activated member is
  // computed first.
  const std::string& members = f.Args[0];

  std::string create = Sprintf(
      "CREATE TEMPORARY TABLE IF NOT EXISTS %v (MemberID Integer NULL PRIMARY KEY, MemberName TEXT, MaxCount "
      "Integer, MinCount Integer, ServerCount Integer, SiteCount Integer, BackupSuccess float, TVSuccess float);",
      kTarget);
  if (Error err = Claim(g, f, kTarget)) return err;
  if (Error err = CreateTarget(g, create)) return err;
  // The comparisons are exact text, so a row with 'true' is not billed. MemberID is the primary
  // key, so one member listed under two names fails here with a UNIQUE constraint error.
  if (Error err = Exec(g,
                       Sprintf("Insert into %v (MemberID, MemberName, MaxCount, MinCount, "
                               "ServerCount,SiteCount,BackupSuccess,TvSuccess) %v",
                               kTarget,
                               "Select distinct MemberID, MemberName, 0,0,0,0,0,0 from customers where IsBilled = "
                               "'TRUE' and Activated = 'TRUE'"),
                       ErrorThenStatement)) {
    return err;
  }

  // The counts are staged here but reach MaxCount and MinCount only in the loop below.
  if (Error err = stageCount(g, f, kMaxCounts, answers.Take(0))) return err;
  if (Error err = stageCount(g, f, kMinCounts, answers.Take(1))) return err;

  // The aggregate has no filter, so SiteCount counts every customers row of the member, billed or
  // not: Beta has S3 billed and S4 not, which gives 2. A member without a row keeps 0 through
  // ifnull.
  if (Error err = Fill(g, f,
                       {.target = kTarget,
                        .key = "MemberID",
                        .aggregates = {{kSiteCounts,
                                        "select MemberID, count(MemberID) as SiteCount from customers t1 group by "
                                        "MemberID"}},
                        .update = "UPDATE %v set SiteCount = ifnull((Select SiteCount from %v where MemberID = "
                                  "%v.MemberID),0)"},
                       ErrorThenStatement)) {
    return err;
  }
  // The three fills write separate columns, and each gives 0 to a member with no aggregate row.
  if (Error err = AquireServerCountForPartner(g, f, kTarget)) return err;
  if (Error err = AquireTVForPartner(g, f, kTarget, answers.Take(2))) return err;
  if (Error err = AquireBackForPartner(g, f, kTarget, answers.Take(3))) return err;

  // Each column takes its member's staged count, or 0 if there is none: Acme, with counts 6, 2 and
  // 4 in the window, gets MaxCount 6 and MinCount 2.
  for (auto [column, counts] : {std::pair{"MaxCount", &kMaxCounts}, std::pair{"MinCount", &kMinCounts}}) {
    if (Error err = Exec(g,
                         Sprintf("UPDATE %v set %v = ifnull((Select ServerCount from %v where MemberID = "
                                 "%v.MemberID),0)",
                                 kTarget, column, *counts, kTarget),
                         ErrorThenStatement)) {
      return err;
    }
  }

  // Loss and gain are computed at read time: Acme has ServerCount 4, so LossCount is 4 - 6 = -2
  // and GainCount is 4 - 2 = 2. Requested members that are not billed and activated have no row
  // and are absent from the answer.
  auto rows = g.db().Query(Sprintf(
      "Select MemberID,MemberName,(ServerCount - MaxCount) as LossCount, (ServerCount - MinCount) as "
      "GainCount,ServerCount,SiteCount,BackupSuccess,TVSuccess from %v where MemberID in (%v) "
      "order by MemberName",
      kTarget, dal::Inlist(members)));
  if (!rows.ok()) return rows.error();
  return dal::WriteRows2(g, rows.value(), store.NumberColumns(), w);
}

// The first aggregate counts server rows per SiteID. The second joins that table to Customers on
// LicenseKey and sums per member, so it must follow the first: Acme gets S1 3 + S2 1 = 4.
Error AquireServerCountForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table) {
  return Fill(g, f,
              {.target = table,
               .key = "MemberID",
               .aggregates = {{kSiteServers,
                               "select SiteID, count(SiteID) as ServerCount  from SiteServerAttributes group by "
                               "SiteID"},
                              {kServerCounts,
                               Sprintf("select t1.MemberID as MemberID, sum(ServerCount) as ServerCount from "
                                       "Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) group by t1.MemberID",
                                       kSiteServers)}},
               .update = "UPDATE %v set ServerCount = ifnull((Select ServerCount from %v where MemberID = "
                         "%v.MemberID),0)"},
              ErrorThenStatement);
}

// Finished and total are summed over all the member's sites before dividing. The *1.0 keeps SQLite
// from dividing integers, and the NULL from a total of 0 becomes 0 through ifnull. Acme:
// (8+2+0)/(10+10+0) * 100 = 50.
Error AquireTVForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table, influx::Fetched points) {
  return Fill(
      g, f,
      {.target = table,
       .key = "MemberID",
       .staging = SiteTVPoints(std::move(points)),
       .aggregates = {{kTVCounts,
                       Sprintf("select t1.MemberID as MemberID, ifnull(sum(t2.tvFinished*1.0)/sum(t2.tvTotal*1.0),0.0) "
                               "* 100.0 as TVSuccess from Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) "
                               "group by t1.MemberID",
                               kSiteTVSuccess)}},
       .update = "UPDATE %v set TVSuccess = ifnull((Select TVSuccess from %v where MemberID = "
                 "%v.MemberID),0)"},
      ErrorThenStatement);
}

// This is the same ratio over the backup fields: Beta gets (3+1)/(3+2) * 100 = 80, where an
// average of its per-site 100 and 50 would give 75.
Error AquireBackForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table, influx::Fetched points) {
  return Fill(
      g, f,
      {.target = table,
       .key = "MemberID",
       .staging = SiteBackupPoints(std::move(points)),
       .aggregates = {{kBackupCounts,
                       Sprintf("select t1.MemberID as MemberID, "
                               "ifnull(sum(t2.backupFinished*1.0)/sum(t2.backupTotal*1.0),0.0) * 100.0 as "
                               "BackupSuccess from Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) group by "
                               "t1.MemberID",
                               kSiteBackupSuccess)}},
       .update = "UPDATE %v set BackupSuccess = ifnull((Select BackupSuccess from %v where MemberID = "
                 "%v.MemberID),0)"},
      ErrorThenStatement);
}

}  // namespace filter::function
