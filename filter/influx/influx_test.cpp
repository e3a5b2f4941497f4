/*
 * Tests the InfluxDB source end to end. Exchange runs against a shared influxd and against StandIn
 * scripts that act as broken servers, Into and Copy against an in-memory store read back through
 * Dump, ParseSize on accepted and refused texts, and Fetch on its limit of concurrent report
 * calls. The Source fixture saves URL and Timeout in SetUp and restores them in TearDown, so each
 * test can repoint the source with Use. MaxAnswer and MaxReports are saved and restored inside the
 * tests that change them, and the copy tests share points written once per process.
 */
#include "filter/influx/influx.h"

#include "filter/influx/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "filter/dal/store.h"
#include "platform/http/test_support.h"
#include "platform/json/json.h"
#include "tests/support/influxd.h"

namespace filter::influx {
namespace {

using platform::http::testutil::StandIn;
using testsupport::InfluxdEnvironment;
using namespace std::chrono_literals;

// Points the source at `url` with `timeout` for one test.
class Source : public ::testing::Test {
 protected:
  void SetUp() override {
    savedURL_ = URL;
    savedTimeout_ = Timeout;
  }
  void TearDown() override {
    URL = savedURL_;
    Timeout = savedTimeout_;
  }
  // Static so that helpers such as UseSeededServer can call it; restoring is left to TearDown.
  static void Use(const std::string& url, platform::text::Duration timeout = 30s) {
    URL = url;
    Timeout = timeout;
  }

 private:
  std::string savedURL_;
  platform::text::Duration savedTimeout_{};
};

using ExchangeTest = Source;

TEST_F(ExchangeTest, ServerErrorsComeBackAsTheServerWroteThem) {
  auto& server = InfluxdEnvironment::Server();
  // One point, so the good query at the end must return exactly one row.
  server.Write("exErr,MemberID=1 v=1 1765800000000000000\n");
  Use(server.URL());
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      // Rejected by the parser: 400 with the error at the top.
      {"select v from exErr where time > now() - 3.5d",
       "error parsing query: found d, expected ; at line 1, char 45"},
      // Failing when run: 200 with the error in the statement's result.
      {"SELECT v FROM nope.autogen.exErr", "database not found: nope"},
      // The first result that has an error speaks, even after a good one.
      {"SELECT v FROM exErr; SELECT v FROM exErr GROUP BY time(1h)",
       "GROUP BY requires at least one aggregate function"},
  };
  // Each case checks both the text Exchange returns and that the server's own answer holds the
  // same text, JSON-encoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Exchange(c.query);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // Byte for byte what the server itself sent.
    EXPECT_NE(server.Query(c.query).find(platform::json::Encode(std::string(c.error)).value()),
              std::string::npos);
  }
  auto good = Exchange("SELECT v FROM exErr");
  ASSERT_TRUE(good.ok()) << good.error().message();
  ASSERT_EQ(good.value().results.size(), 1u);
  // The one row is the single point written at the start of the test.
  EXPECT_EQ(good.value().results[0].series.at(0).RowCount(), 1u);
}

TEST_F(ExchangeTest, SendsTheQueryAsParametersOfAPost) {
  std::mutex mu;
  std::string head;
  StandIn srv([&](StandIn&, int fd) {
    std::string got = StandIn::ReadHead(fd);
    {
      std::lock_guard lock(mu);
      head = got;
    }
    // A minimal answer: one result with no series and no error.
    StandIn::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"results\":[{\"statement_id\":0}]}\n");
  });
  Use(srv.url());
  // Spaces, quotes and '=' must survive URL encoding; the body is empty and the whole query
  // travels in the target.
  auto r = Exchange("SELECT \"v\" FROM m WHERE a = 'x y'");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().results.size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(head.starts_with(
      "POST /query?db=revuziduz&params=%7B%7D&q=SELECT+%22v%22+FROM+m+WHERE+a+%3D+%27x+y%27 HTTP/1.1\r\n"))
      << head;
  // No credentials are set, so no Authorization header may appear in the request head.
  EXPECT_EQ(head.find("Authorization"), std::string::npos);
}

// Faults of the transport and of answers that are not InfluxDB's, against a stand-in.
TEST_F(ExchangeTest, TransportFaults) {
  // Builds a script that reads the request head and replies with fixed bytes, whatever was asked.
  auto answer = [](std::string text) {
    return [text](StandIn&, int fd) {
      StandIn::ReadHead(fd);
      StandIn::SendAll(fd, text);
    };
  };
  struct Case {
    const char* name;
    StandIn::Script script;
    std::string want;  // P stands for the port
  } cases[] = {
      {"not JSON", answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>"),
       "influx answer is not JSON: syntax error at byte 0"},
      {"error status without JSON",
       answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 31\r\n\r\n<html>upstream is down</html>\r\n"),
       "influx server answered 502 Bad Gateway: <html>upstream is down</html>"},
      {"error status with JSON but no error text",
       answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}"),
       "influx server answered 500 Internal Server Error"},
      {"cut short",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"results\":[{\"statement_id\":0"),
       "http client: answer from 127.0.0.1:P cut short"},
      {"never answers",
       [](StandIn& s, int fd) {
         // Reads the request and never answers, so only the 300ms limit ends the exchange.
         StandIn::ReadHead(fd);
         s.WaitForStop();
       },
       "http client: no complete answer from 127.0.0.1:P within 300ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn srv(c.script);
    Use(srv.url(), 300ms);
    auto r = Exchange("SELECT v FROM m");
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    // Only the first P is replaced; each expected text holds at most one.
    if (auto p = want.find('P'); p != std::string::npos) want.replace(p, 1, std::to_string(srv.port()));
    EXPECT_EQ(r.error().message(), want);
  }

  int closed = [] {
    StandIn gone([](StandIn&, int) {});
    return gone.port();
  }();
  Use("http://127.0.0.1:" + std::to_string(closed));
  auto refused = Exchange("SELECT v FROM m");
  ASSERT_FALSE(refused.ok());
  std::string addr = "127.0.0.1:" + std::to_string(closed);
  // The address appears twice: once as the target and once inside the connection error.
  EXPECT_EQ(refused.error().message(),
            "http client: cannot connect to " + addr + ": " + addr + " connection refused");
}

// A store of its own, filled through Into from the shared server (or a stand-in).
class CopyTest : public Source {
 protected:
  void SetUp() override {
    Source::SetUp();
    // A fresh in-memory database for each test, so tables from one test never reach another.
    auto db = platform::sql::Database::OpenMemory();
    ASSERT_TRUE(db.ok());
    db_ = db.value();
    store_ = std::make_unique<dal::Store>(db_);
  }

  static dal::Table MakeTable(std::string name, std::string definitions,
                              std::vector<std::string> columns) {
    dal::Table t;
    t.Name = std::move(name);
    t.ColumnDefinitions = std::move(definitions);
    // An empty list leaves Columns untouched, which the no-Columns case relies on.
    if (!columns.empty()) t.Columns = std::move(columns);
    return t;
  }

  // The shared server, holding the points of the copy tests, as the source.
  static void UseSeededServer();

  // Asks `query`, then copies the answer into `t` under the lock, as a report does.
  platform::Error Into(dal::Table& t, std::string_view query) {
    // The exchange ends before the lock is taken, as in a report, so a slow server never holds the
    // store.
    auto answer = Exchange(query);
    auto g = store_->Lock();
    return influx::Into(g, t, std::move(answer));
  }

  // Every row of table T as SQL literals ("101,7.0"), rows joined by " | "; "no table" when T
  // does not exist.
  std::string Dump() {
    auto g = store_->Lock();
    std::string list;
    {
      // Column names come from SQLite's table_info; none at all means the table does not exist.
      auto names = g.db().Query("SELECT name FROM pragma_table_info('T')");
      std::vector<std::string> v;
      while (names.ok() && names.value().Next() && !names.value().Scan(v)) {
        // Builds quote(a) || ',' || quote(b), so each row reads as SQL literals such as 101,7.0.
        list += (list.empty() ? "quote(" : " || ',' || quote(") + v[0] + ")";
      }
    }
    if (list.empty()) return "no table";
    // ifnull turns an empty table's NULL group_concat into "", which tells it apart from "no
    // table".
    auto rows = g.db().Query("SELECT ifnull(group_concat(" + list + ", ' | '), '') FROM (SELECT * FROM T ORDER BY rowid)");
    std::vector<std::string> v;
    // Scan returns an error value, so a true result means the read failed.
    if (!rows.ok() || !rows.value().Next() || rows.value().Scan(v)) return "unreadable";
    return v[0];
  }

  std::shared_ptr<platform::sql::Database> db_;
  std::unique_ptr<dal::Store> store_;
};

// Points of the copy tests, written once into the shared server.
void SeedCopyPoints(const testsupport::Influxd& server) {
  // call_once writes the points once, however many copy tests run in the process.
  static std::once_flag once;
  std::call_once(once, [&] {
    // The ovc points go to the "forever" retention policy that the queries name as forever.ovc.
    server.Write(
        "ovc,MemberID=101 ServerCount=5i 1765800000000000000\n"
        "ovc,MemberID=101 ServerCount=7i 1765800001000000000\n"
        "ovc,MemberID=102 ServerCount=3i 1765800000000000000\n",
        "forever");
    // kinds has a second point with only n, which yields NULLs; odd has a member that is not a
    // number; site has a second tag.
    server.Write(
        "kinds,MemberID=7 b=true,n=0.1,s=\"x y\",i=-3i 1765800000000000000\n"
        "kinds,MemberID=7 n=2.5 1765800001000000000\n"
        "odd,MemberID=abc v=1 1765800000000000000\n"
        "site,MemberID=5,SiteID=S1 v=1 1765800000000000000\n");
  });
}

void CopyTest::UseSeededServer() {
  auto& server = InfluxdEnvironment::Server();
  SeedCopyPoints(server);
  Use(server.URL());
}

// Numbers read back as 7.0 because Copy binds every number as a double, even max of integer
// fields.
TEST_F(CopyTest, CopiesTheFirstResultIntoTheTable) {
  UseSeededServer();
  struct Case {
    const char* name;
    const char* query;
    const char* definitions;
    std::vector<std::string> columns;
    const char* rows;
  } cases[] = {
      {"grouped by MemberID, one row a series; a whole number stays a double",
       "SELECT max(ServerCount) AS mx, min(ServerCount) AS mn FROM forever.ovc GROUP BY MemberID",
       "MemberID Integer, mx Blob, mn Blob", {"MemberID", "mx", "mn"}, "101,7.0,5.0 | 102,3.0,3.0"},
      {"grouped by MemberID, several rows a series",
       "SELECT ServerCount FROM forever.ovc GROUP BY MemberID",
       "MemberID Blob, time Text, c Blob", {"MemberID", "time", "ServerCount"},
       "101,'2025-12-15T12:00:00Z',5.0 | 101,'2025-12-15T12:00:01Z',7.0 | 102,'2025-12-15T12:00:00Z',3.0"},
      {"columns picked in another order", "SELECT ServerCount FROM forever.ovc GROUP BY MemberID",
       "c Blob, MemberID Blob", {"ServerCount", "MemberID"}, "5.0,101 | 7.0,101 | 3.0,102"},
      {"no Columns: every tag and column in order",
       "SELECT max(ServerCount) FROM forever.ovc GROUP BY MemberID",
       "MemberID Blob, time Text, mx Blob", {}, "101,'2025-12-15T12:00:01Z',7.0 | 102,'2025-12-15T12:00:00Z',3.0"},
      {"texts, booleans, nulls and fractions; no tags",
       "SELECT b, n, s, i, MemberID FROM kinds", "b Blob, n Blob, s Blob, i Blob, m Blob",
       {"b", "n", "s", "i", "MemberID"}, "1,0.1,'x y',-3.0,'7' | NULL,2.5,NULL,NULL,'7'"},
      {"no series: created and empty", "SELECT ServerCount FROM forever.ovc WHERE MemberID = 'none'",
       "x Blob", {"Nothing", "Named"}, ""},
  };
  // Each case copies into a fresh T and drops it afterwards, so no case sees another's rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeTable("T", c.definitions, c.columns);
    platform::Error err = Into(t, c.query);
    EXPECT_FALSE(err) << err.message();
    // In the no-series case Columns names absent fields, yet no error comes, because Copy returns
    // before looking them up.
    EXPECT_EQ(Dump(), c.rows);
    auto g = store_->Lock();
    ASSERT_FALSE(g.db().Exec("DROP TABLE T"));
  }
}

// Into uses no transaction, so each case checks what is left: "" means an empty table, and "no
// table" means Create never ran.
TEST_F(CopyTest, FailuresKeepWhatWasDoneBefore) {
  UseSeededServer();
  struct Case {
    const char* name;
    const char* query;
    dal::Table table;
    const char* error;
    const char* rows;  // afterwards
  } cases[] = {
      {"a wanted column is missing: the table exists, empty",
       "SELECT ServerCount FROM forever.ovc GROUP BY MemberID",
       MakeTable("T", "a Blob, b Blob", {"MemberID", "Servercount"}),
       "influx query error -  Could not find Column Servercount in the influx result set", ""},
      {"the server rejects the statement: nothing is created",
       "SELECT ServerCount FROM forever.ovc WHERE time > now() - 3.5d",
       MakeTable("T", "a Blob", {}),
       "influx query error -  error parsing query: found d, expected ; at line 1, char 61", "no table"},
      {"an insert fails: the rows before it stay",
       "SELECT ServerCount FROM forever.ovc GROUP BY MemberID",
       MakeTable("T", "a Integer PRIMARY KEY", {"MemberID"}),
       "influx query error -  Insert Exec: UNIQUE constraint failed: T.a", "101"},
      {"a member that is not a number", "SELECT v FROM odd GROUP BY MemberID",
       MakeTable("T", "a Blob", {"v"}), "influx query error -  Could not convert abc to integer", ""},
      {"a tag besides MemberID", "SELECT v FROM site GROUP BY MemberID, SiteID",
       MakeTable("T", "a Blob", {"v"}),
       "influx query error -  influx series \"site\" (series 1) has the tag SiteID; only MemberID "
       "can be copied",
       ""},
      {"the create statement fails", "SELECT v FROM site", MakeTable("T T", "a Blob", {"v"}),
       "influx query error -  query:CREATE TABLE IF NOT EXISTS T T (a Blob);\nnear \"T\": syntax error",
       "no table"},
      {"the insert cannot be prepared", "SELECT v FROM site",
       [] {
         auto t = MakeTable("T", "a Blob", {"v"});
         // Create stays valid while the insert text is broken, so the table exists but the prepare
         // fails and Dump shows it empty.
         t.InsertCommand = "INSERTT";
         return t;
       }(),
       "influx query error -  error: CREATE TABLE IF NOT EXISTS T (a Blob); - nnear \"INSERTT\": "
       "syntax error",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the insert-failure case member 101 has two rows; the second breaks the primary key, and
    // the first stays.
    platform::Error err = Into(c.table, c.query);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(Dump(), c.rows);
    auto g = store_->Lock();
    // IF EXISTS because several cases never create T.
    ASSERT_FALSE(g.db().Exec("DROP TABLE IF EXISTS T"));
  }
}

// Shapes the server does not send, given to Copy directly.
TEST_F(CopyTest, RefusesRowsThatDoNotFitTheFirstSeries) {
  // Answers decoded by hand, since influxd does not send these shapes.
  struct Case {
    const char* name;
    const char* answer;
    const char* error;
    const char* rows;
  } cases[] = {
      {"a later series with other columns",
       R"({"results":[{"series":[{"name":"m","tags":{"MemberID":"1"},"columns":["time","v"],"values":[["t",1]]},
                                 {"name":"m","tags":{"MemberID":"2"},"columns":["v","time"],"values":[[2,"t"]]}]}]})",
       "influx series \"m\" (series 2) is laid out unlike the first: tags [MemberID] columns [v time] "
       "instead of tags [MemberID] columns [time v]",
       "1"},
      {"a later series without the member tag",
       R"({"results":[{"series":[{"name":"m","tags":{"MemberID":"1"},"columns":["v"],"values":[[1]]},
                                 {"name":"m","columns":["v"],"values":[[2]]}]}]})",
       "influx series \"m\" (series 2) is laid out unlike the first: tags [] columns [v] instead of "
       "tags [MemberID] columns [v]",
       "1"},
      {"a row shorter than its columns",
       R"({"results":[{"series":[{"name":"m","tags":{"MemberID":"1"},"columns":["v","w"],"values":[[1,2],[3]]}]}]})",
       "influx series \"m\" (series 1) row 2 has 1 values for its 2 columns", "1"},
      {"no result at all", "{}", "", ""},
      {"only the first statement's result", R"({"results":[{},{"series":[{"columns":["v"],"values":[[1]]}]}]})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseDecoder d;
    d.Feed(c.answer);
    auto answer = d.Finish();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    auto t = MakeTable("T", "a Blob", {"MemberID"});
    // Into normally runs CreateDDL before Copy; with Copy called directly, the test runs it.
    ASSERT_FALSE(dal::CreateDDL(t));
    {
      auto g = store_->Lock();
      // The first series' row (MemberID 1, position 0) goes in before the second series or the
      // short row fails, hence "1".
      EXPECT_EQ(Copy(g, t, std::move(answer).value()).message(), c.error);
    }
    EXPECT_EQ(Dump(), c.rows);
    auto g = store_->Lock();
    ASSERT_FALSE(g.db().Exec("DROP TABLE T"));
  }
}

TEST_F(CopyTest, HungServerEndsWithinTheLimitAndCreatesNothing) {
  // The server hangs, so only the 500ms Timeout ends the exchange.
  StandIn hung([](StandIn& s, int fd) {
    StandIn::ReadHead(fd);
    s.WaitForStop();
  });
  Use(hung.url(), 500ms);
  auto t = MakeTable("T", "a Blob", {});
  platform::Error err = Into(t, "SELECT v FROM m");
  // The lock is taken only after Exchange returns and is released by the time Into comes back.
  EXPECT_FALSE(store_->Locked());
  EXPECT_EQ(err.message(), "influx query error -  http client: no complete answer from 127.0.0.1:" +
                               std::to_string(hung.port()) + " within 500ms");
  // The fetch failed, so Copy never ran Create.
  EXPECT_EQ(Dump(), "no table");
}

TEST_F(CopyTest, AnswerLargerThanTheBoundFailsWithoutBeingKept) {
  auto& server = InfluxdEnvironment::Server();
  std::string points;
  // 2000 points with distinct times: more than 4KiB of JSON, less than 1MiB.
  for (int i = 0; i < 2000; ++i) points += "bigAnswer v=" + std::to_string(i) + " " + std::to_string(1765800000000000000 + i) + "\n";
  server.Write(points);
  Use(server.URL());
  const std::uint64_t saved = MaxAnswer;
  struct Case {
    std::uint64_t bound;
    std::string error;
  } cases[] = {
      {4 << 10, "influx query error -  influx answer larger than 4KiB (VARNOK_INFLUX_MAX_ANSWER)"},
      {1000, "influx query error -  influx answer larger than 1000B (VARNOK_INFLUX_MAX_ANSWER)"},
      {0, ""},  // no bound
      {1 << 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    // MaxAnswer is read for each query, so each case sets it before Into; zero lifts the bound.
    MaxAnswer = c.bound;
    auto t = MakeTable("T", "v Real", {"v"});
    EXPECT_EQ(Into(t, "SELECT v FROM bigAnswer").message(), c.error);
    auto g = store_->Lock();
    ASSERT_FALSE(g.db().Exec("DROP TABLE IF EXISTS T"));
  }
  // Restored here because the fixture saves only URL and Timeout.
  MaxAnswer = saved;
}

TEST(SizeText, ParsesWholeNumbersWithBinaryUnits) {
  struct Case {
    const char* text;
    std::uint64_t size;  // 0 with an error
    bool ok;
  } cases[] = {
      {"0", 0, true},          {"1000", 1000, true},     {"12B", 12, true},  {"4KiB", 4096, true},
      {"256MiB", 256u << 20, true}, {"2GiB", 2ull << 30, true}, {"1TiB", 1ull << 40, true},
      {"", 0, false},          {"MiB", 0, false},       {"1.5GiB", 0, false}, {"-1", 0, false},
      {"10 MiB", 0, false},    {"10mb", 0, false},      {"99999999999999TiB", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // "-1" carries a sign the unsigned parse refuses, "1.5GiB" leaves ".5GiB" as an unknown unit,
    // and the TiB case overflows 64 bits when shifted.
    auto r = ParseSize(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r.value(), c.size);
    }
  }
}

// Report calls that ask InfluxDB at the same time: at most MaxReports of them have a query out or
// hold answers; the others wait before asking.
TEST_F(Source, FetchesOfAtMostMaxReportsCallsAtOnce) {
  std::mutex mu;
  int inFlight = 0, most = 0;
  StandIn slow([&](StandIn&, int fd) {
    StandIn::ReadHead(fd);
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++inFlight);
    }
    // 100ms per request, so requests from different calls overlap wherever the limit allows.
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    StandIn::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"results\":[{\"statement_id\":0}]}\n");
  });
  Use(slow.url());
  const int saved = MaxReports;
  struct Case {
    int maxReports;
    int most;  // queries out at once: two a call
  } cases[] = {{1, 2}, {2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxReports);
    // With two queries a call, sent in parallel, MaxReports calls give at most twice as many
    // requests at once: 1 gives 2, 2 gives 4.
    MaxReports = c.maxReports;
    most = 0;
    std::vector<std::jthread> calls;
    // Four calls, more than either limit, so some must wait for a place.
    for (int i = 0; i < 4; ++i) {
      calls.emplace_back([] {
        Answers a = Fetch({"SELECT v FROM m", "SELECT w FROM m"});
        EXPECT_EQ(a.size(), 2u);
        EXPECT_TRUE(a.Take(1).answer.ok());
        // The second Take of the same index gives the error, numbered from 1.
        EXPECT_EQ(a.Take(1).answer.error().message(), "no InfluxDB answer number 2 was fetched for this call");
        // Holding the answers holds the place.
        std::this_thread::sleep_for(50ms);
      });
    }
    // Clearing joins every jthread, so all calls have ended before the peak is read.
    calls.clear();
    EXPECT_EQ(most, c.most);
  }
  MaxReports = saved;
}

}  // namespace
}  // namespace filter::influx
