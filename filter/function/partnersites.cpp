/*
 * Builds a per-site table keyed by SiteID from every customers row, fills server counts and
 * success percentages, then answers one of three selects joined to AllHXDInfo. finalStatement maps
 * the query type to its select. Both Queries and Run consult it, so an unknown type asks InfluxDB
 * nothing and Run returns an error. Run takes the two answers of Queries by index: 0 for the VM
 * verification rates, 1 for the backup rates. The member list only filters the final select.
 */
#include "filter/function/partnersites.h"

#include "filter/dal/query.h"
#include "filter/dal/response.h"
#include "filter/function/fill.h"
#include "platform/sql/sql.h"
#include "platform/text/print.h"
#include "vkcore/log.h"

namespace filter::function {

using platform::Error;
using platform::text::Sprintf;

namespace {

// The report's working names, kept from dashboard SQL.
const std::string kTarget = platform::sql::Reserve("TempPartnerSitesOverview");
const std::string kServerCounts = ReserveIndexed("TempServerCount1", "SiteID");
const std::string kTVCounts = ReserveIndexed("TempPartnerTVCount1", "SiteID");
const std::string kBackupCounts = ReserveIndexed("TempPartnerBackupCount1", "SiteID");

// There are two %v slots, the target table and then the member list. The inner join drops sites
// without an AllHXDInfo row, and the sort is by MemberName only, so the statement leaves the order
// of one member's sites open.
constexpr std::string_view kAgentsAbove =
    "Select t1.MemberID, t1.MemberName, t1.SiteID, t1.SiteName, t1.LicenseType,t1.BackupSuccess, t1.TVSuccess, "
    "t2.ActiveAgentCount as ActiveAgentCount, t1.ServerCount ,t2.hxdVersion, t2.processorCount as CPUs, "
    "t2.totalphysicalMemory as RAM,  t2.usedDiskspace as UsedDiskSpace,  (t2.totalDiskspace - t2.usedDiskspace) as "
    "FreeDiskSpace from %v t1 join AllHXDInfo t2 on (t1.SiteID = t2.SiteID) where t1.MemberID in (%v) and "
    "t2.ActiveAgentCount > t1.ServerCount order by MemberName";

// The final statement of a query type, unformatted; empty for a type the report does not know.
std::string finalStatement(std::string_view queryType) {
  // Matching is on exact text, so "01" or an empty type is unsupported.
  if (queryType == "1") {
    return "Select t1.SiteID, t1.SiteName, t1.LicenseType,t1.BackupSuccess, t1.TVSuccess, t2.ActiveAgentCount as "
           "ActiveAgentCount, t1.ServerCount ,t2.hxdVersion, t2.processorCount as CPUs, t2.totalphysicalMemory as "
           "RAM,  t2.usedDiskspace as UsedDiskSpace, (t2.totalDiskspace - t2.usedDiskspace) as FreeDiskSpace from %v "
           "t1 join AllHXDInfo t2 on (t1.SiteID = t2.SiteID) where t1.MemberID in (%v) order by MemberName";
  }
  if (queryType == "2") return std::string(kAgentsAbove);
  if (queryType == "3") {
    std::string s(kAgentsAbove);
    constexpr std::string_view above = "t2.ActiveAgentCount > t1.ServerCount";
    // Type 3 is type 2 with the comparison flipped; the searched text is part of kAgentsAbove, so
    // find always locates it.
    return s.replace(s.find(above), above.size(), "t2.ActiveAgentCount < t1.ServerCount");
  }
  return {};
}

}  // namespace

std::unique_ptr<Action> PartnerSites::New() const { return std::make_unique<PartnerSites>(); }

std::vector<std::string> PartnerSites::Queries(const FuncStruct& f) const {
  // An unsupported type or a wrong argument count yields no queries, so InfluxDB is not asked; Run
  // then returns the error.
  if (f.Args.size() != 2 || finalStatement(f.Args[0]).empty()) return {};
  return {SiteTVQuery(), SiteBackupQuery()};
}

Error PartnerSites::Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers answers,
                        platform::http::ResponseWriter& w) {
  if (f.Args.size() != 2) return Error(Sprintf("PartnerSites expects %v arguments got %v", 2, f.Args.size()));
  // Registering the name puts the target among the tables dropped when Run ends, whether by an
  // error or an exception.
  f.AddTempTable(kTarget);
  std::string statement = finalStatement(f.Args[0]);
  if (statement.empty()) {
    return Error(Sprintf("Unsupported querytype %v, expect 1=PartnerDetail, 2=ActiveCount higher", f.Args[0]));
  }
  // The member list becomes an SQL IN list; the text is ready before any table exists.
  std::string query = Sprintf(statement, kTarget, dal::Inlist(f.Args[1]));

  std::string create = Sprintf(
      "CREATE TEMPORARY TABLE IF NOT EXISTS %v (SiteID TEXT NOT NULL PRIMARY KEY, MemberID Integer, MemberName "
      "TEXT,  SiteName TEXT, LicenseType TEXT, BackupSuccess float, TVSuccess float,  ServerCount Integer);",
      kTarget);
  // Registered in step 2 already, before the query type was checked.
  if (Error err = DropLeftover(g, kTarget)) return err;
  if (Error err = CreateTarget(g, create)) return err;
  // Every customers row becomes a site, billed or not. SiteID is the primary key, so a LicenseKey
  // found on two rows fails here with a UNIQUE constraint error.
  if (Error err = Exec(g,
                       Sprintf("Insert into %v (MemberID, MemberName,SiteID, SiteName, LicenseType) %v", kTarget,
                               "select MemberID, MemberName, LicenseKey, SiteName, LicenseType from customers"),
                       ErrorThenStatement)) {
    return err;
  }
  // Each fill's UPDATE has no WHERE and so touches every row; a site without data gets 0, as S6
  // with no servers does.
  if (Error err = AquireServerCount(g, f, kTarget)) return err;
  if (Error err = AquireTV(g, f, kTarget, answers.Take(0))) return err;
  if (Error err = AquireBackup(g, f, kTarget, answers.Take(1))) return err;

  // The final statement is logged once per run, before it executes.
  vkcore::LogInfo(query);
  auto rows = g.db().Query(query);
  if (!rows.ok()) return rows.error();
  return dal::WriteRows2(g, rows.value(), store.NumberColumns(), w);
}

// Counts the SiteServerAttributes rows per SiteID, so S1 with three server rows gets ServerCount
// 3.
Error AquireServerCount(dblock::Guard& g, FuncStruct& f, std::string_view table) {
  // An ordinary table, not a temporary one; the call's clean-up drops it like the others.
  return Fill(g, f,
              {.target = table,
               .key = "SiteID",
               .aggregates = {{kServerCounts,
                               "select SiteID, count(SiteID) as ServerCount  from SiteServerAttributes group by SiteID",
                               "CREATE  TABLE %v as %v"}},
               .update = "UPDATE %v set ServerCount = ifnull((Select ServerCount from %v where SiteID = "
                         "%v.SiteID),0)"},
              ErrorThenStatement);
}

// The ratio is taken per site, grouped by t2.SiteID. The *1.0 forces real division, and the NULL
// of a 0/0 site becomes 0 through ifnull. S1: (8+2)/(10+10) * 100 = 50; S2, at 0/0, gets 0.
Error AquireTV(dblock::Guard& g, FuncStruct& f, std::string_view table, influx::Fetched points) {
  return Fill(
      g, f,
      {.target = table,
       .key = "SiteID",
       .staging = SiteTVPoints(std::move(points)),
       .aggregates = {{kTVCounts,
                       Sprintf(
                           "select t1.LicenseKey as SiteID, ifnull(sum(t2.tvFinished*1.0)/sum(t2.tvTotal*1.0),0.0) "
                           "* 100.0 as TVSuccess from Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID)  group "
                           "by t2.SiteID",
                           kSiteTVSuccess)}},
       .update = "UPDATE %v set TVSuccess = ifnull((Select TVSuccess from %v where SiteID = %v.SiteID),0)"},
      ErrorThenStatement);
}

// The same shape over the backup fields: S4 at 1/2 gets 50, and S1 at 1/4 gets 25.
Error AquireBackup(dblock::Guard& g, FuncStruct& f, std::string_view table, influx::Fetched points) {
  return Fill(
      g, f,
      {.target = table,
       .key = "SiteID",
       .staging = SiteBackupPoints(std::move(points)),
       .aggregates = {{kBackupCounts,
                       Sprintf(
                           "select t1.LicenseKey as SiteID, "
                           "ifnull(sum(t2.backupFinished*1.0)/sum(t2.backupTotal*1.0),0.0) * 100.0 as BackupSuccess "
                           "from Customers t1 join %v t2 on (t1.LicenseKey = t2.SiteID) group by t2.SiteID",
                           kSiteBackupSuccess)}},
       .update = "UPDATE %v set BackupSuccess = ifnull((Select BackupSuccess from %v where SiteID = "
                 "%v.SiteID),0)"},
      ErrorThenStatement);
}

}  // namespace filter::function
