/*
 * Builds the partner licence churn report in temporary SQL tables, then returns its rows. Queries
 * supplies the single InfluxDB query, and Run checks for three arguments, builds kTarget through
 * ComputePartner, and writes the rows of the members named in the first argument, ordered by name.
 * ComputePartner seeds kTarget with zeroed counts for billed, activated customers and fills site
 * and server counts. It then loads the first-day servers from InfluxDB into kFirstServers and
 * copies the current ones into kNowServers. Lost and gained counts come from the difference
 * between the two. Every step runs under the caller's guard g, and the first error stops the
 * chain.
 */
#include "filter/function/partnerlicensechurn.h"

#include "filter/dal/query.h"
#include "filter/dal/response.h"
#include "filter/function/fill.h"
#include "filter/influx/influx.h"
#include "platform/sql/sql.h"
#include "platform/text/print.h"
#include "vkcore/log.h"

namespace filter::function {

using platform::Error;
using platform::text::Sprintf;

namespace {

// The report's working names, kept from dashboard SQL.
const std::string kTarget = platform::sql::Reserve("TempPartnerLicenseChurn");
// The aggregate tables are named with MemberID, the key that the Fill update statements look rows
// up by.
const std::string kSiteCounts = ReserveIndexed("TempSiteCount", "MemberID");
const std::string kServerCounts = ReserveIndexed("TempServerCount", "MemberID");
const std::string kFirstServers = platform::sql::Reserve("TempFirstServers");
const std::string kNowServers = platform::sql::Reserve("TempNowServers");
const std::string kLost = ReserveIndexed("TempLostServerCount", "MemberID");
const std::string kGained = ReserveIndexed("TempGainServerCount", "MemberID");

// The servers of `from` whose ServerID is not in `in`, counted per member as `count`.
std::string countPerMember(std::string_view count, std::string_view from, std::string_view in) {
  // Example: if first-day servers are 1 and 2 under member 7, and current servers are 2 under
  // member 9 and 3 under 7, then 7 loses 1 and gains 1 (servers 1 and 3). Server 2 is counted for
  // neither member.
  std::string servers = Sprintf(
      "select t1.MemberID, t1.ServerID from %v t1 where t1.ServerID not in (select ServerID from %v)", from, in);
  // Members with nothing missing get no row here; the update's ifnull then leaves their count at
  // 0.
  return Sprintf("select  MemberID , count(ServerID) as %v from  (%v) group by MemberID", count, servers);
}

}  // namespace

std::unique_ptr<Action> PartnerLicenseChurn::New() const { return std::make_unique<PartnerLicenseChurn>(); }

std::vector<std::string> PartnerLicenseChurn::Queries(const FuncStruct& f) const {
  // With the wrong argument count no query is made, and Run reports the error.
  if (f.Args.size() != 3) return {};
  auto [start, end] = influx::FirstDayOfMonthRange();
  // Licence types and locations are matched with InfluxQL's =~ against the lists Inlist builds,
  // within the range FirstDayOfMonthRange returns.
  return {Sprintf(
      "select MemberID, ServerID, iLicenseType from serverAttributes WHERE  LicenseType =~ %v and Location =~ %v "
      "and time >= %v  and time < %v fill(null);",
      influx::Inlist(f.Args[1]), influx::Inlist(f.Args[2]), start, end)};
}

Error PartnerLicenseChurn::Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers answers,
                               platform::http::ResponseWriter& w) {
  // Checked before answers.Take(0), since a call with the wrong count had no query and so has no
  // answer to take.
  if (f.Args.size() != 3) {
    return Error(Sprintf("PartnerLicenseChurn expects %v arguments got %v", 3, f.Args.size()));
  }
  if (Error err = ComputePartner(g, f, answers.Take(0))) return err;
  std::string query =
      Sprintf("Select * from %v where MemberID in (%v) order by MemberName", kTarget, dal::Inlist(f.Args[0]));
  vkcore::LogInfo(query);
  auto rows = g.db().Query(query);
  if (!rows.ok()) return rows.error();
  return dal::WriteRows2(g, rows.value(), store.NumberColumns(), w);
}

Error PartnerLicenseChurn::ComputePartner(dblock::Guard& g, FuncStruct& f, influx::Fetched firstServers) {
  const std::string& types = f.Args[1];
  const std::string& locations = f.Args[2];
  if (Error err = Claim(g, f, kTarget)) return err;
  if (Error err = Exec(g,
                       Sprintf("CREATE TEMPORARY TABLE IF NOT EXISTS %v (MemberID Integer NULL PRIMARY KEY, "
                               "MemberName TEXT, LossCount Integer, GainCount Integer, ServerCount Integer, "
                               "SiteCount Integer,BackupSuccess float, TVSuccess float);",
                               kTarget),
                       StatementThenError)) {
    return err;
  }
  // Every count starts at 0, so members that no later fill matches still show zero rather than
  // NULL.
  if (Error err = Exec(g,
                       Sprintf("Insert into %v (MemberID, MemberName, "
                               "ServerCount,SiteCount,LossCount,GainCount,BackupSuccess,TVSuccess) %v",
                               kTarget,
                               "Select distinct MemberID, MemberName, 0,0,0,0,0,0 from customers where IsBilled = "
                               "'TRUE' and Activated = 'TRUE'"),
                       StatementThenError)) {
    return err;
  }
  // The counts run after the seed rows exist, because each fill only updates rows already in
  // kTarget.
  if (Error err = AquireSiteCounts(g, f, kTarget, types)) return err;
  if (Error err = AquireServerCounts(g, f, kTarget, types, locations)) return err;

  // The servers InfluxDB recorded on the first day of the month.
  if (Error err = Claim(g, f, kFirstServers)) return err;
  dal::Table first = StagingTable(kFirstServers, "MemberID Integer, ServerID Integer", {"MemberID", "ServerID"});
  vkcore::PrintStdout(firstServers.query + "\n");
  // The Influx answer is moved into the staging table and cannot be used again after this call.
  if (Error err = influx::Into(g, first, std::move(firstServers.answer))) return err;

  if (Error err = Claim(g, f, kNowServers)) return err;
  // A snapshot of the current servers, matched with SQL in-lists rather than the InfluxQL patterns
  // used for the first-day query.
  if (Error err = Exec(g,
                       Sprintf("CREATE TEMPORARY TABLE %v as %v", kNowServers,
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
           .aggregates = {{kLost, countPerMember("LossCount", kFirstServers, kNowServers)}},
           .update = "UPDATE %v set LossCount = ifnull((Select LossCount from %v where MemberID = "
                     "%v.MemberID),0)"},
          StatementThenError)) {
    return err;
  }
  // Gained uses the same count with the tables swapped: servers present now whose ServerID was
  // absent on the first day.
  return Fill(
      g, f,
      {.target = kTarget,
       .key = "MemberID",
       .aggregates = {{kGained, countPerMember("GainCount", kNowServers, kFirstServers)}},
       .update = "UPDATE %v set GainCount = ifnull((Select GainCount from %v where MemberID = "
                 "%v.MemberID),0)"},
      StatementThenError);
}

Error PartnerLicenseChurn::AquireSiteCounts(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                            std::string_view types) {
  // SiteCount counts every customers row of the given licence types per MemberID. Members with
  // none keep 0 through ifnull.
  return Fill(g, f,
              {.target = table,
               .key = "MemberID",
               .aggregates = {{kSiteCounts,
                               Sprintf("select MemberID, MemberName, count(MemberID) as SiteCount from customers "
                                       "where LicenseType in (%v) group by MemberID order by MemberName",
                                       dal::Inlist(types))}},
               .update = "UPDATE %v set SiteCount = ifnull((Select SiteCount from %v where MemberID = "
                         "%v.MemberID),0)"},
              StatementThenError);
}

Error PartnerLicenseChurn::AquireServerCounts(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                              std::string_view types, std::string_view locations) {
  // ServerCount counts current ServerAttributes2 rows per member, restricted by both licence types
  // and locations.
  return Fill(g, f,
              {.target = table,
               .key = "MemberID",
               .aggregates = {{kServerCounts,
                               Sprintf("Select MemberID,count(ServerID) as ServerCount from ServerAttributes2 where "
                                       "LicenseType in (%v) and Location in (%v) group by MemberID",
                                       dal::Inlist(types), dal::Inlist(locations))}},
               .update = "UPDATE %v set ServerCount = ifnull((Select ServerCount from %v where MemberID = "
                         "%v.MemberID),0)"},
              StatementThenError);
}

}  // namespace filter::function
