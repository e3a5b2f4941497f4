/*
 * Tests Load with schema and CSV files in a temporary directory and a Store on an in-memory
 * database. The watchers are collected in watchers_ so they can be stopped. The tests check that
 * data paths get the data directory joined in front and that tables with unusable definitions are
 * logged and get no watcher. They also check that the number columns reach the store, that the
 * watchers load the CSV files in the background, and that unreadable schema files are rejected.
 */
#include "filter/dal/schema.h"

#include <gtest/gtest.h>

#include "filter/dal/dal_testing.h"

namespace filter::dal {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// ---- Load ----

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data/sub");
  }
  std::string WriteSchema(std::string_view json) {
    WriteFile(dir_ / "schema.json", json);
    return dir_ / "schema.json";
  }

  LogCapture log_;
  TempDir dir_;
  Store store_{platform::sql::Database::OpenMemory().value()};
  // This order matters because each watcher captures store_ by reference and reads files under
  // dir_, so both must outlive the joined threads.
  std::vector<std::jthread> watchers_;  // declared last: stopped and joined first
};

TEST_F(LoadTest, DerivesJoinsAndStartsOneWatcherPerUsableTable) {
  WriteFile(dir_ / "data/sites.csv", "SiteID,Name\nA1,Acme\nB2,Beta\n");
  WriteFile(dir_ / "data/sub/servers.csv", "ServerID\tSiteID\n10\tA1\n");
  // Lower-case keys still load Sites, the "Unknown" key and the second JSON value are ignored, and
  // Broken's untyped Fields make it unusable, which leaves two watchers. The path
  // "/sub/./servers.csv" joins to data/sub/servers.csv.
  std::string schema = WriteSchema(R"({
    "tables": [
      {"name": "Sites", "filename": "sites.csv", "ColumnDefinitions": "SiteID Text, Name Text"},
      {"Name": "Broken", "Filename": "sites.csv", "Fields": ["SiteID"]},
      {"Name": "Servers", "Filename": "/sub/./servers.csv", "Fields": ["ServerID Integer", "SiteID Text"],
       "Columns": ["ServerID", "SiteID"], "Unknown": 1}
    ],
    "NumberColumns": ["count", "serverid"]
  } {"Tables": "second value ignored"})");
  auto loaded = Load(store_, (dir_ / "data"), schema, &watchers_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const DBSchema& Schema = loaded.value();
  EXPECT_EQ(watchers_.size(), 2u);
  ASSERT_EQ(Schema.Tables.size(), 3u);
  EXPECT_EQ(Schema.Tables[0].Filename, dir_ / "data/sites.csv");
  EXPECT_EQ(Schema.Tables[2].Filename, dir_ / "data/sub/servers.csv");
  EXPECT_EQ(Schema.Tables[2].Insert, "INSERT INTO Servers (ServerID, SiteID) values (?, ?);");
  EXPECT_EQ(std::vector<std::string>(Schema.NumberColumns),
            (std::vector<std::string>{"count", "serverid"}));
  EXPECT_EQ(store_.NumberColumns(), (std::vector<std::string>{"count", "serverid"}));
  EXPECT_EQ(log_.Count("[Fields must have the types, ex SiteID Text]"), 1u);

  // The watchers load asynchronously, so the test waits for their log lines before querying. Site
  // A1 has one server, so the join counts 1.
  ASSERT_TRUE(log_.WaitFor("Successfully loaded 2 records from file " + (dir_ / "data/sites.csv")));
  ASSERT_TRUE(log_.WaitFor("Successfully loaded 1 records from file " + (dir_ / "data/sub/servers.csv")));
  dblock::Guard g = store_.Lock();
  auto rows = g.db().Query("SELECT count(*) FROM Sites JOIN Servers USING (SiteID)");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value().Next());
  std::vector<std::string> v;
  ASSERT_FALSE(rows.value().Scan(v));
  EXPECT_EQ(v[0], "1");
  // No watcher ever created Broken, so querying it fails.
  EXPECT_FALSE(g.db().Query("SELECT * FROM Broken").ok());
}

TEST_F(LoadTest, EmptyDataDirOnlyCleansAndEmptyTablesStartNothing) {
  // With an empty dataDir, only path cleaning applies, turning "a//./b.csv" into "a/b.csv".
  auto first = Load(store_, "", WriteSchema(R"({"Tables": [{"Filename": "a//./b.csv"}]})"), &watchers_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().Tables[0].Filename, "a/b.csv");
  EXPECT_TRUE(first.value().Tables[0].InsertCommand.empty());
  // Clearing stops and joins any watcher from the first Load before the second one runs.
  watchers_.clear();

  auto second = Load(store_, "data", WriteSchema(R"({"Tables": []})"), &watchers_);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(watchers_.empty());
  EXPECT_TRUE(second.value().Tables.empty());
}

TEST_F(LoadTest, UnreadableSchemaIsAnError) {
  const std::pair<const char*, std::string> cases[] = {
      {"missing", dir_ / "nope.json"},
      {"not json", WriteSchema("{\"Tables\": [")},
      {"wrong kind", WriteSchema(R"({"Tables": [{"Name": 5}]})")},
      {"not an object", WriteSchema("[1, 2]")},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    // The schema read fails before any table is looked at, so no watcher is started.
    EXPECT_FALSE(Load(store_, "data", file, &watchers_).ok());
    EXPECT_TRUE(watchers_.empty());
  }
}

}  // namespace
}  // namespace filter::dal
