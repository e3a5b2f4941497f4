#include "filter/function/partnerlicensechurn.h"

#include "filter/dal/query.h"
#include "filter/dal/response.h"
#include "filter/function/fill.h"
#include "filter/influx/influx.h"
#include "platform/text/print.h"
#include "vkcore/log.h"

namespace filter::function {

using platform::Error;
using platform::text::Sprintf;

namespace {

constexpr std::string_view kTarget = "TempPartnerLicenseChurn";

// The servers of `from` whose ServerID is not in `in`, counted per member as `count`.
std::string countPerMember(std::string_view count, std::string_view from, std::string_view in) {
  std::string servers = Sprintf(
      "select t1.MemberID, t1.ServerID from %v t1 where t1.ServerID not in (select ServerID from %v)", from, in);
  return Sprintf("select  MemberID , count(ServerID) as %v from  (%v) group by MemberID", count, servers);
}

}  // namespace

std::unique_ptr<Action> PartnerLicenseChurn::New() const { return std::make_unique<PartnerLicenseChurn>(); }

void PartnerLicenseChurn::Fetch(const FuncStruct& f) {
  if (f.Args.size() != 3) return;
  auto [start, end] = influx::FirstDayOfMonthRange();
  firstServers_ = FetchPoints(Sprintf(
      "select MemberID, ServerID, iLicenseType from serverAttributes WHERE  LicenseType =~ %v and Location =~ %v "
      "and time >= %v  and time < %v fill(null);",
      influx::Inlist(f.Args[1]), influx::Inlist(f.Args[2]), start, end));
}

Error PartnerLicenseChurn::Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, platform::http::ResponseWriter& w) {
  if (f.Args.size() != 3) {
    return Error(Sprintf("PartnerLicenseChurn expects %v arguments got %v", 3, f.Args.size()));
  }
  if (Error err = ComputePartner(g, f)) return err;
  std::string query = Sprintf("Select * from TempPartnerLicenseChurn where MemberID in (%v) order by MemberName",
                              dal::Inlist(f.Args[0]));
  vkcore::LogInfo(query);
  auto rows = g.db().Query(query);
  if (!rows.ok()) return rows.error();
  return dal::WriteRows2(g, rows.value(), store.NumberColumns(), w);
}

Error PartnerLicenseChurn::ComputePartner(dblock::Guard& g, FuncStruct& f) {
  if (!firstServers_) Fetch(f);  // run other than through Call
  const std::string& types = f.Args[1];
  const std::string& locations = f.Args[2];
  if (Error err = DropLeftover(g, kTarget)) return err;
  if (Error err = Exec(g,
                       Sprintf("CREATE TEMPORARY TABLE IF NOT EXISTS %v (MemberID Integer NULL PRIMARY KEY, "
                               "MemberName TEXT, LossCount Integer, GainCount Integer, ServerCount Integer, "
                               "SiteCount Integer,BackupSuccess float, TVSuccess float);",
                               f.AddTempTable(std::string(kTarget))),
                       StatementThenError)) {
    return err;
  }
  if (Error err = Exec(g,
                       Sprintf("Insert into %v (MemberID, MemberName, "
                               "ServerCount,SiteCount,LossCount,GainCount,BackupSuccess,TVSuccess) %v",
                               kTarget,
                               "Select distinct MemberID, MemberName, 0,0,0,0,0,0 from customers where IsBilled = "
                               "'TRUE' and Activated = 'TRUE'"),
                       StatementThenError)) {
    return err;
  }
  if (Error err = AquireSiteCounts(g, f, kTarget, types)) return err;
  if (Error err = AquireServerCounts(g, f, kTarget, types, locations)) return err;

  // The servers InfluxDB recorded on the first day of the month.
  dal::Table first =
      StagingTable(f.AddTempTable("TempFirstServers"), "MemberID Integer, ServerID Integer", {"MemberID", "ServerID"});
  vkcore::PrintStdout(firstServers_->query + "\n");
  if (Error err = influx::Into(g, first, std::move(firstServers_->answer))) return err;

  if (Error err = Exec(g,
                       Sprintf("CREATE TEMPORARY TABLE %v as %v", f.AddTempTable("TempNowServers"),
                               Sprintf("Select MemberID, ServerID from ServerAttributes2 where LicenseType in (%v) "
                                       "and Location in (%v);",
                                       dal::Inlist(types), dal::Inlist(locations))),
                       StatementThenError)) {
    return err;
  }
  // Servers are compared by ServerID alone: one that moved between members is neither lost nor gained.
  if (Error err = Fill(
          g, f,
          {.target = kTarget,
           .key = "MemberID",
           .aggregates = {{"TempLostServerCount", countPerMember("LossCount", "TempFirstServers", "TempNowServers")}},
           .update = "UPDATE %v set LossCount = ifnull((Select LossCount from %v where MemberID = "
                     "%v.MemberID),0)"},
          StatementThenError)) {
    return err;
  }
  return Fill(
      g, f,
      {.target = kTarget,
       .key = "MemberID",
       .aggregates = {{"TempGainServerCount", countPerMember("GainCount", "TempNowServers", "TempFirstServers")}},
       .update = "UPDATE %v set GainCount = ifnull((Select GainCount from %v where MemberID = "
                 "%v.MemberID),0)"},
      StatementThenError);
}

Error PartnerLicenseChurn::AquireSiteCounts(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                            std::string_view types) {
  return Fill(g, f,
              {.target = table,
               .key = "MemberID",
               .aggregates = {{"TempSiteCount",
                               Sprintf("select MemberID, MemberName, count(MemberID) as SiteCount from customers "
                                       "where LicenseType in (%v) group by MemberID order by MemberName",
                                       dal::Inlist(types))}},
               .update = "UPDATE %v set SiteCount = ifnull((Select SiteCount from %v where MemberID = "
                         "%v.MemberID),0)"},
              StatementThenError);
}

Error PartnerLicenseChurn::AquireServerCounts(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                              std::string_view types, std::string_view locations) {
  return Fill(g, f,
              {.target = table,
               .key = "MemberID",
               .aggregates = {{"TempServerCount",
                               Sprintf("Select MemberID,count(ServerID) as ServerCount from ServerAttributes2 where "
                                       "LicenseType in (%v) and Location in (%v) group by MemberID",
                                       dal::Inlist(types), dal::Inlist(locations))}},
               .update = "UPDATE %v set ServerCount = ifnull((Select ServerCount from %v where MemberID = "
                         "%v.MemberID),0)"},
              StatementThenError);
}

}  // namespace filter::function
