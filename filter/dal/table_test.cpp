/*
 * Tests CreateDDL against a table of cases, checking the derived statements, the trimmed Fields
 * and the default insert command. It checks that records without a name, or with a definition
 * lacking a type, stay unchanged. It checks that DeleteTables drops what it can and logs only what
 * fails.
 */
#include "filter/dal/table.h"

#include <gtest/gtest.h>

#include "filter/dal/dal_testing.h"
#include "filter/dal/store.h"

namespace filter::dal {
namespace {

using testing::LogCapture;

// ---- CreateDDL ----

TEST(CreateDDL, DerivesStatementsFromTheDefinitions) {
  struct Case {
    const char* name;
    Table in;
    std::vector<std::string> fields;
    std::string create, insert, drop;
  };
  // Builds a record to feed a case; an empty field list is not assigned, so Fields keeps its
  // default.
  auto table = [](std::string name, std::string defs, std::vector<std::string> fields,
                  std::string command = "") {
    Table t;
    t.Name = std::move(name);
    t.ColumnDefinitions = std::move(defs);
    if (!fields.empty()) t.Fields = std::move(fields);
    t.InsertCommand = std::move(command);
    return t;
  };
  const Case cases[] = {
      {"worked example", table("Sites", " SiteID Text,Name Text , Servers Integer", {}),
       {"SiteID Text", "Name Text", "Servers Integer"},
       "CREATE TABLE IF NOT EXISTS Sites (SiteID Text, Name Text, Servers Integer);",
       "INSERT INTO Sites (SiteID, Name, Servers) values (?, ?, ?);", "DROP TABLE IF EXISTS Sites;"},
      {"definitions win over fields", table("T", "a Text", {"b Integer", "c Integer"}), {"a Text"},
       "CREATE TABLE IF NOT EXISTS T (a Text);", "INSERT INTO T (a) values (?);",
       "DROP TABLE IF EXISTS T;"},
      {"blank definitions use the trimmed fields", table("T", "  \t ", {" a Text ", "b Real\t"}),
       {"a Text", "b Real"}, "CREATE TABLE IF NOT EXISTS T (a Text, b Real);",
       "INSERT INTO T (a, b) values (?, ?);", "DROP TABLE IF EXISTS T;"},
      {"own insert command", table("T", "a Text, b Text", {}, "INSERT OR REPLACE"),
       {"a Text", "b Text"}, "CREATE TABLE IF NOT EXISTS T (a Text, b Text);",
       "INSERT OR REPLACE INTO T (a, b) values (?, ?);", "DROP TABLE IF EXISTS T;"},
      {"constraints stay in the definition", table("T", "Amount Real NOT NULL", {}),
       {"Amount Real NOT NULL"}, "CREATE TABLE IF NOT EXISTS T (Amount Real NOT NULL);",
       "INSERT INTO T (Amount) values (?);", "DROP TABLE IF EXISTS T;"},
      {"a comma inside one field stays", table("T", "", {"Price Decimal(10,2)"}),
       {"Price Decimal(10,2)"}, "CREATE TABLE IF NOT EXISTS T (Price Decimal(10,2));",
       "INSERT INTO T (Price) values (?);", "DROP TABLE IF EXISTS T;"},
      {"no definitions at all", table("T", "", {}), {}, "CREATE TABLE IF NOT EXISTS T ();",
       "INSERT INTO T () values ();", "DROP TABLE IF EXISTS T;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t = c.in;
    ASSERT_FALSE(CreateDDL(t));
    EXPECT_EQ(std::vector<std::string>(t.Fields), c.fields);
    EXPECT_EQ(t.Create, c.create);
    EXPECT_EQ(t.Insert, c.insert);
    EXPECT_EQ(t.Drop, c.drop);
    // A case with no insert command expects "INSERT"; an own command such as "INSERT OR REPLACE"
    // is kept.
    EXPECT_EQ(t.InsertCommand, c.in.InsertCommand.empty() ? "INSERT" : c.in.InsertCommand);
  }
}

TEST(CreateDDL, LeavesARecordWithoutNameOrWithoutTypesAlone) {
  LogCapture log;
  Table unnamed;
  // The unnamed record's stale Create must survive, showing that CreateDDL returns before touching
  // anything.
  unnamed.Create = "CREATE TABLE x (y);";
  unnamed.ColumnDefinitions = "a Text";
  ASSERT_FALSE(CreateDDL(unnamed));
  EXPECT_EQ(unnamed.Create, "CREATE TABLE x (y);");
  EXPECT_TRUE(unnamed.InsertCommand.empty());
  EXPECT_TRUE(unnamed.Insert.empty());

  // Each text fails in its own way. "Name" has no type. ",," yields an empty piece. "Decimal(10,
  // 2)" splits into the piece "2)". The tab is not a blank.
  for (const char* defs : {"SiteID Text, Name", "SiteID Text,,Name Text", "Price Decimal(10, 2)",
                           "Name\tText"}) {
    SCOPED_TRACE(defs);
    Table t;
    t.Name = "T";
    t.ColumnDefinitions = defs;
    platform::Error err = CreateDDL(t);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Fields must have the types, ex SiteID Text");
    EXPECT_TRUE(t.Create.empty());
    EXPECT_TRUE(t.InsertCommand.empty());
  }
  // One log line per failing text: four.
  EXPECT_EQ(log.Count("[Fields must have the types, ex SiteID Text]"), 4u);
}

TEST(DeleteTables, DropsWhatItCanAndLogsTheRest) {
  LogCapture log_;
  Store store(platform::sql::Database::OpenMemory().value());
  dblock::Guard g = store.Lock();
  // B is an ordinary table and C a temporary one; A is never created.
  ASSERT_FALSE(g.db().Exec("CREATE TABLE B (x); CREATE TEMPORARY TABLE C (x);"));
  // A passes because of IF EXISTS. "bad name" is a syntax error. C, after it, must still be
  // dropped.
  DeleteTables(g, {"A", "B", "bad name", "C"});
  EXPECT_FALSE(g.db().Query("SELECT * FROM B").ok());
  EXPECT_FALSE(g.db().Query("SELECT * FROM C").ok());
  auto lines = log_.Lines();
  // Only the "bad name" failure is logged; the missing A and both real drops log nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "query:DROP TABLE IF EXISTS bad name\nnear \"name\": syntax error");
}

}  // namespace
}  // namespace filter::dal
