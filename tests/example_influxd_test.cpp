// The example series of scripts/example-influxd.sh (what scripts/run.sh serves beside the example
// home): seeded into a private influxd, then read back with the partner reports' own InfluxQL and
// time windows, through the service's InfluxDB client.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include "filter/influx/exchange.h"
#include "filter/influx/influx.h"
#include "tests/support/influxd.h"
#include "tests/support/process.h"
#include "tests/support/readme.h"

namespace {

namespace influx = filter::influx;
using testsupport::InfluxdEnvironment;

// Renders a cell as text: text values through the series, numbers rounded to the nearest integer,
// and any other kind as "?".
std::string Text(const influx::Series& s, influx::Value v) {
  if (v.kind() == influx::Value::Kind::Text) return std::string(s.Text(v));
  if (v.kind() == influx::Value::Kind::Number) return std::to_string(std::llround(v.number()));
  return "?";
}

// Site -> "sum of finished/sum of total" over the rows (columns time, finished, total, SiteID).
std::string RatesBySite(const influx::Response& r) {
  // std::map keeps the sites sorted, so the line order of the summary does not depend on the order
  // of series or rows. Every series of the first result is summed.
  std::map<std::string, std::pair<long long, long long>> sums;
  for (const auto& s : r.results.at(0).series) {
    for (std::size_t i = 0; i < s.RowCount(); ++i) {
      auto row = s.Row(i);
      // Rows of one site, in any series, add up into one pair. Columns 1 and 2 are rounded before
      // adding.
      auto& sum = sums[Text(s, row[3])];
      sum.first += std::llround(row[1].number());
      sum.second += std::llround(row[2].number());
    }
  }
  std::string out;
  for (const auto& [site, sum] : sums) {
    out += site + " " + std::to_string(sum.first) + "/" + std::to_string(sum.second) + "\n";
  }
  return out;
}

// "member:value" for each series grouped by MemberID.
std::string ByMember(const influx::Response& r) {
  std::string out;
  for (const auto& s : r.results.at(0).series) {
    // Uses only the first tag of each series and column 1 of its first row.
    out += s.tags.at(0).second + ":" + Text(s, s.Row(0)[1]) + " ";
  }
  return out;
}

// The first-of-the-month servers (columns time, MemberID, ServerID, ...) against the servers of
// the example's ServerAttributes2.csv now, as the churn report compares them.
std::string AgainstServersNow(const influx::Response& r) {
  std::map<std::string, std::string> now;  // ServerID -> MemberID
  // The file is read from the examples home directly, not through the service. The header line is
  // skipped, and only the first two fields of each row are used.
  std::ifstream csv(testsupport::ExamplesHome() + "/data/ServerAttributes2.csv");
  std::string line;
  std::getline(csv, line);  // MemberID,ServerID,...
  while (std::getline(csv, line)) {
    std::istringstream fields(line);
    std::string member, server;
    std::getline(fields, member, ',');
    std::getline(fields, server, ',');
    // A ServerID listed twice keeps the last member read.
    now[server] = member;
  }
  std::map<std::string, std::string> first;
  for (const auto& s : r.results.at(0).series) {
    // Keyed by ServerID (column 2) with MemberID (column 1) as the value; later rows overwrite
    // earlier ones.
    for (std::size_t i = 0; i < s.RowCount(); ++i) first[Text(s, s.Row(i)[2])] = Text(s, s.Row(i)[1]);
  }
  std::string lost, gained, moved;
  // A server in the query's rows but absent now is lost. One present in both with another member
  // is moved. now[server] is reached only after contains succeeded, so it adds no entry.
  for (const auto& [server, member] : first) {
    if (!now.contains(server)) lost += " " + server;
    else if (now[server] != member) moved += " " + server;
  }
  for (const auto& [server, member] : now) {
    if (!first.contains(server)) gained += " " + server;
  }
  // Both maps are ordered, so each list is in ascending ServerID text order. An empty list leaves
  // just its label, as in "lost; gained; moved".
  return "lost" + lost + "; gained" + gained + "; moved" + moved;
}

// The shared server, seeded once with the example series.
const testsupport::Influxd& SeededServer() {
  const testsupport::Influxd& server = InfluxdEnvironment::Server();
  // A function-local static: the seed script runs once per test process, on the first call, and
  // later calls reuse its exit.
  static const testsupport::Exit seed =
      testsupport::RunProcess({"/bin/bash", EXAMPLE_INFLUXD_SCRIPT, "seed", server.URL()});
  // Checked on every call, so each test that uses the server reports a failed seed.
  EXPECT_EQ(seed.status, 0) << seed.out << seed.err;
  return server;
}

TEST(ExampleInfluxd, SeedsWhatTheReportsQueriesRead) {
  const testsupport::Influxd& server = SeededServer();
  // Exchange below sends its queries to this global URL.
  influx::URL = server.URL();

  auto [dayStart, dayEnd] = influx::DayRange(1);
  auto [firstStart, firstEnd] = influx::FirstDayOfMonthRange();
  // Each window is the text that follows "time >= " in the queries: the start bound, then "and
  // time <" with the end bound, as DayRange and FirstDayOfMonthRange return them.
  const std::string day = std::to_string(dayStart) + "  and time < " + std::to_string(dayEnd);
  const std::string first = std::to_string(firstStart) + "  and time < " + std::to_string(firstEnd);
  // Sites without points (LK-102-02, LK-106-01, LK-107-01) are absent; yesterday's points (every
  // task finished) are not in the window.
  struct Case {
    std::string query;
    std::function<std::string(const influx::Response&)> summary;
    std::string want;
  } cases[] = {
      {"SELECT finished as tvFinished, total as tvTotal, id as SiteID FROM revuziduz.yearly.siteRates "
       "WHERE taskType='VmVerificationTask'  and time >= " + day + " fill(null);",
       RatesBySite,
       "LK-101-01 27/30\nLK-101-02 14/15\nLK-101-03 42/48\nLK-102-01 9/12\nLK-103-01 5/6\n"
       "LK-104-01 55/60\nLK-104-02 17/18\nLK-105-01 11/12\nLK-105-02 2/6\nLK-105-03 21/24\nLK-105-04 6/6\n"},
      {"SELECT finished as backupFinished,total as backupTotal, id as SiteID FROM revuziduz.yearly.siteRates "
       "WHERE taskType='DataProtectionPolicyTask'  and time >= " + day + " fill(null);",
       RatesBySite,
       "LK-101-01 57/60\nLK-101-02 21/24\nLK-101-03 93/96\nLK-102-01 28/30\nLK-103-01 0/0\n"
       "LK-104-01 135/150\nLK-104-02 35/36\nLK-105-01 24/30\nLK-105-02 11/12\nLK-105-03 47/48\nLK-105-04 15/18\n"},
      // Servers now: 101 9, 102 3, 104 8, 105 9; 106 has none of these points.
      {"select max(ServerCount) as ServerCount from forever.partnerOverviewCounts where time > now() -  30d group by MemberID",
       ByMember, "101:9 102:5 104:9 105:10 "},
      {"select min(ServerCount) as ServerCount from forever.partnerOverviewCounts where time > now() -  30d group by MemberID",
       ByMember, "101:6 102:3 104:7 105:7 "},
      {"select MemberID, ServerID, iLicenseType from serverAttributes WHERE  LicenseType =~ /(Server|VM|Workstation)/ "
       "and Location =~ /(US|EU|APAC)/ and time >= " + first + " fill(null);",
       AgainstServersNow, "lost 5040 5041 5042; gained 5009 5012; moved 5010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = influx::Exchange(c.query);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // Every summary reads results.at(0), so exactly one result is required.
    ASSERT_EQ(answer.value().results.size(), 1u);
    EXPECT_EQ(c.summary(answer.value()), c.want);
  }
}

TEST(ExampleHome, AnswersTheReadmeExamplesAsPrinted) {
  const testsupport::Influxd& server = SeededServer();
  std::vector<testsupport::ReadmeExample> examples = testsupport::ReadmeExamples();
  // At least six examples must be found before any is sent.
  ASSERT_GE(examples.size(), 6u);  // the parser above still finds the README's examples

  testsupport::TempDir home;
  // The examples home is copied so the service can run in a directory of its own. The copy's
  // config is then overwritten to listen on the free port found.
  std::filesystem::copy(testsupport::ExamplesHome(), home.path(), std::filesystem::copy_options::recursive);
  int port = testsupport::FreePort();
  home.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "Port": )" +
                                       std::to_string(port) + R"(}]}, "DataDir": "data"})");
  // VARNOK_INFLUX_URL points the service at the seeded server.
  testsupport::Filter f(home.path(), {{"VARNOK_INFLUX_URL", server.URL()}});
  // The load message of each table, and then that of the listener, must appear in the output
  // before queries are sent.
  for (const char* table : {"customers", "SiteServerAttributes", "ServerAttributes2", "AllHXDInfo"}) {
    ASSERT_TRUE(f.WaitFor(std::string("records from file data/") + table + ".csv")) << f.process().Out();
  }
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(port));
  for (const testsupport::ReadmeExample& e : examples) {
    SCOPED_TRACE(e.path + " " + e.body);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + e.path;
    // An example with a body is sent as a POST, and one without a body as a plain request.
    testsupport::Exit got = e.body.empty() ? testsupport::Curl({url}) : testsupport::Curl({"-X", "POST", url, "-d", e.body});
    while (got.out.ends_with("\n")) got.out.pop_back();
    // The answer is compared only after the trailing newlines are stripped from it.
    EXPECT_EQ(got.out, e.answer);
  }
}

}  // namespace
