/*
 * Tests of the platform::sql layer over SQLite. Each test gets a fresh in-memory Database and
 * drives it through three calls: Query, which yields Rows to step with Next, read with Scan and
 * check with Err; Exec, for scripts of several statements; and Prepare, for statements run again
 * and again with text or typed Arg values. The second half checks the limits placed on dashboard
 * SQL: the Restricted scope with its allowlist, tables guarded by Protect, names held back by
 * Reserve and ReservePrefix, TimeLimit, the memory ceiling and the size caps. Most tests also
 * check, through NoOpenStatements, that each owner of a compiled statement finalizes it.
 */
#include "platform/sql/sql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::sql {
namespace {

namespace fs = std::filesystem;

// Gives each test its own in-memory connection, so tables made by one test never reach another;
// Reserve and ReservePrefix take no connection, so what they register is not tied to db_.
class SqlTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::OpenMemory();
    // A fatal failure here makes gtest skip the test body, so no test body runs without a
    // connection.
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = db.value();
  }

  // The single value of a one-row, one-column query, read as text.
  Result<std::string> One(const std::string& query) {
    // Query compiles the text, and a compile error is returned as it is.
    auto rows = db_->Query(query);
    if (!rows.ok()) return rows.error();
    // Next returns false both at the end and on a step error, so Err tells them apart; with
    // neither, the query simply had no row, reported as "no row".
    if (!rows.value().Next()) {
      return rows.value().Err() ? rows.value().Err() : Error("no row");
    }
    std::vector<std::string> v;
    // Scan fills v with every column of the current row as text and fails on NULL; only the first
    // value is returned, and at() throws if the row had no columns.
    if (Error err = rows.value().Scan(v)) return err;
    return v.at(0);
  }

  // Runs `text` the way a query does (compile, then step) and returns the first error.
  Error Run(const std::string& text) {
    // Query may fail at compile time, before any row is asked for; "no such table", for example,
    // comes back from here.
    auto rows = db_->Query(text);
    if (!rows.ok()) return rows.error();
    // Rows are stepped and discarded; what matters is whether any step failed, which Err reports
    // once Next returns false.
    while (rows.value().Next()) {
    }
    return rows.value().Err();
  }

  // Statements still open on the connection: every owner must have finalized its own.
  bool NoOpenStatements() { return sqlite3_next_stmt(db_->handle(), nullptr) == nullptr; }

  // Set by SetUp for every test; the helpers and all test bodies go through it.
  std::shared_ptr<Database> db_;
};

// Each case makes a one-column table with the declared type, inserts the literal and reads it back
// through One, so the text depends on both the stored class and the type name, matched in any
// letter case. For BOOLEAN, integers above zero read "true" and zero or below read "false", while
// text and reals pass through. For date types an integer counts as seconds up to 10^12 in
// magnitude and as milliseconds past it: 1588291200 and 1588291200000 name the same instant, and
// 1000000000001 reads 2001-09-09T01:46:40.001Z. Date text that does not parse reads as
// 0001-01-01T00:00:00Z.
TEST_F(SqlTest, ReadsEveryValueAsTextByItsStorageClassAndDeclaredType) {
  struct Case {
    const char* declared;
    const char* literal;
    std::string want;
  };
  // Reals use the shortest digits that read back: 123456.0 stays 123456, but 1500000.0 reads
  // 1.5e+06 and 0.00001 reads 1e-05. A blob in an untyped column comes back as its raw bytes, the
  // zero byte included, hence the explicit length of the expected string.
  const Case cases[] = {
      {"BOOLEAN", "1", "true"},
      {"boolean", "2", "true"},
      {"Boolean", "0", "false"},
      {"BOOLEAN", "-3", "false"},
      {"BOOLEAN", "'yes'", "yes"},
      {"BOOLEAN", "1.5", "1.5"},
      {"DATETIME", "1588291200", "2020-05-01T00:00:00Z"},
      {"DATETIME", "1588291200000", "2020-05-01T00:00:00Z"},
      {"timestamp", "1588291200500", "2020-05-01T00:00:00.5Z"},
      {"Date", "-1", "1969-12-31T23:59:59Z"},
      {"DATE", "1000000000000", "33658-09-27T01:46:40Z"},  // 10^12 itself is seconds
      {"DATE", "1000000000001", "2001-09-09T01:46:40.001Z"},
      {"DATE", "-1000000000000", "-29719-04-05T22:13:20Z"},
      {"DATE", "-1000000000001", "1938-04-24T22:13:19.999Z"},
      // Milliseconds whose nanoseconds no longer fit in 64 bits (past 2262, before 1677).
      {"DATETIME", "10000000000000", "2286-11-20T17:46:40Z"},
      {"DATETIME", "253402300799999", "9999-12-31T23:59:59.999Z"},
      {"DATETIME", "-62135596800000", "0001-01-01T00:00:00Z"},
      {"DATETIME", "9223372036854775807", "292278994-08-17T07:12:55.807Z"},
      {"DATETIME", "-9223372036854775808", "-292275055-05-16T16:47:04.192Z"},
      {"DATETIME", "'2020-05-01 10:00'", "2020-05-01T10:00:00Z"},
      {"DATETIME", "'2020-05-01T10:00'", "2020-05-01T10:00:00Z"},
      {"DATETIME", "'2020-05-01 10:00:00'", "2020-05-01T10:00:00Z"},
      {"DATETIME", "'2020-05-01T10:00:00Z'", "2020-05-01T10:00:00Z"},
      {"DATETIME", "'2020-05-01T10:00:00.123456789'", "2020-05-01T10:00:00.123456789Z"},
      {"DATETIME", "'2020-05-01 10:00:00.500+02:00'", "2020-05-01T10:00:00.5+02:00"},
      {"DATETIME", "'2020-05-01T10:00:00-03:30Z'", "2020-05-01T10:00:00-03:30"},
      {"DATETIME", "'2020-05-01 10:00:00+00:00'", "2020-05-01T10:00:00Z"},
      {"TIMESTAMP", "'2020-05-01'", "2020-05-01T00:00:00Z"},
      {"DATE", "'2020-05-01Z'", "2020-05-01T00:00:00Z"},
      {"DATE", "'2020-05-01ZZ'", "0001-01-01T00:00:00Z"},
      {"DATE", "'2020-05-01 10:00+02:00'", "0001-01-01T00:00:00Z"},
      {"DATE", "'2020-02-30'", "0001-01-01T00:00:00Z"},
      {"DATE", "'2020-05-01 10:00:00.1234567890'", "0001-01-01T00:00:00Z"},
      {"DATE", "'yesterday'", "0001-01-01T00:00:00Z"},
      {"DATE", "''", "0001-01-01T00:00:00Z"},
      {"DATETIME", "2.5", "2.5"},
      {"INTEGER", "42", "42"},
      {"INTEGER", "-7", "-7"},
      {"INTEGER", "9223372036854775807", "9223372036854775807"},
      {"TEXT", "'2020-05-01'", "2020-05-01"},
      {"REAL", "1500000.0", "1.5e+06"},
      {"REAL", "2500000", "2.5e+06"},
      {"REAL", "123456.0", "123456"},
      {"REAL", "0.00001", "1e-05"},
      {"REAL", "0.0001", "0.0001"},
      {"REAL", "5", "5"},
      {"REAL", "-2.5", "-2.5"},
      {"REAL", "123456789.0", "1.23456789e+08"},
      {"REAL", "1e300", "1e+300"},
      {"float", "0.1", "0.1"},
      {"TEXT", "'h\xC3\xA9llo \"x\"\\'", "h\xC3\xA9llo \"x\"\\"},
      {"", "x'414200FF'", std::string("AB\0\xFF", 4)},
  };
  for (const auto& c : cases) {
    // Labels any failure with the declared type and literal, since one loop covers all cases.
    SCOPED_TRACE(std::string(c.declared) + " " + c.literal);
    // The table is dropped and made again for every case so each declared type gets a fresh
    // column; ASSERT stops the loop at the first case whose setup fails.
    ASSERT_FALSE(db_->Exec("DROP TABLE IF EXISTS v; CREATE TABLE v (x " + std::string(c.declared) +
                           "); INSERT INTO v VALUES (" + c.literal + ");"));
    auto got = One("SELECT x FROM v");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

// Scan refuses NULL rather than reading it as empty text, and the error gives the column's index
// and its name as the query labels it: the alias "second", not "b".
TEST_F(SqlTest, NullRefusesToBeReadAndNamesItsColumn) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE n (a TEXT, b TEXT); INSERT INTO n VALUES ('x', NULL);"));
  auto rows = db_->Query("SELECT a, b AS second FROM n");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value().Next());
  std::vector<std::string> v;
  Error err = rows.value().Scan(v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "sql: Scan error on column index 1, name \"second\": converting NULL to string is "
            "unsupported");
}

TEST_F(SqlTest, RowsGiveNamesDeclaredTypesAndStepToTheEnd) {
  ASSERT_FALSE(db_->Exec(
      "CREATE TABLE s (SiteID Text, Servers Integer, Seen DateTime);"
      "INSERT INTO s VALUES ('A1', 5, 0), ('B2', 7, 60);"));
  auto rows = db_->Query("SELECT SiteID, Servers, Seen, Servers * 2 AS twice FROM s ORDER BY 1");
  ASSERT_TRUE(rows.ok());
  Rows& r = rows.value();
  // Columns gives the names as written or aliased in the query; DeclTypes gives the declared types
  // in lower case, and an empty string for a computed column such as twice.
  EXPECT_EQ(r.Columns(), (std::vector<std::string>{"SiteID", "Servers", "Seen", "twice"}));
  EXPECT_EQ(r.DeclTypes(), (std::vector<std::string>{"text", "integer", "datetime", ""}));
  std::vector<std::vector<std::string>> got;
  std::vector<std::string> v;
  while (r.Next()) {
    ASSERT_FALSE(r.Scan(v));
    got.push_back(v);
  }
  EXPECT_FALSE(r.Err());
  // Seen stores integer seconds, so 0 and 60 read as the epoch and one minute past it.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"A1", "5", "1970-01-01T00:00:00Z", "10"},
                     {"B2", "7", "1970-01-01T00:01:00Z", "14"}}));
  // After Close, Next returns false and the statement is finalized, which NoOpenStatements
  // confirms.
  r.Close();
  EXPECT_FALSE(r.Next());
  EXPECT_TRUE(NoOpenStatements());
}

TEST_F(SqlTest, ExecRunsEveryStatementInOrderAndStopsAtTheFirstFailure) {
  // Comments between and after statements are skipped, and both inserts run in order.
  ASSERT_FALSE(db_->Exec("CREATE TABLE a (x); INSERT INTO a VALUES (1);\n"
                         "-- a comment between\nINSERT INTO a VALUES (2); /* and at the end */"));
  EXPECT_EQ(One("SELECT group_concat(x) FROM a").value(), "1,2");

  // The failing second insert stops the script: value 3 stays inserted because nothing rolls it
  // back, and value 5 never runs.
  Error err = db_->Exec("INSERT INTO a VALUES (3); INSERT INTO nope VALUES (4); INSERT INTO a VALUES (5);");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no such table: nope");
  EXPECT_EQ(One("SELECT group_concat(x) FROM a").value(), "1,2,3");
  // Text that is empty or holds only a comment contains no statement and is not an error.
  EXPECT_FALSE(db_->Exec(""));
  EXPECT_FALSE(db_->Exec("  -- nothing\n"));
  EXPECT_TRUE(NoOpenStatements());
}

// Query compiles every statement in the text but steps only the last, and its Rows describe only
// that last statement.
TEST_F(SqlTest, QueryAnswersTheLastStatementAndRunsNoneBeforeIt) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE q (x);"));
  // The insert is compiled but never stepped.
  EXPECT_EQ(One("INSERT INTO q VALUES (1); SELECT count(*) AS n FROM q").value(), "0");
  EXPECT_EQ(One("SELECT 1; SELECT 2; -- trailing comment").value(), "2");

  auto rows = db_->Query("SELECT 1 AS one; SELECT 'x' AS two, 3 AS three;");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().Columns(), (std::vector<std::string>{"two", "three"}));

  // A compile error in any statement fails the whole Query; here the first statement compiles and
  // the second does not.
  auto bad = db_->Query("SELECT 1; SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no such table: missing");

  // Whitespace alone gives an empty but valid Rows: no columns, no row and no error.
  auto empty = db_->Query("   ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().Columns().empty());
  EXPECT_FALSE(empty.value().Next());
  EXPECT_FALSE(empty.value().Err());
}

// abs of the smallest 64-bit integer overflows only when the statement is stepped, so Query
// succeeds and the error shows up as Next returning false with Err set.
TEST_F(SqlTest, StepErrorsReachErr) {
  auto rows = db_->Query("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows.value().Next());
  ASSERT_TRUE(rows.value().Err());
  EXPECT_EQ(rows.value().Err().message(), "integer overflow");
}

TEST_F(SqlTest, PreparedStatementRunsOncePerRowWithTextArguments) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE p (id Integer PRIMARY KEY, name Text, score Real);"));
  // Prepare compiles once. NumInput counts the ? placeholders, and each Exec binds its arguments
  // as text and runs the statement.
  auto st = db_->Prepare("INSERT INTO p (id, name, score) values (?, ?, ?);");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st.value().NumInput(), 3);
  EXPECT_FALSE(st.value().Exec({"1", "Acme", "2.50"}));
  std::string reused = "2";
  // reused is changed after the call, yet row 2 still reads id 2 below, so the stored value does
  // not depend on the caller's string once Exec returns.
  EXPECT_FALSE(st.value().Exec({reused, "Beta", "x"}));
  reused = "overwritten after the call";

  // The argument count must match NumInput, and the message gives both numbers.
  Error few = st.value().Exec({"3", "Gamma"});
  ASSERT_TRUE(few);
  EXPECT_EQ(few.message(), "sql: expected 3 arguments, got 2");
  // Id 1 already exists, so the step fails with SQLite's constraint message; the next Exec shows
  // the statement can still be used.
  Error dup = st.value().Exec({"1", "Again", "0"});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.message(), "UNIQUE constraint failed: p.id");
  EXPECT_FALSE(st.value().Exec({"4", "Delta", "1e6"}));  // still usable after a failure
  // A default string_view binds empty text, so name and score both hold text, not NULL, as typeof
  // confirms.
  EXPECT_FALSE(st.value().Exec({"5", std::string_view(), ""}));  // empty, not NULL
  EXPECT_EQ(One("SELECT typeof(name) || typeof(score) FROM p WHERE id = 5").value(), "texttext");
  // Row 5 is removed so the summary below covers only rows 1, 2 and 4.
  ASSERT_FALSE(db_->Exec("DELETE FROM p WHERE id = 5"));

  // The column affinity decides how the texts are stored.
  EXPECT_EQ(One("SELECT group_concat(typeof(id) || ':' || id || ':' || name || ':' || typeof(score), ' ') FROM p")
                .value(),
            "integer:1:Acme:real integer:2:Beta:text integer:4:Delta:real");
  // Close finalizes the prepared statement; without it NoOpenStatements would still find it open.
  st.value().Close();
  EXPECT_TRUE(NoOpenStatements());

  // Prepare reports a compile error itself rather than leaving it for the first Exec.
  auto bad = db_->Prepare("INSERT INTO missing VALUES (?)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no such table: missing");
}

TEST_F(SqlTest, TypedArgumentsKeepTheirStorageClass) {
  // A column without a type stores what it is given as it is given.
  ASSERT_FALSE(db_->Exec("CREATE TABLE t (a, b Text, c Real);"));
  auto st = db_->Prepare("INSERT INTO t VALUES (?, ?, ?);");
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::string text = "x";
  // The untyped column a keeps Int, Real and Text as given. The Text column b turns Real(5) into
  // '5.0' and Int(1) into '1'. The Real column c keeps its reals and the NULL.
  const Arg rows[][3] = {
      {Arg::Int(101), Arg::Real(5), Arg::Real(0.1)},
      {Arg::Real(5), Arg::Text(text), Arg::Null()},
      {Arg::Text(""), Arg::Int(1), Arg::Real(1e300)},
  };
  // A span over each fixed row passes exactly three arguments.
  for (const auto& row : rows) EXPECT_FALSE(st.value().Exec(std::span<const Arg>(row)));
  EXPECT_EQ(One("SELECT group_concat(typeof(a) || ':' || quote(a) || ' ' || typeof(b) || ':' || "
                "quote(b) || ' ' || typeof(c) || ':' || ifnull(c, 'NULL'), ' | ') FROM t")
                .value(),
            "integer:101 text:'5.0' real:0.1 | real:5.0 text:'x' null:NULL | text:'' text:'1' real:1.0e+300");
  // The same row cut to two elements is refused, just as with text arguments.
  Error few = st.value().Exec(std::span<const Arg>(rows[0], 2));
  ASSERT_TRUE(few);
  EXPECT_EQ(few.message(), "sql: expected 3 arguments, got 2");
}

TEST_F(SqlTest, OwnersFinalizeTheirStatementsOnEveryWayOut) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE f (x); INSERT INTO f VALUES (1), (2);"));
  {
    auto rows = db_->Query("SELECT x FROM f");
    ASSERT_TRUE(rows.ok());
    // The statement is left open mid-result and then moved; the moved-to Rows holds it, so it
    // stays open until the block ends.
    ASSERT_TRUE(rows.value().Next());  // left mid-result
    Rows moved = std::move(rows.value());
    EXPECT_FALSE(NoOpenStatements());
  }
  {
    // The Statement is never closed; its destruction at the end of the block finalizes it.
    auto st = db_->Prepare("INSERT INTO f VALUES (?)");
    ASSERT_TRUE(st.ok());
  }
  // A Query whose second statement fails to compile must still finalize the first one it compiled.
  EXPECT_FALSE(db_->Query("SELECT 1; SELECT nope FROM f").ok());
  EXPECT_TRUE(NoOpenStatements());
}

// Dashboard SQL runs as written; these statements would otherwise write files wherever the
// service may, or crash the process.
class SqlSafetyTest : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; it returns
    // null on failure.
    char tmpl[] = "/tmp/sqlsafetyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory along with anything a statement may have written into it.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// None of these run inside a Restricted scope, so the refusals hold on the plain connection.
TEST_F(SqlSafetyTest, StatementsThatReachTheFileSystemFail) {
  struct Case {
    std::string sql;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"ATTACH DATABASE '" + (dir_ / "a.db").string() + "' AS other", "a.db",
       "too many attached databases - max 0"},
      {"VACUUM INTO '" + (dir_ / "v.db").string() + "'", "v.db",
       "too many attached databases - max 0"},
      {"PRAGMA temp_store_directory = '" + dir_.string() + "'", "", "not authorized"},
      {"PRAGMA main.TEMP_STORE_DIRECTORY = '" + dir_.string() + "'", "", "not authorized"},
  };
  ASSERT_FALSE(db_->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Error err = Run(c.sql);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    // The directory is checked after every case, so a file left by any one statement is caught at
    // that case.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  // A large sort that spills to temporary storage still works where SQLite puts it.
  EXPECT_FALSE(Run("SELECT * FROM t ORDER BY x"));
}

TEST_F(SqlSafetyTest, TwoArgumentFts3TokenizerIsOffButPlainFts3Works) {
  // The registering form of fts3_tokenizer is refused outright.
  Error reg = Run("SELECT fts3_tokenizer('bogus', x'4141414141414141')");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg.message(), "fts3tokenize disabled");
  // Had the registration gone through, this would call through the bogus pointer.
  Error use = Run("CREATE VIRTUAL TABLE w USING fts3(x, tokenize=bogus)");
  ASSERT_TRUE(use);
  EXPECT_EQ(use.message(), "unknown tokenizer: bogus");

  // A virtual table with the built-in tokenizer still builds, fills and answers MATCH.
  ASSERT_FALSE(db_->Exec("CREATE VIRTUAL TABLE docs USING fts3(body);"
                         "INSERT INTO docs VALUES ('backup finished'), ('restore started');"));
  auto rows = db_->Query("SELECT body FROM docs WHERE body MATCH 'backup'");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value().Next());
  std::vector<std::string> v;
  ASSERT_FALSE(rows.value().Scan(v));
  EXPECT_EQ(v[0], "backup finished");
}

// Outside a Restricted scope temporary tables work, and temp_store can be both read and set;
// inside one the setting form is refused, as the allowlist test shows.
TEST_F(SqlSafetyTest, OtherPragmasAndTemporaryTablesKeepWorking) {
  EXPECT_FALSE(db_->Exec("CREATE TEMPORARY TABLE tt (a Integer); INSERT INTO tt VALUES (3);"));
  EXPECT_EQ(One("SELECT a FROM tt").value(), "3");
  EXPECT_EQ(One("PRAGMA temp_store").value(), "0");
  EXPECT_FALSE(Run("PRAGMA temp_store = MEMORY"));
}

// What dashboard SQL may do: one table of statements refused and allowed, each compiled and run
// inside a Restricted scope, in order (an allowed statement may prepare what a later one uses).
TEST_F(SqlSafetyTest, DashboardSqlIsHeldToTheAllowlist) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE Mirror (a Integer PRIMARY KEY); INSERT INTO Mirror VALUES (1);"
                         "CREATE TABLE own (a); CREATE TABLE TempReportTarget (x);"));
  // Protect is given "mirror" in lower case, while the cases below write Mirror and MIRROR, so
  // protection matches a name in any letter case.
  db_->Protect("mirror");
  // TempReportTarget exists, yet once reserved it cannot be read below, not even through a
  // lower-case name with a schema prefix.
  Reserve("TempReportTarget");
  Reserve("TempReportTarget_MemberID");
  ReservePrefix("stage_reserved_");
  struct Case {
    const char* sql;
    bool allowed;
    // Most refused cases expect this message; the few that differ set their own.
    const char* error = "not authorized";  // when refused
  };
  // The cases run in order on one connection, and mine, copy, v and auto are each made before they
  // are used or dropped, so reordering them breaks later cases. "select 1 as a; drop table Mirror"
  // is refused even though Query would step only its SELECT, because every statement in the text
  // is compiled and checked.
  const Case cases[] = {
      // Reading: everything but other callers' statement texts and the service's own tables.
      {"SELECT a FROM Mirror", true},
      {"SELECT name FROM sqlite_master", true},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) SELECT sum(i) FROM n", true},
      {"SELECT upper('x'), json_array(1, 2)", true},
      {"SELECT sql FROM sqlite_stmt", false, "access to sqlite_stmt.sql is prohibited"},
      {"SELECT * FROM TempReportTarget", false, "access to TempReportTarget.x is prohibited"},
      {"SELECT 1 FROM (SELECT count(*) FROM main.tempreporttarget)", false},
      // Tables, views and indexes of its own, temporary or not.
      {"CREATE TEMP TABLE mine AS SELECT a FROM Mirror", true},
      {"INSERT INTO mine SELECT a + 1 FROM Mirror", true},
      {"UPDATE mine SET a = 5", true},
      {"DELETE FROM own", true},
      {"CREATE TABLE copy AS SELECT * FROM Mirror", true},
      {"CREATE INDEX copy_a ON copy (a)", true},
      {"CREATE VIEW v AS SELECT a FROM Mirror", true},
      {"SELECT * FROM v", true},
      {"DROP VIEW v", true},
      {"DROP INDEX copy_a", true},
      {"DROP TABLE copy", true},
      {"CREATE TABLE auto (id INTEGER PRIMARY KEY AUTOINCREMENT, x)", true},
      {"INSERT INTO auto (x) VALUES (1)", true},
      {"DROP TABLE mine", true},
      // The mirrored tables: read-only, and no name may hide them, in either schema.
      {"INSERT INTO Mirror VALUES (2)", false},
      {"insert or replace into main.MIRROR values (2)", false},
      {"UPDATE Mirror SET a = 2", false},
      {"DELETE FROM Mirror", false},
      {"DROP TABLE Mirror", false},
      {"CREATE TEMP TABLE mirror (a)", false},
      {"CREATE TEMP VIEW Mirror AS SELECT 9 AS a", false},
      {"CREATE INDEX mirror_a ON Mirror (a)", false},
      {"CREATE INDEX Mirror ON own (a)", false, "there is already a table named Mirror"},
      {"select 1 as a; drop table Mirror", false},
      // Reserved names: not made, filled or dropped by dashboards, in any schema.
      {"CREATE TEMP TABLE TempReportTarget (x)", false},
      {"CREATE TABLE main.TEMPREPORTTARGET_memberid (x)", false},
      {"CREATE TEMP TABLE stage_reserved_customers (x)", false},
      {"CREATE INDEX TempReportTarget_MemberID ON own (a)", false},
      {"CREATE TEMP VIEW TempReportTarget AS SELECT 1", false},
      {"INSERT INTO TempReportTarget VALUES (1)", false},
      {"DROP TABLE TempReportTarget", false},
      // What no dashboard may do at all.
      {"ALTER TABLE own RENAME TO other", false},
      {"ALTER TABLE own ADD COLUMN b", false},
      {"ALTER TABLE Mirror RENAME TO gone", false},
      {"CREATE VIRTUAL TABLE temp.Mirror USING fts5(a)", false},
      {"CREATE VIRTUAL TABLE docs USING fts5(a)", false},
      {"CREATE TRIGGER t AFTER INSERT ON own BEGIN DELETE FROM own; END", false},
      {"CREATE TEMP TRIGGER t BEFORE DELETE ON Mirror BEGIN SELECT 1; END", false},
      {"BEGIN", false},
      {"COMMIT", false},
      {"ROLLBACK", false},
      {"SAVEPOINT s", false},
      {"RELEASE s", false},
      {"ATTACH DATABASE ':memory:' AS other", false},
      {"DETACH DATABASE other", false},
      {"ANALYZE", false},
      // PRAGMAs: only the reading ones, and settings only in their reading form.
      {"PRAGMA table_info(Mirror)", true},
      {"PRAGMA table_xinfo('own')", true},
      {"PRAGMA index_list(Mirror)", true},
      {"PRAGMA foreign_key_list(own)", true},
      {"SELECT name FROM pragma_table_info('Mirror')", true},
      {"PRAGMA foreign_keys", true},
      {"PRAGMA query_only", true},
      {"PRAGMA table_info(TempReportTarget)", false},
      {"PRAGMA query_only = 1", false},
      {"PRAGMA max_page_count = 1", false},
      {"PRAGMA foreign_keys = ON", false},
      {"PRAGMA writable_schema = ON", false},
      {"PRAGMA writable_schema", false},
      {"PRAGMA optimize", false},
      {"PRAGMA shrink_memory", false},
      {"PRAGMA temp_store = MEMORY", false},
      {"PRAGMA full_column_names = ON", false},
  };
  {
    // One scope covers the whole loop, so the restriction holds for every statement run in it.
    Restricted scope(*db_);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      Error err = Run(c.sql);
      if (c.allowed) {
        EXPECT_FALSE(err) << err.message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.error);
      }
    }
    // Despite every refused write, Mirror still holds only its first row.
    EXPECT_EQ(One("SELECT group_concat(a) FROM Mirror").value(), "1");
  }
  // Outside the scope the service changes its own tables freely.
  EXPECT_FALSE(db_->Exec("INSERT INTO Mirror VALUES (2); DELETE FROM Mirror WHERE a = 1; SELECT * FROM TempReportTarget;"
                         "BEGIN; COMMIT; PRAGMA foreign_keys = OFF;"));
  // Value 2 in place of 1 shows that those writes ran outside the scope.
  EXPECT_EQ(One("SELECT group_concat(a) FROM Mirror").value(), "2");
  // Even the protected table can be dropped outside a scope.
  EXPECT_FALSE(db_->Exec("DROP TABLE Mirror"));
}

// Reserve and ReservePrefix return the name they register. A name matches if it equals a reserved
// name or starts with a reserved prefix, in any letter case, and the bare prefix itself matches.
// Extra characters after an exact name, characters before it, or a shortened prefix do not match.
TEST(ReservedNames, MatchExactNamesAndPrefixesInAnyLetterCase) {
  EXPECT_EQ(Reserve("ReservedNamesTestTable"), "ReservedNamesTestTable");
  EXPECT_EQ(ReservePrefix("reserved_names_test_"), "reserved_names_test_");
  for (const char* name : {"ReservedNamesTestTable", "reservednamestesttable", "RESERVED_NAMES_TEST_x", "reserved_names_test_"}) {
    EXPECT_TRUE(IsReserved(name)) << name;
  }
  for (const char* name : {"ReservedNamesTestTable2", "xReservedNamesTestTable", "reserved_names_tes"}) {
    EXPECT_FALSE(IsReserved(name)) << name;
  }
}

// A dashboard statement's compile counts against its time limit. The progress handler never runs
// while compiling, and compiling a statement over nested views (each level joining two views of
// the level below) doubles with each level.
TEST_F(SqlSafetyTest, CompilingCountsAgainstTheTimeLimit) {
  // v0 reads t0 directly, and each later level joins two copies of the level below, so compiling
  // v24 expands to 2^24 = 16,777,216 references to t0.
  ASSERT_FALSE(db_->Exec("CREATE TABLE t0 (a, b); CREATE VIEW v0 AS SELECT * FROM t0;"));
  for (int level = 1; level <= 24; ++level) {
    std::string v = "v" + std::to_string(level), below = "v" + std::to_string(level - 1);
    ASSERT_FALSE(db_->Exec("CREATE VIEW " + v + " AS SELECT x.a AS a, y.b AS b FROM " + below + " x JOIN " + below +
                           " y ON x.a = y.b"));
  }
  {
    // The limit is set just before the Query, so it covers the compile. Compiling v24 must stop
    // with "interrupted", and Expired must report it.
    Restricted scope(*db_);
    TimeLimit limit(*db_, std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    auto rows = db_->Query("SELECT * FROM v24");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(rows.ok()) << "compiled in " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(rows.error().message(), "interrupted");
    EXPECT_TRUE(limit.Expired());
    // Unbounded, the compile runs for hours; this only catches a limit that does not hold at all.
    EXPECT_LT(took, std::chrono::seconds(30));
  }
  // The connection goes on: the tables are still there, and the next statement compiles.
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE type = 'view'").value(), "25");
}

TEST_F(SqlSafetyTest, ValuesAndStatementsHaveABoundedSize) {
  Restricted scope(*db_);
  // A 900,000,000-byte blob is past the per-value cap, while 1,000,000 bytes stays under it.
  Error big = Run("SELECT length(randomblob(900000000))");
  ASSERT_TRUE(big);
  EXPECT_EQ(big.message(), "string or blob too big");
  EXPECT_FALSE(Run("SELECT length(randomblob(1000000))"));
  // The text is kStatementBytes bytes of x plus the 9 bytes of "SELECT '" and the closing quote,
  // so it is 9 bytes over the cap.
  std::string longText = "SELECT '" + std::string(Database::kStatementBytes, 'x') + "'";
  Error text = Run(longText);
  ASSERT_TRUE(text);
  EXPECT_EQ(text.message(), "statement too long");
}

// The memory ceiling holds for every statement: the one that asks for more fails with "out of
// memory", and the connection goes on.
TEST_F(SqlSafetyTest, AStatementPastTheMemoryCeilingFailsAndTheConnectionGoesOn) {
  // keep is made before the ceiling, so the test can show the connection still reads it
  // afterwards.
  ASSERT_FALSE(db_->Exec("CREATE TABLE keep (a); INSERT INTO keep VALUES (42);"));
  const std::uint64_t before = MemoryUsed();
  ASSERT_GT(before, 0u) << "the allocations of the database are not counted";
  // The ceiling sits 64 << 20 = 67,108,864 bytes (64 MiB) above what is in use now.
  SetMemoryLimit(before + (64 << 20));
  // Ten million rows, each carrying a 100-byte blob, need about a gigabyte, far past 64 MiB of
  // headroom.
  Error err = Run(
      "CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000) "
      "SELECT i, randomblob(100) AS pad FROM n");
  // Set back to 0 before any assertion, since a failed ASSERT returns early and would leave the
  // ceiling in place for later tests.
  SetMemoryLimit(0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "out of memory");
  // Memory use must fall back to within 1 MiB (1 << 20 bytes) of where it started.
  EXPECT_LT(MemoryUsed(), before + (1 << 20)) << "what the failed statement had taken is given back";
  EXPECT_EQ(One("SELECT a FROM keep").value(), "42");
  // The failed CREATE TABLE AS leaves no table behind.
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = 'big'").value(), "0");
}

// Inside a Restricted scope a one-statement read-only text is kept compiled between queries; it
// must answer, and fail, exactly as a freshly compiled one after every change in between.
TEST_F(SqlTest, KeptDashboardStatementsFollowEveryChange) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE t (a); INSERT INTO t VALUES (1);"));
  // Column names as Query gives them inside a dashboard's scope, then the values of the first row.
  auto ask = [&](const std::string& sql) -> std::string {
    Restricted scope(*db_);
    auto rows = db_->Query(sql);
    if (!rows.ok()) return "error at compile: " + rows.error().message();
    std::string out;
    for (const std::string& c : rows.value().Columns()) out += c + " ";
    if (!rows.value().Next()) return out + (rows.value().Err() ? "error at step: " + rows.value().Err().message() : "no row");
    std::vector<std::string> v;
    if (Error err = rows.value().Scan(v)) return out + "scan: " + err.message();
    for (const std::string& x : v) out += "= " + x + " ";
    return out;
  };
  const std::string all = "SELECT * FROM t";
  EXPECT_EQ(ask(all), "a = 1 ");
  // The second ask must give the same text as the first.
  EXPECT_EQ(ask(all), "a = 1 ");  // from the kept statement
  struct Step {
    const char* change;  // run by Exec, which keeps nothing
    std::string want;
  } steps[] = {
      {"UPDATE t SET a = 2", "a = 2 "},
      {"DROP TABLE t; CREATE TABLE t (b, c); INSERT INTO t VALUES (3, 4);", "b c = 3 = 4 "},
      {"ALTER TABLE t RENAME COLUMN b TO d", "d c = 3 = 4 "},
      {"DROP TABLE t", "error at compile: no such table: t"},
      {"CREATE TEMP TABLE t (e); INSERT INTO t VALUES (5);", "e = 5 "},
      {"PRAGMA short_column_names = OFF; PRAGMA full_column_names = ON;", "t.e = 5 "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.change);
    ASSERT_FALSE(db_->Exec(s.change));
    EXPECT_EQ(ask(all), s.want);
    EXPECT_EQ(ask(all), s.want);
  }
  // A table that dashboard SQL itself makes, fills and drops between two asks.
  const std::string named = "SELECT * FROM own";
  auto dashboard = [&](const std::string& sql) {
    Restricted scope(*db_);
    return Run(sql);
  };
  // The same text is asked before the table exists, after a dashboard makes it and after a
  // dashboard drops it.
  EXPECT_EQ(ask(named), "error at compile: no such table: own");
  ASSERT_FALSE(dashboard("CREATE TABLE own AS SELECT 7 AS f"));
  // full_column_names is still ON from the last step, so the column reads own.f.
  EXPECT_EQ(ask(named), "own.f = 7 ");
  ASSERT_FALSE(dashboard("DROP TABLE own"));
  EXPECT_EQ(ask(named), "error at compile: no such table: own");
}

}  // namespace
}  // namespace platform::sql
