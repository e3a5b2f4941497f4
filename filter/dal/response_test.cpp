/*
 * Tests WriteRows2 and its helpers against an in-memory SQL database wrapped in a Store. The
 * fixture runs a query, takes the store lock and streams the rows into a writer. PieceWriter keeps
 * each write apart, so tests can check where the pieces split. BrokenWriter fails every write. The
 * kBegin, kMiddle and kEnd constants must match the fixed pieces in response.cpp byte for byte.
 * Tests also check that the row count is logged only after the lock is released, and that
 * sqlite3_next_stmt finds no open statement, which shows `rows` was closed.
 */
#include <gtest/gtest.h>

#include "filter/dal/response.h"
#include "filter/dal/store.h"
#include "filter/dal/dal_testing.h"

namespace filter::dal {
namespace {

using testing::LogCapture;

// Keeps every write apart, to see that the response is streamed piece by piece.
class PieceWriter : public platform::http::Recorder {
 public:
  platform::Error Write(std::string_view data) override {
    pieces.emplace_back(data);
    return Recorder::Write(data);
  }
  std::vector<std::string> pieces;
};

// A client that went away: every write fails.
class BrokenWriter : public platform::http::Recorder {
 public:
  platform::Error Write(std::string_view) override {
    ++writes;
    return platform::Error("broken pipe");
  }
  int writes = 0;
};

const std::string kBegin = "[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n";
const std::string kMiddle = "\n ],\n    \"rows\": [\n\t";
const std::string kEnd = "\n\t ]\n  }\n]\n";

class ResponseTest : public ::testing::Test {
 protected:

  // The query is prepared before the lock is taken and stepped under it. The guard dies when this
  // returns, so the deferred "Returned N rows" line is logged on return.
  platform::Error Write(const std::string& sql, platform::http::ResponseWriter& w) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    dblock::Guard g = store_.Lock();
    return WriteRows2(g, rows.value(), numberColumns_, w);
  }

  // Tests set tables up through db_ directly: nothing else runs while they do.
  std::shared_ptr<platform::sql::Database> db_ = platform::sql::Database::OpenMemory().value();
  Store store_{db_};
  // The fragment is lower-case because only the column name is lower-cased: "Servers" becomes
  // "servers", which contains "server", so it is typed "number".
  std::vector<std::string> numberColumns_{"server"};
  LogCapture log_;
};

TEST_F(ResponseTest, RowCountIsLoggedOnceTheLockIsReleased) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE s (v Text); INSERT INTO s VALUES ('a'), ('b');"));
  PieceWriter w;
  auto rows = db_->Query("SELECT v FROM s");
  ASSERT_TRUE(rows.ok());
  {
    dblock::Guard g = store_.Lock();
    ASSERT_FALSE(WriteRows2(g, rows.value(), numberColumns_, w));
    // The log line waits in Guard::AfterUnlock; it appears only once the scope below ends and the
    // guard is destroyed.
    EXPECT_TRUE(log_.Lines().empty());  // writing a log line keeps nobody from the database
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Returned 2 rows"});
}

TEST_F(ResponseTest, WorkedExampleIsElevenExactLines) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE s (SiteID Text, Servers Integer);"
                         "INSERT INTO s VALUES ('A1', 5), ('B2', 7);"));
  PieceWriter w;
  ASSERT_FALSE(Write("SELECT SiteID, Servers FROM s ORDER BY SiteID", w));
  // The second header ends in two spaces before the brace because writeColumnHeaders uses a
  // different closing for every column after the first. The column separator "," is its own write,
  // while a row's separator rides inside that row's write.
  EXPECT_EQ(w.body(),
            "[\n"
            "  {\n"
            "    \"type\": \"table\",\n"
            "    \"columns\": [\n"
            "{ \"text\": \"SiteID\",\"type\":\"text\" },{ \"text\": \"Servers\",\"type\":\"number\"  }\n"
            " ],\n"
            "    \"rows\": [\n"
            "\t[\"A1\",5],[\"B2\",7]\n"
            "\t ]\n"
            "  }\n"
            "]\n");
  // Streamed: one write per row, the separator before it included.
  EXPECT_EQ(w.pieces, (std::vector<std::string>{kBegin, "{ \"text\": \"SiteID\",\"type\":\"text\" }", ",",
                                                "{ \"text\": \"Servers\",\"type\":\"number\"  }", kMiddle,
                                                "[\"A1\",5]", ",[\"B2\",7]", kEnd}));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Returned 2 rows"});
  // No prepared statement is left on the connection, so WriteRows2 closed `rows` on the success
  // path.
  EXPECT_EQ(sqlite3_next_stmt(db_->handle(), nullptr), nullptr);
}

TEST_F(ResponseTest, ColumnTypesFollowTheNameRules) {
  struct Case {
    std::vector<std::string> numberColumns;
    const char* column;
    const char* type;
  };
  // "Server" never matches because fragments are not lower-cased. An empty fragment matches every
  // name, since find("") returns 0. The DateCreated test compares exactly, so "datecreated" stays
  // text. The "First" column's type depends on the fragments, which is why the body check reuses
  // types[0].
  const Case cases[] = {
      {{"server"}, "Servers", "number"},
      {{"Server"}, "Servers", "text"},
      {{"count", "server"}, "ServerCount", "number"},
      {{"server"}, "DateCreated", "time"},
      {{"date"}, "DateCreated", "time"},
      {{"server"}, "datecreated", "text"},
      {{""}, "Anything", "number"},
      {{}, "Servers", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + ::testing::PrintToString(c.numberColumns));
    platform::http::Recorder w;
    auto types = writeColumnHeaders(w, {"First", c.column}, c.numberColumns);
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[1], c.type);
    EXPECT_EQ(w.body(), "{ \"text\": \"First\",\"type\":\"" + types[0] + "\" },{ \"text\": \"" +
                            c.column + "\",\"type\":\"" + c.type + "\"  }");
  }
}

TEST_F(ResponseTest, ValuesAreWrittenByTheirColumnType) {
  numberColumns_ = {"num"};
  struct Case {
    const char* expr;
    const char* column;
    const char* want;
  };
  // The real 2500000.0 scans as "2.5e+06", which isJSONNumber accepts, so it is bare in a number
  // column and quoted in a text one. '007', '' and 'n/a' fail isJSONNumber and are quoted even in
  // a number column. A DateCreated integer is bare, but an ISO date string is quoted.
  const Case cases[] = {
      {"2500000.0", "num", "2.5e+06"},
      {"2500000.0", "txt", "\"2.5e+06\""},
      {"-0.5", "num", "-0.5"},
      {"'42'", "num", "42"},
      {"1588291200", "DateCreated", "1588291200"},
      {"''", "num", "\"\""},
      {"'n/a'", "num", "\"n/a\""},
      {"'007'", "num", "\"007\""},
      {"'2020-05-01T10:00:00Z'", "DateCreated", "\"2020-05-01T10:00:00Z\""},
      {"'say \"hi\" \\ now'", "txt", "\"say \\\"hi\\\" \\\\ now\""},
      {"'tab\tline\nret\r' || char(1) || char(31)", "txt", "\"tab\\tline\\nret\\r\\u0001\\u001f\""},
      {"'h\xC3\xA9llo'", "txt", "\"h\xC3\xA9llo\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " as " + c.column);
    PieceWriter w;
    ASSERT_FALSE(Write(std::string("SELECT ") + c.expr + " AS " + c.column, w));
    ASSERT_GE(w.pieces.size(), 2u);
    // With one row, the next-to-last piece is that row: the last is kEnd, and the first row gets
    // no leading comma.
    EXPECT_EQ(w.pieces[w.pieces.size() - 2], std::string("[") + c.want + "]");
  }
}

TEST_F(ResponseTest, EdgeShapesOfTheTable) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE one (Name Text); INSERT INTO one VALUES ('a'), ('b');"));
  platform::http::Recorder empty;
  // WHERE 0 yields no rows: the headers are still written, kMiddle runs straight into kEnd, and a
  // count of 0 is logged.
  ASSERT_FALSE(Write("SELECT Name FROM one WHERE 0", empty));
  EXPECT_EQ(empty.body(), kBegin + "{ \"text\": \"Name\",\"type\":\"text\" }" + kMiddle + kEnd);
  EXPECT_EQ(log_.Count("Returned 0 rows"), 1u);

  platform::http::Recorder single;
  ASSERT_FALSE(Write("SELECT Name FROM one ORDER BY Name", single));
  EXPECT_EQ(single.body(),
            kBegin + "{ \"text\": \"Name\",\"type\":\"text\" }" + kMiddle + "[\"a\"],[\"b\"]" + kEnd);

  platform::http::Recorder escaped;
  // The SQL identifier "a""b" names the column a"b, and the header must escape that quote.
  ASSERT_FALSE(Write("SELECT 1 AS \"a\"\"b\"", escaped));
  EXPECT_NE(escaped.body().find("{ \"text\": \"a\\\"b\",\"type\":\"text\" }"), std::string::npos);
}

TEST_F(ResponseTest, NullEndsTheResponseAfterThePreviousRow) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE n (SiteID Text, Servers Integer);"
                         "INSERT INTO n VALUES ('A1', 5), ('B2', NULL), ('C3', 7);"));
  platform::http::Recorder w;
  // Scan fails on the NULL in the second row. WriteRows2 closes `rows` and returns before the
  // closing piece and before registering the log line, so the body stops after ["A1",5].
  platform::Error err = Write("SELECT SiteID, Servers FROM n ORDER BY SiteID", w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "sql: Scan error on column index 1, name \"Servers\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(w.body(), kBegin +
                          "{ \"text\": \"SiteID\",\"type\":\"text\" },"
                          "{ \"text\": \"Servers\",\"type\":\"number\"  }" +
                          kMiddle + "[\"A1\",5]");
  EXPECT_EQ(log_.Count("Returned"), 0u);
  EXPECT_EQ(sqlite3_next_stmt(db_->handle(), nullptr), nullptr);
}

TEST_F(ResponseTest, SteppingErrorEndsWithoutTheClosingPiece) {
  platform::http::Recorder w;
  platform::Error err =
      Write("SELECT x FROM (SELECT 1 AS x UNION ALL SELECT abs(-9223372036854775807 - 1))", w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "integer overflow");
  EXPECT_EQ(w.body().find(kEnd), std::string::npos);
}

// A row that cannot be written (the client is gone, or the answer was cut) ends the stepping:
// nobody reads the rest, and others wait for the database meanwhile.
TEST_F(ResponseTest, AFailedRowWriteStopsTheStepping) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE s (SiteID Text); INSERT INTO s VALUES ('A1'), ('B2'), ('C3');"));
  BrokenWriter w;
  ASSERT_FALSE(Write("SELECT SiteID FROM s", w));
  // The failed row write breaks the loop before count is incremented. Because rows.Err is clear,
  // the end piece is still attempted and "Returned 0 rows" is logged.
  EXPECT_EQ(w.writes, 1 + 1 + 1 + 1 + 1);  // begin, the column, middle, the first row, end
  EXPECT_EQ(log_.Count("Returned 0 rows"), 1u);
}

TEST(JsonText, NumbersAsJsonWritesThem) {
  // "-0" passes through the leading-zero branch. "01" fails because nothing is read after that
  // zero, so i stops short of the end.
  for (const char* yes : {"0", "-0", "5", "-12", "0.5", "1.5e+06", "1e-05", "2E10", "123456"}) {
    EXPECT_TRUE(isJSONNumber(yes)) << yes;
  }
  for (const char* no : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "NaN", "+Inf", " 1", "1 ",
                         "0x10", "1,5"}) {
    EXPECT_FALSE(isJSONNumber(no)) << no;
  }
}

}  // namespace
}  // namespace filter::dal
