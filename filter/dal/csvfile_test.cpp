/*
 * These tests check LoadTable end to end. Each fixture load recreates table t in an in-memory
 * database, writes a file in a temporary directory and loads it under the store's lock, while
 * LogCapture collects the log lines. Rows are read back in insertion order. The table-driven cases
 * cover splitting, padding, quote and blank trimming, the line-length limit, header and file
 * failures, and exact error texts, and they show that rows inserted before a failure stay.
 * colToMap and findCol are also checked directly against a header with a repeated name.
 */
#include "filter/dal/csvfile.h"

#include <gtest/gtest.h>

#include <regex>

#include "filter/dal/dal_testing.h"
#include "filter/dal/store.h"

namespace filter::dal {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;
using Table = std::vector<std::vector<std::string>>;

class LoadTableTest : public ::testing::Test {
 protected:

  // Creates table t with `defs`, writes `content` to a file and loads it.
  platform::Error Load(std::string_view content, std::vector<std::string> columns,
                       const std::string& defs = "a Text, b Text, c Text") {
    // The table is dropped and recreated on each call, so every loop case starts empty.
    EXPECT_FALSE(db_->Exec("DROP TABLE IF EXISTS t; CREATE TABLE t (" + defs + ");"));
    WriteFile(file_, content);
    std::string names, marks;
    // Column names come from a query on the still empty table, giving one "?" per column in table
    // order. For example, "a Text, b Text, c Text" yields "INSERT INTO t (a, b, c) values (?, ?,
    // ?);".
    auto rows = db_->Query("SELECT * FROM t");
    for (const auto& n : rows.value().Columns()) {
      names += (names.empty() ? "" : ", ") + n;
      marks += marks.empty() ? "?" : ", ?";
    }
    // The lock is held only for the load itself. Rows() then queries db_ after the Guard has been
    // released.
    dblock::Guard g = store_.Lock();
    return LoadTable(g, file_, columns, "INSERT INTO t (" + names + ") values (" + marks + ");");
  }

  Table Rows() {
    Table out;
    // Ordering by rowid returns rows in insertion order, which is the order of the file's lines.
    auto rows = db_->Query("SELECT * FROM t ORDER BY rowid");
    std::vector<std::string> v;
    while (rows.value().Next()) {
      EXPECT_FALSE(rows.value().Scan(v));
      out.push_back(v);
    }
    return out;
  }

  // Tests set tables up through db_ directly: nothing else runs while they do.
  std::shared_ptr<platform::sql::Database> db_ = platform::sql::Database::OpenMemory().value();
  // store_ is declared after db_ so that db_ is already built when store_ is initialized from it.
  Store store_{db_};
  TempDir dir_;
  // The file lives inside the temporary directory, so every test starts from a fresh path.
  std::string file_ = dir_ / "data.csv";
  LogCapture log_;
};

TEST_F(LoadTableTest, SplitsPadsAndStripsLikeTheSmallReaderItIs) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> columns;
    std::string defs;
    Table want;
  };
  const std::string abc = "a Text, b Text, c Text";
  // Notable cases: a tab counts as the separator only after the header's first byte. Trimming
  // removes every quote at a value's ends, and only blanks around the whole line. A line of only
  // separators is kept as empty values. The byte order mark stays in the first header name. An
  // empty file has one empty header name and yields no rows.
  const Case cases[] = {
      {"tab separator", "SiteID\tName\nA1\tAcme, Inc\nB2\t Beta \n", {}, "s Text, n Text",
       {{"A1", "Acme, Inc"}, {"B2", " Beta"}}},
      {"leading tab alone is no separator", "\tx,y\n1,2\n", {}, "p Text, q Text", {{"1", "2"}}},
      {"wanted columns in their own order", "SiteID,Region,Name\nA1,East,Acme\n", {"Name", "SiteID"},
       "n Text, s Text", {{"Acme", "A1"}}},
      {"a column wanted twice", "x,y\n1,2\n", {"y", "y"}, "p Text, q Text", {{"2", "2"}}},
      {"all columns in file order", "x,y,z\n1,2,3\n", {}, abc, {{"1", "2", "3"}}},
      {"short lines padded", "x,y,z\na,b\n", {}, abc, {{"a", "b", ""}}},
      {"pieces beyond the header ignored", "x,y\n1,2,3,4\n", {}, "p Text, q Text", {{"1", "2"}}},
      {"quotes split like anything else", "x,y,z\n\"x,y\",z\n", {}, abc, {{"x", "y", "z"}}},
      {"all quotes at both ends go", "x\n\"\"He\"\"\"\n\"a\"b\"\n", {}, "p Text", {{"He"}, {"a\"b"}}},
      {"blanks around the line go, around values stay", "x,y\n  a , b  \n", {}, "p Text, q Text",
       {{"a ", " b"}}},
      {"blank lines skipped, separators-only kept", "x,y,z\n\n   \nx,y,z\n,,\n", {}, abc,
       {{"x", "y", "z"}, {"", "", ""}}},
      {"windows line ends", "x,y\r\n1,2\r\n3,4\r\n", {"y"}, "q Text", {{"2"}, {"4"}}},
      {"last line without line feed", "x\n1\n2", {}, "p Text", {{"1"}, {"2"}}},
      {"tabs are not blanks", "x\ty\n\t\n", {}, "p Text, q Text", {{"", ""}}},
      {"byte order mark kept in the first name", "\xEF\xBB\xBFid,n\n7,x\n", {}, "p Text, q Text",
       {{"7", "x"}}},
      {"header only", "x,y,z\n", {}, abc, {}},
      {"empty file", "", {}, "p Text", {}},
      {"declared type decides storage", "n\n42\n", {}, "p Integer", {{"42"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error err = Load(c.content, c.columns, c.defs);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Rows(), c.want);
  }
  // Table t still holds the last case's "p Integer" column, so this checks that the text "42" was
  // stored as an integer through SQLite's column affinity.
  auto typed = db_->Query("SELECT typeof(p) FROM t");
  ASSERT_TRUE(typed.value().Next());
  std::vector<std::string> v;
  ASSERT_FALSE(typed.value().Scan(v));
  EXPECT_EQ(v[0], "integer");
}

TEST_F(LoadTableTest, LogsLoadingTheColumnMapAndTheCount) {
  ASSERT_FALSE(Load("SiteID,Region,Name\nA1,East,Acme\n\nB2,West,Beta\n", {"SiteID", "Name"},
                    "s Text, n Text"));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[Loading  " + file_ + "]");
  // Indexes are header positions: Name is third in the file, so index 2. The blank line between
  // the rows is skipped, giving 2 records.
  EXPECT_EQ(lines[1], "[Column filter: [{0 SiteID} {2 Name}]]");
  std::smatch m;
  // The elapsed time varies, so any number with one of the four units is accepted.
  EXPECT_TRUE(std::regex_match(lines[2], m,
                               std::regex("Successfully loaded 2 records from file " + file_ +
                                          " in [0-9.]+(ns|µs|ms|s)\\.")))
      << lines[2];
}

TEST_F(LoadTableTest, MissingColumnLoadsNothingAndLogsAnEmptyMap) {
  // The byte order mark is part of the first header name.
  platform::Error err = Load("\xEF\xBB\xBFSiteID,Name\nA1,Acme\n", {"SiteID"}, "s Text");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Could not find column SiteID in header");
  EXPECT_TRUE(Rows().empty());
  // On a missing column the map is still logged, as an empty list, before the error returns.
  EXPECT_EQ(log_.Count("[Column filter: []]"), 1u);
  EXPECT_EQ(log_.Count("Successfully loaded"), 0u);
}

TEST_F(LoadTableTest, LineLengthLimitCountsEveryByteBeforeTheLineFeed) {
  // Exactly the longest line the reader accepts before its line feed.
  const std::string longest(65535, 'x');
  struct Case {
    const char* name;
    std::string content;
    size_t rowsKept;
    bool fails;
  };
  // Limits are traced through the reader's scan window of 65,536 bytes. 65,535 x's and the line
  // feed fit, so that line loads. With a y added, the line feed falls outside the window and the
  // line fails. A carriage return also counts: x's plus \r make 65,536 bytes before the line feed.
  const Case cases[] = {
      {"65,535 bytes load", "h\na\n" + longest + "\nb\n", 3, false},
      {"65,535 bytes at the end without line feed", "h\na\n" + longest, 2, false},
      {"65,536 bytes fail, earlier rows stay", "h\na\n" + longest + "y\nb\n", 1, true},
      {"65,536 bytes at the end fail", "h\na\n" + longest + "y", 1, true},
      {"a carriage return counts", "h\r\na\r\n" + longest + "\r\nb\r\n", 1, true},
      {"a long header fails before any row", longest + "y\na\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    platform::Error err = Load(c.content, {}, "p Text");
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    // A failing case keeps the rows read before the long line. For example, "a" is in the batch
    // that is inserted before the reader's error is returned, giving 1 row kept.
    EXPECT_EQ(Rows().size(), c.rowsKept);
    EXPECT_EQ(log_.Count("Successfully loaded"), c.fails ? 0u : 1u);
    if (c.fails) {
      // Every failure message names the file loaded.
      EXPECT_NE(err.message().find(file_), std::string::npos) << err.message();
    }
  }
}

TEST_F(LoadTableTest, HeaderThatCannotBeReadEndsTheLoadBeforeTheColumnMap) {
  const std::string tooLong(65536, 'h');
  struct Case {
    const char* name;
    std::string file;  // written when not empty; otherwise the directory is loaded
    std::vector<std::string> columns;
    std::string error;
  } cases[] = {
      {"long header, all columns", tooLong + "\na\n", {}, "line too long in "},
      {"long header, wanted columns", tooLong + "\na\n", {"p"}, "line too long in "},
      {"read error, wanted columns", "", {"p"}, "read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ASSERT_FALSE(db_->Exec("DROP TABLE IF EXISTS t; CREATE TABLE t (p Text);"));
    std::string name = file_;
    if (c.file.empty()) {
      // With no content given, the temporary directory itself is loaded. Opening it succeeds, but
      // the first read fails, so the message starts with "read " and the path.
      name = dir_.path();
    } else {
      WriteFile(file_, c.file);
    }
    platform::Error err = LoadTable(*db_, name, c.columns, "INSERT INTO t (p) values (?);");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.error + name)) << err.message();
    // No "Column filter:" line appears, because a header that cannot be read returns before the
    // map is logged.
    EXPECT_EQ(log_.Count("Column filter:"), 0u);
    EXPECT_EQ(log_.Count("Successfully loaded"), 0u);
    EXPECT_TRUE(Rows().empty());
  }
}

TEST_F(LoadTableTest, FailuresReturnTheCauseAndKeepEarlierRows) {
  dblock::Guard g = store_.Lock();
  // A statement that cannot be prepared wins over a file that cannot be opened.
  platform::Error noTable = LoadTable(g, dir_ / "missing.csv", {}, "INSERT INTO nope VALUES (?)");
  ASSERT_TRUE(noTable);
  EXPECT_EQ(noTable.message(), "no such table: nope");

  ASSERT_FALSE(db_->Exec("CREATE TABLE t (a Text PRIMARY KEY, b Text);"));
  platform::Error noFile = LoadTable(g, dir_ / "missing.csv", {}, "INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(noFile);
  EXPECT_EQ(noFile.message(), "open " + (dir_ / "missing.csv") + ": no such file or directory");

  // A directory opens read-only but fails on read, so the error is a read error naming the path.
  platform::Error isDir = LoadTable(g, dir_.path(), {}, "INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(isDir);
  EXPECT_EQ(isDir.message(), "read " + dir_.path() + ": is a directory");

  WriteFile(file_, "a,b\n1,x\n2,y\n1,z\n3,w\n");
  // The fourth line repeats key 1, so its insert fails. Each row commits on its own, so 1,x and
  // 2,y stay; 3,w after the failure is never inserted.
  platform::Error dup = LoadTable(g, file_, {}, "INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.message(), "UNIQUE constraint failed: t.a");
  EXPECT_EQ(Rows(), (Table{{"1", "x"}, {"2", "y"}}));

  // Only one column is mapped while the statement has two placeholders, so the first insert's Exec
  // fails with an argument-count error.
  platform::Error count = LoadTable(g, file_, {"a"}, "INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(count);
  EXPECT_EQ(count.message(), "sql: expected 2 arguments, got 1");
  // No prepared statement is left on the connection after a failed load: load() resets the insert
  // under the lock before returning the error.
  EXPECT_EQ(sqlite3_next_stmt(db_->handle(), nullptr), nullptr);
}

TEST(ColToMap, MapsWantedNamesToHeaderPositions) {
  const std::vector<std::string> headers = {"SiteID", "Region", "Name", "Name"};
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::pair<int, std::string>> want;
    std::string err;
  };
  const Case cases[] = {
      {{}, {{0, "SiteID"}, {1, "Region"}, {2, "Name"}, {3, "Name"}}, ""},
      {{"Name", "SiteID"}, {{2, "Name"}, {0, "SiteID"}}, ""},
      {{"Region", "Region"}, {{1, "Region"}, {1, "Region"}}, ""},
      {{"Name", "siteid"}, {}, "Could not find column siteid in header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    auto got = colToMap(c.targets, headers);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok());
    std::vector<std::pair<int, std::string>> pairs;
    for (const auto& ci : got.value()) pairs.emplace_back(ci.Index, ci.Name);
    EXPECT_EQ(pairs, c.want);
  }
  EXPECT_EQ(findCol("Name", headers), 2);
  EXPECT_EQ(findCol("name", headers), -1);
  // The header holds "Name" twice, at positions 2 and 3: loading every column keeps both, while a
  // named target takes the first match. Matching is byte-exact, so "siteid" fails against "SiteID"
  // and the whole map becomes the error. The empty name matches the empty header at position 1.
  EXPECT_EQ(findCol("", {"a", ""}), 1);
}

}  // namespace
}  // namespace filter::dal
