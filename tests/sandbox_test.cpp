// Dashboard SQL against the running service: whatever a dashboard sends, the mirrored table keeps
// answering with its file's rows, the next change of the file is loaded whole, and a statement
// that compiles or grows without bound is stopped without holding up other clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "tests/support/process.h"

namespace {

using testsupport::Curl;
using testsupport::Filter;
using testsupport::FreePort;
using testsupport::TempDir;

struct Home {
  TempDir dir;
  int port = FreePort();
  int reloads = 0;
  Home() {
    dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": )"
                                    R"("127.0.0.1", "Port": )" + std::to_string(port) + R"(}]}, "DataDir": "data"})");
    dir.Write("config/schema.json", R"({"Tables": [{"Name": "Sites", "Filename": "sites.csv",
      "ColumnDefinitions": "SiteID Text PRIMARY KEY, Servers Integer"}], "NumberColumns": ["servers"]})");
    dir.Write("data/sites.csv", Rows(2));
  }
  // A file of `n` sites, A1..An.
  static std::string Rows(int n) {
    std::string csv = "SiteID,Servers\n";
    for (int i = 1; i <= n; ++i) csv += "A" + std::to_string(i) + "," + std::to_string(i) + "\n";
    return csv;
  }
  // Replaces the file in one step, its time moved past every earlier one so the change is seen.
  void Replace(int n) {
    dir.Write("data/sites.next", Rows(n));
    auto next = std::filesystem::path(dir.path()) / "data/sites.next";
    std::filesystem::last_write_time(next, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(10 * ++reloads));
    std::filesystem::rename(next, std::filesystem::path(dir.path()) / "data/sites.csv");
  }
  std::string Query(const std::string& target) const {
    return Curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/filter/query", "-d",
                 R"({"targets": [{"target": ")" + target + R"("}]})"})
        .out;
  }
  // What the table answers: its count and the sum of its servers, as a table response's row.
  std::string Mirror() const {
    std::string answer = Query("select count(*) as servers_n, sum(Servers) as servers from Sites");
    const std::string open = "\"rows\": [\n\t";
    size_t rows = answer.find(open);
    if (rows == std::string::npos) return answer;
    rows += open.size();
    return answer.substr(rows, answer.find("\n\t ]") - rows);
  }
  static std::string Expected(int n) { return "[" + std::to_string(n) + "," + std::to_string(n * (n + 1) / 2) + "]"; }
};

bool Refused(const std::string& answer) { return answer.ends_with("error execution query\n"); }

// The ways a dashboard broke the mirror: each statement is refused, the table still equals its
// file right after, and the next change of the file is loaded whole.
TEST(Sandbox, NoDashboardStatementForgesOrFreezesTheMirror) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Successfully loaded 2 records")) << f.process().Out();
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  ASSERT_EQ(h.Mirror(), Home::Expected(2));

  struct Case {
    const char* what;
    std::vector<std::string> allowed;  // run first, each must answer
    std::vector<std::string> refused;
  } cases[] = {
      {"a planted table renamed over the mirror",
       {"create temp table x as select * from Sites where 0", "insert into x values ('Z9', 1000)"},
       {"alter table temp.x rename to Sites", "alter table x rename to sites"}},
      {"a virtual table hiding the mirror", {}, {"create virtual table temp.Sites using fts5(SiteID, Servers)"}},
      {"a transaction left open across a reload", {}, {"begin", "savepoint s", "rollback"}},
      {"the reports' working names and other callers' statements",
       {"create table own_t (x)"},
       {"create temp table SiteTVSuccess (SiteID, tvFinished, tvTotal)", "create temp table TempServerCount1 (x)",
        "create temp table TempSiteCount1_MemberID (x)", "create table TempPartnerOverview2 (x)",
        "create index TempSiteCount1_MemberID on own_t (x)", "select sql from sqlite_stmt",
        "create temp table __filter_reload_new (x)"}},
      {"settings that break every later reload",
       {"create table refs (id text references Sites(SiteID))", "insert into refs values ('A1')"},
       {"pragma query_only=1", "pragma max_page_count=1", "pragma foreign_keys=1",
        "pragma writable_schema=1"}},
  };
  int rows = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& sql : c.allowed) EXPECT_FALSE(Refused(h.Query(sql))) << sql;
    for (const std::string& sql : c.refused) EXPECT_TRUE(Refused(h.Query(sql))) << sql;
    EXPECT_EQ(h.Mirror(), Home::Expected(rows));
    rows += 3;
    h.Replace(rows);
    ASSERT_TRUE(f.WaitFor("Successfully loaded " + std::to_string(rows) + " records", std::chrono::seconds(30)))
        << f.process().Out();
    EXPECT_EQ(h.Mirror(), Home::Expected(rows));
  }
  EXPECT_EQ(f.process().Out().find("Could not"), std::string::npos) << f.process().Out();
}

// A statement over nested views of its own compiles for hours; the time limit ends it, and another
// client is answered meanwhile.
TEST(Sandbox, AStatementThatCompilesForeverEndsAtTheTimeLimit) {
  Home h;
  Filter f(h.dir.path(), {{"VARNOK_SQL_TIME_LIMIT", "2s"}});
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  for (int t = 0; t < 4; ++t) {
    ASSERT_FALSE(Refused(h.Query("create temp table t" + std::to_string(t) + " (a, b)")));
    ASSERT_FALSE(Refused(h.Query("create temp view v0_" + std::to_string(t) + " as select * from t" + std::to_string(t))));
  }
  const int kLevels = 18;
  for (int level = 1; level <= kLevels; ++level) {
    for (int t = 0; t < 4; ++t) {
      auto name = [](int l, int i) { return "v" + std::to_string(l) + "_" + std::to_string(i); };
      ASSERT_FALSE(Refused(h.Query("create temp view " + name(level, t) + " as select x.a as a, y.b as b from " +
                                   name(level - 1, t) + " x join " + name(level - 1, (t + 1) % 4) +
                                   " y on x.a = y.b")));
    }
  }
  auto started = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] { return h.Query("select * from v18_0"); });
  // Another client while the compile runs: answered once the limit has ended it.
  std::string other = h.Query("select 1 as one");
  std::string answer = slow.get();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(Refused(answer)) << answer;
  EXPECT_NE(other.find("[\"1\"]"), std::string::npos) << other;
  EXPECT_TRUE(f.WaitFor("interrupted: the statement ran longer than the SQL time limit of 2s")) << f.process().Out();
  // Unbounded, this compile takes hours; the bound only catches a limit that does not hold.
  EXPECT_LT(took, std::chrono::seconds(20));
}

long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// One huge value is refused before it takes the memory; a table grown past the memory ceiling
// fails with "out of memory", and the service goes on.
TEST(Sandbox, ValuesAndTheDatabasesMemoryAreBounded) {
  Home h;
  std::map<std::string, std::string> env{{"VARNOK_SQL_MEMORY_LIMIT", "64MiB"}};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine would keep every freed buffer resident.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
#endif
  Filter f(h.dir.path(), env);
  ASSERT_TRUE(f.WaitFor("Successfully loaded 2 records")) << f.process().Out();
  ASSERT_TRUE(f.WaitFor("Created Listener"));
  ASSERT_TRUE(testsupport::Listening(h.port));
  long before = peakKiB(f.process().pid());
  EXPECT_TRUE(Refused(h.Query("select length(randomblob(900000000))")));
  EXPECT_TRUE(f.WaitFor("string or blob too big")) << f.process().Out();
  EXPECT_TRUE(Refused(h.Query("create table big as with recursive n(i) as (select 1 union all select i + 1 "
                              "from n where i < 10000000) select i, randomblob(200) as pad from n")));
  EXPECT_TRUE(f.WaitFor("out of memory")) << f.process().Out();
#if !defined(__SANITIZE_THREAD__)  // its shadow memory multiplies every byte the database takes
  EXPECT_LT(peakKiB(f.process().pid()) - before, 200 * 1024) << "KiB";
#endif
  EXPECT_EQ(h.Mirror(), Home::Expected(2));
  h.Replace(4);
  ASSERT_TRUE(f.WaitFor("Successfully loaded 4 records", std::chrono::seconds(30))) << f.process().Out();
  EXPECT_EQ(h.Mirror(), Home::Expected(4));
}

TEST(Sandbox, AnInvalidMemoryLimitStopsTheStart) {
  Home h;
  Filter f(h.dir.path(), {{"VARNOK_SQL_MEMORY_LIMIT", "lots"}});
  testsupport::Exit e = f.process().Wait();
  EXPECT_EQ(e.status, 1);
  EXPECT_NE((e.out + e.err).find("VARNOK_SQL_MEMORY_LIMIT: invalid size \"lots\""), std::string::npos) << e.out << e.err;
}

}  // namespace
