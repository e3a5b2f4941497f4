// The three partner reports end to end: CSV tables loaded from files, points in a real influxd,
// dispatch through Call, whole answers compared with rows worked out by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "filter/dal/schema.h"
#include "filter/function/function.h"
#include "filter/influx/influx.h"
#include "platform/http/test_support.h"
#include "platform/sql/sql.h"
#include "platform/text/print.h"
#include "tests/support/influxd.h"
#include "tests/support/tempdir.h"
#include "vkcore/log_testing.h"

namespace filter::function {
namespace {

using platform::text::Sprintf;
using testsupport::InfluxdEnvironment;

// The data set. Members (billed and activated means both texts are exactly TRUE on at least one
// of the member's rows):
//   101 Acme   sites S1 (Server), S2 (VM)                 billed, activated
//   102 Beta   sites S3 (Server, TRUE/TRUE), S4 (FALSE)   billed, activated through S3
//   103 Gamma  site  S5 ("true": not billed)             absent from overview and churn
//   104 Delta  site  S6, no servers, no points           the 0 cases
//   105 Alpha  site  S7 (ServerPlus)                     sorts first by name
// Servers per site (SiteServerAttributes): S1 3, S2 1, S3 2, S4 1, S5 1, S6 0, S7 1.
constexpr std::string_view kCustomers =
    "MemberID,MemberName,SiteName,LicenseKey,LicenseType,IsBilled,Activated\n"
    "101,Acme,Acme HQ,S1,Server,TRUE,TRUE\n"
    "101,Acme,Acme Cloud,S2,VM,TRUE,TRUE\n"
    "102,Beta,Beta Main,S3,Server,TRUE,TRUE\n"
    "102,Beta,Beta Lab,S4,Server,FALSE,TRUE\n"
    "103,Gamma,Gamma One,S5,Server,true,TRUE\n"
    "104,Delta,Delta Solo,S6,Server,TRUE,TRUE\n"
    "105,Alpha,Alpha Edge,S7,ServerPlus,TRUE,TRUE\n";
constexpr std::string_view kSiteServers =
    "SiteID,ServerID\nS1,1\nS1,2\nS1,3\nS2,4\nS3,5\nS3,6\nS4,7\nS5,8\nS7,9\n";
// Servers now: 10 is new; 6 belonged to 101 on the first of the month (see kFirstOfMonth).
constexpr std::string_view kServersNow =
    "ServerID,MemberID,SiteID,LicenseType,Location\n"
    "1,101,S1,Server,US\n2,101,S1,Server,US\n3,101,S1,Server,EU\n4,101,S2,VM,US\n"
    "5,102,S3,Server,US\n6,102,S3,Server,US\n7,102,S4,Server,US\n8,103,S5,Server,US\n"
    "9,105,S7,ServerPlus,US\n10,101,S1,Server,US\n";
// Active agents against servers: S1 5>3, S2 1=1, S3 1<2, S5 2>1, S6 0=0; S4 and S7 have no row.
constexpr std::string_view kHXD =
    "SiteID,ActiveAgentCount,hxdVersion,processorCount,totalphysicalMemory,usedDiskspace,totalDiskspace\n"
    "S2,1,7.0,2,8192,50,200\nS1,5,6.4,4,16384,100,500\nS3,1,6.5,8,32768,300,1000\n"
    "S5,2,6.1,4,16384,10,100\nS6,0,6.0,1,4096,0,50\n";

constexpr std::string_view kSchema = R"({
  "Tables": [
    {"Name": "customers", "Filename": "customers.csv",
     "ColumnDefinitions": "MemberID Integer, MemberName Text, SiteName Text, LicenseKey Text, LicenseType Text, IsBilled Text, Activated Text"},
    {"Name": "SiteServerAttributes", "Filename": "SiteServerAttributes.csv",
     "ColumnDefinitions": "SiteID Text, ServerID Integer"},
    {"Name": "ServerAttributes2", "Filename": "ServerAttributes2.csv",
     "ColumnDefinitions": "ServerID Integer PRIMARY KEY, MemberID Integer, SiteID Text, LicenseType Text, Location Text"},
    {"Name": "AllHXDInfo", "Filename": "AllHXDInfo.csv",
     "ColumnDefinitions": "SiteID Text, ActiveAgentCount Integer, hxdVersion Text, processorCount Integer, totalphysicalMemory Integer, usedDiskspace Integer, totalDiskspace Integer"}
  ],
  "NumberColumns": ["count", "memberid", "serverid", "success", "cpus", "ram", "diskspace", "processor", "memory"]
})";

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

// The points, relative to today's windows.
//
// siteRates, the UTC day before yesterday (what the reports read):
//   VM verification   S1 8/10 and 2/10, S2 0/0, S3 9/10, S5 3/4
//   data protection   S1 1/4, S3 3/3, S4 1/2
// plus S1 points yesterday and three days ago, which no report reads.
// Per site: TV S1 50, S2 0 (0/0 is null), S3 90, S5 75; backup S1 25, S3 100, S4 50.
// Per member: TV 101 (8+2+0)/(10+10+0) 50, 102 90, 103 75; backup 101 25, 102 (3+1)/(3+2) 80.
//
// partnerOverviewCounts (ServerCount by MemberID): 101 6, 2, 4 within 30 days; 102 3 within 30
// days and 10 forty days ago; 105 3; 104 none.
//
// serverAttributes, the first day of the month: 101 servers 1, 2, 6 and 11 (11 twice); 102
// servers 5 and 7, and 13 in EU; 105 server 12 (ServerPlus, which /(Server)/ matches); and 14
// the day before, outside the window.
void SeedPoints(const testsupport::Influxd& server) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto [day, dayEnd] = influx::DayRange(1);
    std::string rates;
    auto rate = [&](const char* task, const char* site, int finished, int total, std::int64_t t) {
      rates += Sprintf("siteRates,taskType=%v,id=%v finished=%v,total=%v %v\n", task, site, finished, total, t);
    };
    rate("VmVerificationTask", "S1", 8, 10, day + 60 * kSecond);
    rate("VmVerificationTask", "S1", 2, 10, day + 120 * kSecond);
    rate("VmVerificationTask", "S2", 0, 0, day + 60 * kSecond);
    rate("VmVerificationTask", "S3", 9, 10, day + 60 * kSecond);
    rate("VmVerificationTask", "S5", 3, 4, dayEnd - kSecond);
    rate("DataProtectionPolicyTask", "S1", 1, 4, day);
    rate("DataProtectionPolicyTask", "S3", 3, 3, day + 60 * kSecond);
    rate("DataProtectionPolicyTask", "S4", 1, 2, day + 60 * kSecond);
    rate("VmVerificationTask", "S1", 0, 10, dayEnd);        // yesterday
    rate("DataProtectionPolicyTask", "S1", 0, 10, dayEnd);  // yesterday
    rate("VmVerificationTask", "S1", 0, 10, day - kSecond);  // three days ago
    server.Write(rates, "yearly");

    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::string counts;
    auto count = [&](int member, int servers, std::int64_t daysAgo) {
      counts += Sprintf("partnerOverviewCounts,MemberID=%v ServerCount=%vi %v\n", member, servers, now - daysAgo * kDay);
    };
    count(101, 6, 10);
    count(101, 2, 3);
    count(101, 4, 1);
    count(102, 3, 5);
    count(102, 10, 40);
    count(105, 3, 2);
    server.Write(counts, "forever");

    auto [first, firstEnd] = influx::FirstDayOfMonthRange();
    std::string servers;
    std::int64_t t = first;
    auto at = [&](const char* type, const char* location, int member, int id, std::int64_t when) {
      servers += Sprintf("serverAttributes,LicenseType=%v,Location=%v MemberID=%vi,ServerID=%vi,iLicenseType=1i %v\n",
                         type, location, member, id, when);
    };
    for (auto [member, id] : {std::pair{101, 1}, {101, 2}, {101, 6}, {101, 11}, {101, 11}, {102, 5}, {102, 7}}) {
      at("Server", "US", member, id, t += kSecond);
    }
    at("Server", "EU", 102, 13, t += kSecond);
    at("ServerPlus", "US", 105, 12, firstEnd - kSecond);
    at("Server", "US", 102, 14, first - kSecond);
    server.Write(servers);
  });
}

// A table answer: `columns` named as they come, "#" in front of a number column; `rows` each the
// values of one row as JSON. (The first column's entry ends in one blank, the others in two.)
std::string Answer(const std::vector<std::string>& columns, const std::vector<std::string>& rows) {
  std::string s = "[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) s += ",";
    const std::string& c = columns[i];
    bool number = c[0] == '#';
    s += "{ \"text\": \"" + c.substr(number ? 1 : 0) + "\",\"type\":\"" + (number ? "number" : "text") +
         (i == 0 ? "\" }" : "\"  }");
  }
  s += "\n ],\n    \"rows\": [\n\t";
  for (size_t i = 0; i < rows.size(); ++i) s += (i > 0 ? ",[" : "[") + rows[i] + "]";
  return s + "\n\t ]\n  }\n]\n";
}

const std::vector<std::string> kMemberColumns = {"#MemberID",  "MemberName",     "#LossCount",  "#GainCount",
                                                 "#ServerCount", "#SiteCount", "#BackupSuccess", "#TVSuccess"};

// A store loaded from the files of `csv` (name, content) with the test schema.
class Home {
 public:
  explicit Home(std::vector<std::pair<std::string, std::string_view>> csv) {
    for (auto& [name, content] : csv) dir_.Write("data/" + name, content);
    vkcore::testing::LogCapture log;
    auto loaded = dal::Load(store_, dir_ / "data", dir_.Write("schema.json", kSchema), &watchers_);
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message());
    if (!log.WaitFor("Successfully loaded", csv.size())) throw std::runtime_error("tables not loaded");
    // A loader writes that line while it still holds the database lock: wait until it lets go.
    (void)store_.Lock();
  }

  dal::Store& store() { return store_; }

  // The tables that are not the loaded ones, main and temporary.
  std::vector<std::string> Leftovers() {
    auto g = store_.Lock();
    auto rows = g.db().Query(
        "select name from sqlite_master where name not in ('customers', 'SiteServerAttributes', "
        "'ServerAttributes2', 'AllHXDInfo') and type = 'table' union all select name from sqlite_temp_master");
    std::vector<std::string> names, v;
    while (rows.ok() && rows.value().Next() && !rows.value().Scan(v)) names.push_back(v[0]);
    return names;
  }

 private:
  testsupport::TempDir dir_;
  dal::Store store_{platform::sql::Database::OpenMemory().value()};
  std::vector<std::jthread> watchers_;
};

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedURL_ = influx::URL;
    auto& server = InfluxdEnvironment::Server();
    SeedPoints(server);
    influx::URL = server.URL();
  }
  void TearDown() override { influx::URL = savedURL_; }

  // Runs `call` on `home` and answers the error and the response; checks that every table the
  // report made is gone and that a failed report wrote nothing.
  static std::pair<platform::Error, std::string> Run(Home& home, std::string_view call) {
    platform::http::Recorder w;
    platform::Error err = Call(home.store(), call, w);
    EXPECT_EQ(home.Leftovers(), std::vector<std::string>{});
    if (err) {
      EXPECT_FALSE(w.Started());
    }
    return {err, w.body()};
  }

  static Home& Shared() {
    static Home home({{"customers.csv", kCustomers},
                      {"SiteServerAttributes.csv", kSiteServers},
                      {"ServerAttributes2.csv", kServersNow},
                      {"AllHXDInfo.csv", kHXD}});
    return home;
  }

 private:
  std::string savedURL_;
};

TEST_F(ReportsTest, PartnerOverview) {
  // ServerCount per member: 101 S1 3 + S2 1; 102 S3 2 + S4 1; 105 S7 1; 104 none. Loss is
  // ServerCount - max, gain ServerCount - min over the window: 101 4-6, 4-2; 102 3-3 (3-10 over
  // 60 days); 105 1-3; 104 0 - 0. SiteCount counts every row of the member, billed or not.
  const std::string acme = "101,\"Acme\",-2,2,4,2,25,50";
  const std::string alpha = "105,\"Alpha\",-2,-2,1,1,0,0";
  const std::string beta = "102,\"Beta\",0,0,3,2,80,90";
  const std::string delta = "104,\"Delta\",0,0,0,1,0,0";
  struct Case {
    const char* call;
    std::vector<std::string> rows;
  } cases[] = {
      {"!<<PartnerOverview((101|102|103|104|105), 30)>>", {acme, alpha, beta, delta}},
      {"!<<PartnerOverview(i:(101|102|103|104|105),30)>>", {acme, alpha, beta, delta}},
      {"!<<PartnerOverview((102|104), 60)>>", {"102,\"Beta\",-7,0,3,2,80,90", delta}},
      {"!<<PartnerOverview(103, 30)>>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto [err, body] = Run(Shared(), c.call);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, Answer(kMemberColumns, c.rows));
  }
}

TEST_F(ReportsTest, PartnerLicenseChurn) {
  // Licence type Server in US. Sites: 101 S1, 102 S3 and S4, 104 S6, 105 none (ServerPlus).
  // Servers now: 101 1, 2, 10; 102 5, 6, 7. First of the month (/(Server)/, /(US)/): 101 1, 2,
  // 6, 11, 11; 102 5, 7; 105 12. Lost: 11 twice (101), 12 (105); gained: 10 (101), 8 (103,
  // absent). Server 6 moved from 101 to 102: neither.
  const std::vector<std::string> rows = {"101,\"Acme\",2,1,3,1,0,0", "105,\"Alpha\",1,0,0,0,0,0",
                                         "102,\"Beta\",0,0,3,2,0,0", "104,\"Delta\",0,0,0,1,0,0"};
  auto [first, firstEnd] = influx::FirstDayOfMonthRange();
  for (const char* members : {"(101|102|103|104|105)", "i:(101|102|103|104|105)"}) {
    SCOPED_TRACE(members);
    vkcore::testing::StdoutCapture out;
    vkcore::testing::LogCapture log;
    auto [err, body] = Run(Shared(), Sprintf("!<<PartnerLicenseChurn(%v, (Server), (US))>>", members));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, Answer(kMemberColumns, rows));
    EXPECT_NE(out.Text().find(Sprintf("{}\nselect MemberID, ServerID, iLicenseType from serverAttributes WHERE  "
                                      "LicenseType =~ /(Server)/ and Location =~ /(US)/ and time >= %v  and time < "
                                      "%v fill(null);\nFunction PartnerLicenseChurn completed in ",
                                      first, firstEnd)),
              std::string::npos)
        << out.Text();
    EXPECT_EQ(log.Count(Sprintf("[Select * from TempPartnerLicenseChurn where MemberID in (%v) order by MemberName]",
                                std::string_view(members).starts_with("i:") ? "101,102,103,104,105"
                                                                            : "'101','102','103','104','105'")),
              1u);
  }
}

TEST_F(ReportsTest, PartnerSites) {
  // Every row of customers is a site; only sites with a row in AllHXDInfo are answered. Sites
  // of one member come in the order of their rows in AllHXDInfo (S2 before S1).
  const std::vector<std::string> detail = {"#ServerCount", "hxdVersion", "#CPUs", "#RAM", "#UsedDiskSpace",
                                           "#FreeDiskSpace"};
  std::vector<std::string> type1 = {"SiteID", "SiteName", "LicenseType", "#BackupSuccess", "#TVSuccess",
                                    "#ActiveAgentCount"};
  type1.insert(type1.end(), detail.begin(), detail.end());
  std::vector<std::string> type2 = {"#MemberID", "MemberName"};
  type2.insert(type2.end(), type1.begin(), type1.end());
  const std::string s1 = "\"S1\",\"Acme HQ\",\"Server\",25,50,5,3,\"6.4\",4,16384,100,400";
  const std::string s2 = "\"S2\",\"Acme Cloud\",\"VM\",0,0,1,1,\"7.0\",2,8192,50,150";
  const std::string s3 = "\"S3\",\"Beta Main\",\"Server\",100,90,1,2,\"6.5\",8,32768,300,700";
  const std::string s5 = "\"S5\",\"Gamma One\",\"Server\",0,75,2,1,\"6.1\",4,16384,10,90";
  const std::string s6 = "\"S6\",\"Delta Solo\",\"Server\",0,0,0,0,\"6.0\",1,4096,0,50";
  struct Case {
    const char* call;
    std::string answer;
  } cases[] = {
      {"!<<PartnerSites(1, (101|102|103|104|105))>>", Answer(type1, {s2, s1, s3, s6, s5})},
      {"!<<PartnerSites(1, i:(101|102|103|104|105))>>", Answer(type1, {s2, s1, s3, s6, s5})},
      {"!<<PartnerSites(2, (101|102|103|104|105))>>",
       Answer(type2, {"101,\"Acme\"," + s1, "103,\"Gamma\"," + s5})},
      {"!<<PartnerSites(3, i:(101|102|103|104|105))>>", Answer(type2, {"102,\"Beta\"," + s3})},
      {"!<<PartnerSites(1, 105)>>", Answer(type1, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    vkcore::testing::LogCapture log;
    auto [err, body] = Run(Shared(), c.call);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, c.answer);
    EXPECT_EQ(log.Count("[Select t1."), 1u);
  }
}

// Whatever is left under a report's working names (dashboard SQL before those names were refused
// to it, or a run that ended badly), in the main schema and the temporary one, with rows that
// would show if the report read them: the report drops it all before making its own, answers as
// a clean run does, and leaves nothing behind.
TEST_F(ReportsTest, LeftoversUnderEveryWorkingNameInBothSchemasChangeNothing) {
  struct Case {
    const char* call;
    std::vector<const char*> names;
  } cases[] = {
      {"!<<PartnerOverview((101|102|104|105), 30)>>",
       {"TempPartnerOverview2", "TempPartnerServerMaxCount", "TempPartnerServerMinCount", "TempSiteCount1",
        "TempSiteCount1_MemberID", "TempServerCount1", "TempPartnerServerCount1", "TempPartnerServerCount1_MemberID",
        "SiteTVSuccess", "TempPartnerTVCount1", "TempPartnerTVCount1_MemberID", "SiteBackupSuccess",
        "TempPartnerBackupCount1", "TempPartnerBackupCount1_MemberID"}},
      {"!<<PartnerLicenseChurn((101|102|104|105), (Server), (US))>>",
       {"TempPartnerLicenseChurn", "TempSiteCount", "TempSiteCount_MemberID", "TempServerCount",
        "TempServerCount_MemberID", "TempFirstServers", "TempNowServers", "TempLostServerCount",
        "TempLostServerCount_MemberID", "TempGainServerCount", "TempGainServerCount_MemberID"}},
      {"!<<PartnerSites(1, (101|102|103|104|105))>>",
       {"TempPartnerSitesOverview", "TempServerCount1", "TempServerCount1_SiteID", "SiteTVSuccess",
        "TempPartnerTVCount1", "TempPartnerTVCount1_SiteID", "SiteBackupSuccess", "TempPartnerBackupCount1",
        "TempPartnerBackupCount1_SiteID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto [cleanErr, clean] = Run(Shared(), c.call);
    ASSERT_FALSE(cleanErr) << cleanErr.message();
    {
      // The service's own SQL, unrestricted: dashboard SQL is refused these names.
      auto g = Shared().store().Lock();
      for (const char* name : c.names) {
        EXPECT_TRUE(platform::sql::IsReserved(name)) << name;
        for (const char* schema : {"main", "temp"}) {
          std::string table = Sprintf("%v.%v", schema, name);
          ASSERT_FALSE(g.db().Exec(Sprintf(
              "CREATE TABLE %v (MemberID, MemberName, SiteID, SiteName, LicenseType, MaxCount, MinCount, LossCount, "
              "GainCount, ServerCount, SiteCount, BackupSuccess, TVSuccess, tvFinished, tvTotal, backupFinished, "
              "backupTotal, ServerID); INSERT INTO %v VALUES (101, 'Planted', 'S1', 'Planted', 'Server', 9, 9, 9, 9, "
              "9, 9, 9, 9, 9, 9, 9, 9, 99)",
              table, table)));
        }
      }
    }
    auto [err, body] = Run(Shared(), c.call);  // checks that nothing is left
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, clean);
  }
}

// However a report's Run ends, an exception included, the tables it registered are dropped and
// the lock is free again.
TEST_F(ReportsTest, TablesAreDroppedWhenRunThrows) {
  class Throws : public Action {
   public:
    std::unique_ptr<Action> New() const override { return std::make_unique<Throws>(); }
    platform::Error Run(dblock::Guard& g, dal::Store&, FuncStruct& f, influx::Answers,
                        platform::http::ResponseWriter&) override {
      for (const char* create : {"CREATE TEMPORARY TABLE %v (x)", "CREATE TABLE %v (x)"}) {
        std::string name = f.AddTempTable(Sprintf("Throws%v", f.TempTables.size()));
        if (platform::Error err = g.db().Exec(Sprintf(create, name))) return err;
      }
      throw std::bad_alloc();
    }
  };
  const Function functions[] = {{"Throws", [] { return Throws().New(); }}};
  platform::http::Recorder w;
  EXPECT_THROW((void)Call(Shared().store(), "!<<Throws()>>", w, functions), std::bad_alloc);
  EXPECT_FALSE(Shared().store().Locked());
  EXPECT_EQ(Shared().Leftovers(), std::vector<std::string>{});
}

// A partnerOverviewCounts point without a MemberID tag comes back as a series tagged MemberID "",
// whose copy fails: the report fails with that error instead of answering counts of 0.
TEST_F(ReportsTest, AFailedCopyOfTheServerCountsFailsTheOverview) {
  static std::once_flag once;
  std::call_once(once, [] {
    // 100 days ago: outside the windows of the other tests.
    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    InfluxdEnvironment::Server().Write(Sprintf("partnerOverviewCounts ServerCount=9i %v\n", now - 100 * kDay),
                                       "forever");
  });
  auto [err, body] = Run(Shared(), "!<<PartnerOverview((101|102), 120)>>");
  EXPECT_EQ(err.message(), "influx query error -  Could not convert  to integer");
}

TEST_F(ReportsTest, FailuresEndTheReportAndLeaveNothing) {
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"!<<PartnerOverview(101)>>", "PartnerOverview expects 2 arguments got 1"},
      {"!<<PartnerLicenseChurn(101, (Server))>>", "PartnerLicenseChurn expects 3 arguments got 2"},
      {"!<<PartnerSites(1, 101, x)>>", "PartnerSites expects 2 arguments got 3"},
      {"!<<PartnerSites(01, 101)>>", "Unsupported querytype 01, expect 1=PartnerDetail, 2=ActiveCount higher"},
      {"!<<PartnerSites(4, 101)>>", "Unsupported querytype 4, expect 1=PartnerDetail, 2=ActiveCount higher"},
      {"!<<PartnerSites(, 101)>>", "Unsupported querytype , expect 1=PartnerDetail, 2=ActiveCount higher"},
      // InfluxDB refuses a fractional day count: its error ends the report, not a missing table later.
      {"!<<PartnerOverview(101, 3.5)>>",
       "influx query error -  error parsing query: found d, expected ; at line 1, char 100"},
      // i: lists reach SQL as bare words.
      {"!<<PartnerLicenseChurn(101, i:(Server), (US))>>",
       "query:CREATE TEMPORARY TABLE TempSiteCount as select MemberID, MemberName, count(MemberID) as SiteCount from "
       "customers where LicenseType in (Server) group by MemberID order by MemberName\nno such column: Server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto [err, body] = Run(Shared(), c.call);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(ReportsTest, DuplicatedKeysFailTheInsert) {
  // 201 is billed twice under two names; S8 is one site twice.
  Home home({{"customers.csv",
              "MemberID,MemberName,SiteName,LicenseKey,LicenseType,IsBilled,Activated\n"
              "201,Echo,Echo A,S8,Server,TRUE,TRUE\n"
              "201,Echo Ltd,Echo B,S8,Server,TRUE,TRUE\n"},
             {"SiteServerAttributes.csv", "SiteID,ServerID\n"},
             {"ServerAttributes2.csv", "ServerID,MemberID,SiteID,LicenseType,Location\n"},
             {"AllHXDInfo.csv", kHXD}});
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"!<<PartnerOverview(201, 30)>>",
       "Error:UNIQUE constraint failed: TempPartnerOverview2.MemberID -  Insert into TempPartnerOverview2 (MemberID, "
       "MemberName, MaxCount, MinCount, ServerCount,SiteCount,BackupSuccess,TvSuccess) Select distinct MemberID, "
       "MemberName, 0,0,0,0,0,0 from customers where IsBilled = 'TRUE' and Activated = 'TRUE'"},
      {"!<<PartnerLicenseChurn(201, (Server), (US))>>",
       "query:Insert into TempPartnerLicenseChurn (MemberID, MemberName, "
       "ServerCount,SiteCount,LossCount,GainCount,BackupSuccess,TVSuccess) Select distinct MemberID, MemberName, "
       "0,0,0,0,0,0 from customers where IsBilled = 'TRUE' and Activated = 'TRUE'\nUNIQUE constraint failed: "
       "TempPartnerLicenseChurn.MemberID\n"},
      {"!<<PartnerSites(1, 201)>>",
       "Error:UNIQUE constraint failed: TempPartnerSitesOverview.SiteID -  Insert into TempPartnerSitesOverview "
       "(MemberID, MemberName,SiteID, SiteName, LicenseType) select MemberID, MemberName, LicenseKey, SiteName, "
       "LicenseType from customers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto [err, body] = Run(home, c.call);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(ReportsTest, UnreachableInfluxDBFailsTheCopy) {
  // Port 9 (discard) has no listener here: the connection is refused at once.
  influx::URL = "http://127.0.0.1:9";
  for (const char* call : {"!<<PartnerOverview(101, 30)>>", "!<<PartnerLicenseChurn(101, (Server), (US))>>",
                           "!<<PartnerSites(1, 101)>>"}) {
    SCOPED_TRACE(call);
    auto [err, body] = Run(Shared(), call);
    EXPECT_TRUE(err.message().starts_with("influx query error -  ")) << err.message();
    EXPECT_NE(err.message().find("127.0.0.1:9"), std::string::npos) << err.message();
  }
}

TEST_F(ReportsTest, InfluxDBIsAskedBeforeTheDatabaseLockAndOnlyForTakenArguments) {
  // A server that notes whether the database lock was held when it was asked, and has no points.
  std::mutex mu;
  std::vector<bool> lockedWhenAsked;
  platform::http::testutil::StandIn srv([&](platform::http::testutil::StandIn&, int fd) {
    platform::http::testutil::StandIn::ReadHead(fd);
    {
      std::lock_guard lock(mu);
      lockedWhenAsked.push_back(Shared().store().Locked());
    }
    platform::http::testutil::StandIn::SendAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"results\":[{\"statement_id\":0}]}\n");
  });
  influx::URL = srv.url();
  struct Case {
    const char* call;
    size_t asked;
  } cases[] = {
      {"!<<PartnerOverview(101, 30)>>", 4},
      {"!<<PartnerLicenseChurn(101, (Server), (US))>>", 1},
      {"!<<PartnerSites(1, 101)>>", 2},
      {"!<<PartnerOverview(101)>>", 0},
      {"!<<PartnerLicenseChurn(101, (Server))>>", 0},
      {"!<<PartnerSites(4, 101)>>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    {
      std::lock_guard lock(mu);
      lockedWhenAsked.clear();
    }
    (void)Run(Shared(), c.call);
    std::lock_guard lock(mu);
    EXPECT_EQ(lockedWhenAsked, std::vector<bool>(c.asked, false));
  }
}

// Calls beyond MaxReports wait for their turn before asking InfluxDB, and not under the database
// lock: a dashboard query goes on meanwhile.
TEST_F(ReportsTest, CallsBeyondTheFetchBoundWaitWithoutTheDatabaseLock) {
  std::mutex mu;
  int inFlight = 0, most = 0;
  platform::http::testutil::StandIn slow([&](platform::http::testutil::StandIn&, int fd) {
    platform::http::testutil::StandIn::ReadHead(fd);
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++inFlight);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    platform::http::testutil::StandIn::SendAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"results\":[{\"statement_id\":0}]}\n");
  });
  influx::URL = slow.url();
  const int saved = influx::MaxReports;
  influx::MaxReports = 1;
  Shared();  // loaded before the clock starts
  auto start = std::chrono::steady_clock::now();
  std::vector<platform::Error> errs(3);
  {
    std::vector<std::jthread> calls;
    for (auto& err : errs) {
      calls.emplace_back([&err] { err = Run(Shared(), "!<<PartnerSites(1, 101)>>").first; });
    }
    // While the calls ask in turn (about 0.9 s in all), the database is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    auto asked = std::chrono::steady_clock::now();
    (void)Shared().store().Lock();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(850));
  influx::MaxReports = saved;
  for (const auto& err : errs) EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(most, 2);  // one call's two queries at a time
}

}  // namespace
}  // namespace filter::function
