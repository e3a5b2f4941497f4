#include "filter/function/partneroverview.h"

#include "filter/dal/query.h"
#include "filter/dal/response.h"
#include "filter/function/fill.h"
#include "filter/influx/influx.h"
#include "platform/text/print.h"

namespace filter::function {

using platform::Error;
using platform::text::Sprintf;

namespace {

constexpr std::string_view kTarget = "TempPartnerOverview2";

// The highest or lowest recorded server count of each member over the last `days` days. The
// InfluxDB server's verdict is not the report's: a failed copy leaves the table missing or part
// filled, and the update that reads it says so.
void stageCount(dblock::Guard& g, FuncStruct& f, std::string_view name, Fetched counts) {
  dal::Table t = StagingTable(f.AddTempTable(std::string(name)), "MemberID Integer,ServerCount Integer",
                              {"MemberID", "ServerCount"}, "INSERT OR REPLACE");
  (void)influx::Into(g, t, std::move(counts.answer));
}

}  // namespace

std::unique_ptr<Action> PartnerOverview::New() const { return std::make_unique<PartnerOverview>(); }

void PartnerOverview::Fetch(const FuncStruct& f) {
  if (f.Args.size() != 2) return;
  const std::string& days = f.Args[1];
  // The highest and the lowest server count of each member over the window.
  auto counts = [&](std::string_view aggregate) {
    return Sprintf("select %v(ServerCount) as ServerCount from forever.partnerOverviewCounts where time > now() -  "
                   "%vd group by MemberID",
                   aggregate, days);
  };
  std::vector<Fetched> all = FetchAllPoints({counts("max"), counts("min"), SiteTVQuery(), SiteBackupQuery()});
  maxCounts_ = std::move(all[0]);
  minCounts_ = std::move(all[1]);
  tv_ = std::move(all[2]);
  backup_ = std::move(all[3]);
}

Error PartnerOverview::Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, platform::http::ResponseWriter& w) {
  if (f.Args.size() != 2) return Error(Sprintf("PartnerOverview expects %v arguments got %v", 2, f.Args.size()));
  if (!tv_) Fetch(f);
  const std::string& members = f.Args[0];

  std::string create = Sprintf(
      "CREATE TEMPORARY TABLE IF NOT EXISTS %v (MemberID Integer NULL PRIMARY KEY, MemberName TEXT, MaxCount "
      "Integer, MinCount Integer, ServerCount Integer, SiteCount Integer, BackupSuccess float, TVSuccess float);",
      f.AddTempTable(std::string(kTarget)));
  if (Error err = DropLeftover(g, kTarget)) return err;
  if (Error err = CreateTarget(g, create)) return err;
  if (Error err = Exec(g,
                       Sprintf("Insert into %v (MemberID, MemberName, MaxCount, MinCount, "
                               "ServerCount,SiteCount,BackupSuccess,TvSuccess) %v",
                               kTarget,
                               "Select distinct MemberID, MemberName, 0,0,0,0,0,0 from customers where IsBilled = "
                               "'TRUE' and Activated = 'TRUE'"),
                       ErrorThenStatement)) {
    return err;
  }

  stageCount(g, f, "TempPartnerServerMaxCount", std::move(*maxCounts_));
  stageCount(g, f, "TempPartnerServerMinCount", std::move(*minCounts_));

  if (Error err = Fill(g, f,
                       {.target = kTarget,
                        .key = "MemberID",
                        .aggregates = {{"TempSiteCount1",
                                        "select MemberID, count(MemberID) as SiteCount from customers t1 group by "
                                        "MemberID"}},
                        .update = "UPDATE %v set SiteCount = ifnull((Select SiteCount from %v where MemberID = "
                                  "%v.MemberID),0)"},
                       ErrorThenStatement)) {
    return err;
  }
  if (Error err = AquireServerCountForPartner(g, f, kTarget)) return err;
  if (Error err = AquireTVForPartner(g, f, kTarget, std::move(*tv_))) return err;
  if (Error err = AquireBackForPartner(g, f, kTarget, std::move(*backup_))) return err;

  for (auto [column, counts] :
       {std::pair{"MaxCount", "TempPartnerServerMaxCount"}, std::pair{"MinCount", "TempPartnerServerMinCount"}}) {
    if (Error err = Exec(g,
                         Sprintf("UPDATE %v set %v = ifnull((Select ServerCount from %v where MemberID = "
                                 "%v.MemberID),0)",
                                 kTarget, column, counts, kTarget),
                         ErrorThenStatement)) {
      return err;
    }
  }

  auto rows = g.db().Query(Sprintf(
      "Select MemberID,MemberName,(ServerCount - MaxCount) as LossCount, (ServerCount - MinCount) as "
      "GainCount,ServerCount,SiteCount,BackupSuccess,TVSuccess from TempPartnerOverview2 where MemberID in (%v) "
      "order by MemberName",
      dal::Inlist(members)));
  if (!rows.ok()) return rows.error();
  return dal::WriteRows2(g, rows.value(), store.NumberColumns(), w);
}

Error AquireServerCountForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table) {
  return Fill(g, f,
              {.target = table,
               .key = "MemberID",
               .aggregates = {{"TempServerCount1",
                               "select SiteID, count(SiteID) as ServerCount  from SiteServerAttributes group by "
                               "SiteID"},
                              {"TempPartnerServerCount1",
                               Sprintf("select t1.MemberID as MemberID, sum(ServerCount) as ServerCount from "
                                       "Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) group by t1.MemberID",
                                       "TempServerCount1")}},
               .update = "UPDATE %v set ServerCount = ifnull((Select ServerCount from %v where MemberID = "
                         "%v.MemberID),0)"},
              ErrorThenStatement);
}

namespace {}  // namespace

Error AquireTVForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table, Fetched points) {
  return Fill(
      g, f,
      {.target = table,
       .key = "MemberID",
       .staging = SiteTVPoints(std::move(points)),
       .aggregates = {{"TempPartnerTVCount1",
                       Sprintf("select t1.MemberID as MemberID, ifnull(sum(t2.tvFinished*1.0)/sum(t2.tvTotal*1.0),0.0) "
                               "* 100.0 as TVSuccess from Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) "
                               "group by t1.MemberID",
                               "SiteTVSuccess")}},
       .update = "UPDATE %v set TVSuccess = ifnull((Select TVSuccess from %v where MemberID = "
                 "%v.MemberID),0)"},
      ErrorThenStatement);
}

Error AquireBackForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table, Fetched points) {
  return Fill(
      g, f,
      {.target = table,
       .key = "MemberID",
       .staging = SiteBackupPoints(std::move(points)),
       .aggregates = {{"TempPartnerBackupCount1",
                       Sprintf("select t1.MemberID as MemberID, "
                               "ifnull(sum(t2.backupFinished*1.0)/sum(t2.backupTotal*1.0),0.0) * 100.0 as "
                               "BackupSuccess from Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) group by "
                               "t1.MemberID",
                               "SiteBackupSuccess")}},
       .update = "UPDATE %v set BackupSuccess = ifnull((Select BackupSuccess from %v where MemberID = "
                 "%v.MemberID),0)"},
      ErrorThenStatement);
}

}  // namespace filter::function
