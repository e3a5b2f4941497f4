/*
 * Tests the dashboard SQL layer: first the text helpers UnQuoteRegEx, Squash and Inlist against
 * tables of inputs, then Query and Search run through a Store over the service's in-memory
 * database. QueryTest seeds a Sites table in SetUp and reads answers through recording writers.
 * Subclasses of the recorder watch the database lock while writing, count bytes, or slow each
 * write down. A log capture checks what the rewriting and Search report. The last tests drive the
 * SQL time limit, both as set on the Store and as read from VARNOK_SQL_TIME_LIMIT.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <thread>

#include "filter/dal/query.h"
#include "filter/dal/store.h"
#include "filter/dal/dal_testing.h"

namespace filter::dal {
namespace {

using testing::LogCapture;
using testing::TempDir;

TEST(UnQuoteRegEx, RewritesPatternListsOfMarkedStatements) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only the first seven inputs start with "!". The leading-blank, unmarked and empty inputs come
  // back unchanged. The "!=" case shows that every "!" is removed, not only the mark. The a\-b
  // case shows that only \. and \+ lose their backslash.
  const Case cases[] = {
      {"!select Name from Sites where Partner in /(Acme|Beta\\.net)/",
       "select Name from Sites where Partner in ('Acme','Beta.net')"},
      {"!select Name from Sites where Partner in (/(Acme|Beta)/)",
       "select Name from Sites where Partner in ('Acme','Beta')"},
      {"!select Name from Sites where Partner in ('Acme|Beta')",
       "select Name from Sites where Partner in ('Acme','Beta')"},
      {"!select x from T where y in /(Acme)/", "select x from T where y in ('Acme')"},
      {"!select * from T where a != 'x'", "select * from T where a = 'x'"},
      {"!select x from T where y in /(a\\-b|c\\+d)/", "select x from T where y in ('a\\-b','c+d')"},
      {"!select x from T where y in (/a|b/)", "select x from T where y in ('a','b')"},
      {" !select x from T where y in /(a|b)/", " !select x from T where y in /(a|b)/"},
      {"select x from T where y in /(a|b)/", "select x from T where y in /(a|b)/"},
      {"", ""},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnQuoteRegEx(c.in), c.want);
  }
  // Only marked statements are rewritten, and each rewrite is logged with its length.
  EXPECT_EQ(log.Count("Rewrote ("), 7u);
  // The length counts the rewritten text: "select x from T where y in ('Acme')" is 35 characters.
  EXPECT_EQ(log.Count("Rewrote (35): select x from T where y in ('Acme')"), 1u);
}

TEST(UnQuoteRegEx, LogsLongStatementsShortened) {
  LogCapture log;
  std::string tail(300, 'x');
  // Once the "!" is gone the text is 8 + 300 + 1 = 309 bytes. Squash keeps its first 150 bytes,
  // then "...", then its last 147, which start at 309 - 147 = 162.
  std::string out = UnQuoteRegEx("!select '" + tail + "'");
  ASSERT_EQ(out.size(), 309u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Rewrote (309): " + out.substr(0, 150) + "..." +
                                                  out.substr(309 - 147)});
}

TEST(Squash, ShortensOnlyTextsLongerThanTheSize) {
  const std::string s256(256, 'a');
  // 257 bytes, one past the size. The result is 150 + 3 + 147 = 300 bytes, and the tail is s257
  // from 257 - 147 = 110.
  const std::string s257 = std::string(150, 'b') + std::string(107, 'c');
  EXPECT_EQ(Squash(s256, 150, 256), s256);
  EXPECT_EQ(Squash(s257, 150, 256), std::string(150, 'b') + "..." + s257.substr(110));
  EXPECT_EQ(Squash(s257, 150, 256).size(), 300u);
  EXPECT_EQ(Squash("", 150, 256), "");
  // When the text is shorter than 147 bytes, the tail is the whole text, so "abcdef" follows the
  // dots complete.
  EXPECT_EQ(Squash("abcdef", 2, 4), "ab...abcdef");
}

TEST(Inlist, TurnsListArgumentsIntoSqlValueLists) {
  // Traced: "(a|b]" drops its last character unlooked-at. "(" and "()" have an empty inside, which
  // still gives one quoted empty member. Unquoted, an empty first member leaves the output empty,
  // so i:(|5) gets no comma and gives 5. i:(1||2) keeps its middle empty member as 1,,2.
  const std::pair<const char*, const char*> cases[] = {
      {"(a|b|c)", "'a','b','c'"}, {"i:(1|2)", "1,2"}, {"x", "'x'"},     {"i:7", "7"},
      {"", "''"},                 {"()", "''"},       {"i:(|5)", "5"},  {"(a|)", "'a',''"},
      {"(a|b]", "'a','b'"},       {"(", "''"},        {"i:(", ""},      {"i:", ""},
      {"(O'Brien)", "'O'Brien'"}, {"i:(1||2)", "1,,2"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Inlist(in), want);
  }
}

// ---- Query and Search over a real database ----

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Servers is the only integer column; the three rows are what every QueryTest case counts on.
    ASSERT_FALSE(db_->Exec(
        "CREATE TABLE Sites (SiteID Text, Partner Text, Servers Integer);"
        "INSERT INTO Sites VALUES ('A1', 'Acme', 5), ('B2', 'Beta', 7), ('C3', 'Gamma', 2);"));
  }

  // Runs Query and returns only the rows part of the table response.
  std::string RowsOf(std::string_view target, platform::Error* err = nullptr) {
    platform::http::Recorder rec;
    platform::Error e = Query(store_, target, rec);
    if (err) *err = e;
    if (e) return "";
    const std::string& b = rec.body();
    // The marker, quote-rows-quote, colon, blank, bracket, newline and tab, is 11 characters, so
    // from lands on the first row.
    size_t from = b.find("\"rows\": [\n\t") + 11;
    return b.substr(from, b.find("\n\t ]") - from);
  }

  // Tests set tables up through db_ directly: nothing else runs while they do.
  std::shared_ptr<platform::sql::Database> db_ = InitInMemoryDB();  // the service's own handle
  // In these tests "server" decides which columns are written bare: Servers and ServerCount are,
  // while a column like "one" is quoted, so select 1 as one gives ["1"].
  Store store_{db_, {"server"}};
  LogCapture log_;
};

TEST_F(QueryTest, RewritesMarkedTargetsBeforeRunningThem) {
  struct Case {
    const char* target;
    const char* rows;
  };
  // /{Acme,Gamma}/ becomes ('Acme|Gamma') and then ('Acme','Gamma'). The != case runs as = 'Acme'
  // because every "!" is removed, so Acme's Servers 5 comes back bare.
  const Case cases[] = {
      {"!select SiteID from Sites where Partner in /(Acme|Beta)/ order by 1", "[\"A1\"],[\"B2\"]"},
      {"!select SiteID from Sites where Partner in /{Acme,Gamma}/ order by 1", "[\"A1\"],[\"C3\"]"},
      {"!select SiteID from Sites where Partner in /{Beta}/", "[\"B2\"]"},
      {"!select Servers from Sites where Partner != 'Acme' order by 1", "[5]"},
      {"select SiteID from Sites where Partner = 'Acme'", "[\"A1\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    platform::Error err;
    EXPECT_EQ(RowsOf(c.target, &err), c.rows);
    EXPECT_FALSE(err) << err.message();
  }
}

// Notes, for each write, whether it was made with the database lock held and waiting on.
class LockWatchingWriter : public platform::http::Recorder {
 public:
  explicit LockWatchingWriter(Store& store) : store_(store) {}
  // Returns the previous setting, so a guard that turns waiting off can put the old value back.
  bool SetWait(bool wait) override { return std::exchange(wait_, wait); }
  platform::Error Write(std::string_view data) override {
    // Checked at every write, so each piece written while Query or Search holds the lock is
    // counted, and counted again if waiting was on.
    bool locked = store_.Locked();
    writesUnderLock += locked;
    waitingWritesUnderLock += locked && wait_;
    return Recorder::Write(data);
  }
  bool waiting() const { return wait_; }
  int writesUnderLock = 0;
  int waitingWritesUnderLock = 0;

 private:
  Store& store_;
  bool wait_ = true;
};

TEST_F(QueryTest, NoWriteUnderTheLockWaitsForTheClient) {
  struct Case {
    const char* name;
    std::function<platform::Error(LockWatchingWriter&)> run;
    bool fails;
  } cases[] = {
      {"query", [&](auto& w) { return Query(store_, "select SiteID, Servers from Sites", w); }, false},
      {"query cut short by a NULL", [&](auto& w) { return Query(store_, "select 1 union all select null", w); },
       true},
      {"search", [&](auto& w) { return Search(store_, "select Partner, SiteID from Sites", w); }, false},
      {"search cut short by a NULL", [&](auto& w) { return Search(store_, "select 'a' union all select null", w); },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockWatchingWriter w(store_);
    platform::Error err = c.run(w);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    EXPECT_GT(w.writesUnderLock, 0);
    EXPECT_EQ(w.waitingWritesUnderLock, 0);
    // Whatever comes after (an error text, the end of the answer) may wait again.
    EXPECT_TRUE(w.waiting());
  }
}

TEST_F(QueryTest, BraceListRewriteTakesEveryLaterComma) {
  struct Case {
    const char* target;
    const char* error;
  };
  // The statement the database is given shows in its error.
  const Case cases[] = {
      {"!select SiteID, Partner from Sites where SiteID in /{A1,B2}/ order by SiteID, Partner",
       "near \"','\": syntax error"},
      {"!select SiteID from Sites where SiteID in /{A1}/ and Partner in /{Acme}/",
       "incomplete input"},
      {" !select SiteID from Sites where SiteID in /(A1)/", "unrecognized token: \"!\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    platform::http::Recorder rec;
    platform::Error err = Query(store_, c.target, rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(rec.body(), "");  // nothing written when the statement fails
  }
  // The second list is cut off: everything from its "/{" on is gone.
  EXPECT_EQ(log_.Lines().back(),
            "Rewrote (63): select SiteID from Sites where SiteID in ('A1') and Partner in ");
}

TEST_F(QueryTest, SearchAnswersTextValuePairsOnOneLine) {
  // The row with ID 102 has an empty Name and is skipped. SQL text literals keep the backslash as
  // is, so the last Name ends in one, and the answer escapes it along with the quotes.
  ASSERT_FALSE(db_->Exec("CREATE TABLE P (Name Text, ID Integer, Extra Text);"
                         "INSERT INTO P VALUES ('Acme', 101, 'x'), ('', 102, 'y'), ('Beta', 103, 'z'),"
                         " ('Say \"hi\"\\', 104, 'w');"));
  struct Case {
    const char* target;
    std::string body;
    long long count;
  };
  // A lone column serves as both text and value, and a third column is ignored. Both no rows and
  // only skipped rows answer [] with a count of 0.
  const Case cases[] = {
      {"select Name, ID from P where ID < 104 order by ID",
       "[{ \"text\" :\"Acme\", \"value\": \"101\"},{ \"text\" :\"Beta\", \"value\": \"103\"}]", 2},
      {"select Name from P where ID = 101", "[{ \"text\" :\"Acme\", \"value\": \"Acme\"}]", 1},
      {"select Name, ID, Extra from P where ID = 104",
       "[{ \"text\" :\"Say \\\"hi\\\"\\\\\", \"value\": \"104\"}]", 1},
      {"!select Name, ID from P where Name in /(Acme|Beta)/ order by 2",
       "[{ \"text\" :\"Acme\", \"value\": \"101\"},{ \"text\" :\"Beta\", \"value\": \"103\"}]", 2},
      {"select Name, ID from P where ID > 999", "[]", 0},
      {"select Name, ID from P where ID = 102", "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log_.Clear();
    platform::http::Recorder rec;
    platform::Error err = Search(store_, c.target, rec);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(rec.body(), c.body);
    auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Search]");
    // The count line comes last because Search logs it through AfterUnlock, once the lock is
    // released.
    EXPECT_EQ(lines.back(), "Returned " + std::to_string(c.count) + " rows");
  }
}

TEST_F(QueryTest, SearchFailuresKeepWhatWasWritten) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE P (Name Text, ID Integer);"
                         "INSERT INTO P VALUES ('Acme', 101), ('Beta', NULL), ('Gamma', 103);"));
  platform::http::Recorder rec;
  // Ordered by Name, Acme is written first, then Beta's NULL ID fails the scan. The body keeps
  // Acme's item with no closing bracket.
  platform::Error err = Search(store_, "select Name, ID from P order by Name", rec);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("converting NULL to string is unsupported"), std::string::npos);
  EXPECT_EQ(rec.body(), "[{ \"text\" :\"Acme\", \"value\": \"101\"}");

  platform::http::Recorder none;
  // A statement that fails to compile writes nothing, and the lock is free afterwards.
  platform::Error bad = Search(store_, "select nope from P", none);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "no such column: nope");
  EXPECT_EQ(none.body(), "");
  EXPECT_FALSE(store_.Locked());
}

// Dashboard SQL reaches the database as written, so what keeps it off the file system and away
// from the crash is the connection's own configuration; proved here through Query itself.
TEST_F(QueryTest, UnsafeStatementsFailWithoutTouchingTheFileSystem) {
  TempDir dir;
  struct Case {
    std::string target;
    std::string error;
  };
  // Every path lies inside dir, so the is_empty check after each case shows that no file was
  // created, whatever the error says.
  const Case cases[] = {
      // Refused by dashboard SQL's allowlist; the connection's own settings (no attached
      // databases, no two-argument fts3_tokenizer) hold behind it.
      {"ATTACH DATABASE '" + (dir / "a.db") + "' AS a", "not authorized"},
      {"VACUUM INTO '" + (dir / "v.db") + "'", "authorization denied"},
      {"select 1; VACUUM INTO '" + (dir / "w.db") + "'", "authorization denied"},
      {"SELECT fts3_tokenizer('bogus', x'4141414141414141')", "fts3tokenize disabled"},
      {"CREATE VIRTUAL TABLE w USING fts3(x, tokenize=bogus)", "not authorized"},
      {"PRAGMA temp_store_directory = '" + dir.path() + "'", "not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    platform::http::Recorder rec;
    platform::Error err = Query(store_, c.target, rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // Still alive, and the SQL the reports need still works.
  ASSERT_FALSE(db_->Exec("CREATE TEMPORARY TABLE Tmp as select SiteID, Servers * 2 as Servers from Sites"));
  // Each Servers value is doubled in Tmp: (5 + 7 + 2) × 2 = 28. It is written bare because
  // ServerCount contains "server".
  EXPECT_EQ(RowsOf("select sum(t.Servers) as ServerCount from Tmp t join Sites s using (SiteID)"), "[28]");
}

// A client that keeps nothing: counts the bytes of a long answer.
class CountingWriter : public platform::http::Recorder {
 public:
  // Accepts every piece and keeps only its length, so a long answer costs no memory.
  platform::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// A writer whose client takes its time over every piece.
class SlowClient : public platform::http::Recorder {
 public:
  platform::Error Write(std::string_view data) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return Recorder::Write(data);
  }
};

TEST_F(QueryTest, DashboardSqlIsBoundedByTheTimeItSpendsInTheDatabase) {
  store_.SetSqlTimeLimit(std::chrono::milliseconds(300));
  // An endless recursive count that yields no row, so only the time limit ends it.
  const std::string runaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  const std::string want =
      "interrupted: the statement ran longer than the SQL time limit of 300ms";
  {
    platform::http::Recorder rec;
    platform::Error err = Query(store_, runaway, rec);
    EXPECT_EQ(err.message(), want);
    // The opening piece goes out before any row is fetched, so it is in the body although the
    // statement was interrupted.
    EXPECT_TRUE(rec.body().starts_with("[\n  {\n")) << rec.body();  // the opening piece went out
  }
  {
    platform::http::Recorder rec;
    EXPECT_EQ(Search(store_, runaway, rec).message(), want);
  }
  {
    // Many short steps count too: rows streamed one by one run into the limit as well.
    CountingWriter rows;
    // Each row is cheap, but fetching up to fifty million of them adds up past 300 ms of database
    // time.
    platform::Error err = Query(store_, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 50000000) "
                                        "SELECT x FROM c", rows);
    EXPECT_EQ(err.message(), want);
    EXPECT_GT(rows.bytes, 100000u);  // thousands of rows went out before
  }
  // The lock is free and the connection answers, without the limit left behind.
  EXPECT_FALSE(store_.Locked());
  EXPECT_EQ(RowsOf("select 1 as one"), "[\"1\"]");

  // A slow client costs no database time: forty rows at well over a second of writing pass.
  SlowClient slow;
  platform::Error err = Query(store_, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 40) "
                                      "SELECT x FROM c", slow);
  EXPECT_FALSE(err) << err.message();
  // Forty rows at 15 ms per piece take far longer than 300 ms in all, yet no error comes back:
  // only the time spent in the database counts.
  EXPECT_NE(slow.body().find("[\"40\"]"), std::string::npos);

  // Zero bounds nothing; the service's own statements are never bounded.
  store_.SetSqlTimeLimit(std::chrono::nanoseconds(0));
  // count(*) is quoted because its name lacks "server". 200000 recursive steps pass with the limit
  // at zero.
  EXPECT_EQ(RowsOf("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 200000) SELECT count(*) FROM c"),
            "[\"200000\"]");
}

TEST(SqlTimeLimitFromEnv, ReadsTheDurationSyntax) {
  struct Case {
    const char* value;  // nullptr: unset
    long long ms;       // -1: an error
  };
  // Unset and empty both give 60000 ms. "0" is accepted, but the bare "5", the negative value and
  // plain words are errors.
  const Case cases[] = {{nullptr, 60000}, {"", 60000}, {"1s", 1000}, {"0", 0}, {"1m30s", 90000},
                        {"5", -1},        {"-1s", -1}, {"soon", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("VARNOK_SQL_TIME_LIMIT", c.value, 1);
    } else {
      ::unsetenv("VARNOK_SQL_TIME_LIMIT");
    }
    // Read at each call, so each case sees the value it just set.
    auto limit = SqlTimeLimitFromEnv();
    if (c.ms < 0) {
      ASSERT_FALSE(limit.ok());
      EXPECT_TRUE(limit.error().message().starts_with("VARNOK_SQL_TIME_LIMIT: ")) << limit.error().message();
    } else {
      ASSERT_TRUE(limit.ok()) << limit.error().message();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(limit.value()).count(), c.ms);
    }
  }
  ::unsetenv("VARNOK_SQL_TIME_LIMIT");
}

}  // namespace
}  // namespace filter::dal
