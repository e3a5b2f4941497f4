/*
 * Tests the table watcher and ReloadTable against an in-memory store. Each test drives a CSV
 * file's contents and modification time, then checks results through the captured log and through
 * SQL read under the database lock. The fixture builds table T over a temporary file and runs a
 * watcher in a jthread, which is stopped when the fixture goes away. Gate hooks the store's reload
 * seam to pause a staged reload between insert batches, so a test can look at the lock, the old
 * table and the staging table mid-reload. Other tests run queries while reloads are under way and
 * check that readers only ever see one whole load.
 */
#include "filter/dal/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "filter/dal/dal_testing.h"
#include "filter/dal/query.h"
#include "platform/http/http.h"

namespace filter::dal {
namespace {

using testing::LogCapture;
using testing::SetModTime;
using testing::TempDir;
using testing::WriteFile;
using Rows = std::vector<std::vector<std::string>>;
using Phase = Store::ReloadHold::Phase;

// The store's reload seam as a gate: holds the first reload that reaches a batch of inserts
// there until Release(), and notes every phase it sees.
class Gate {
 public:
  // Records every phase, but only the first Load hold that has inserted rows blocks. Later holds
  // pass straight through (held_ stays set), so once released the reload runs its remaining
  // batches without stopping.
  void operator()(const Store::ReloadHold& h) {
    std::unique_lock l(m_);
    phases_.insert(h.phase);
    // A Load hold with zero rows is let through, so that when the gate holds there is a first
    // batch in the staging table to count.
    if (h.phase != Phase::Load || h.rows == 0 || held_) return;
    held_ = true;
    cv_.notify_all();
    // The wait gives up m_ while blocked, so that WaitHeld, Release and Saw can run on the test's
    // thread meanwhile.
    cv_.wait(l, [&] { return released_; });
  }
  // Returns false after 20 seconds if no reload reached a batch, so the test fails its ASSERT
  // instead of hanging.
  bool WaitHeld() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool Saw(Phase p) {
    std::lock_guard l(m_);
    return phases_.count(p) > 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // held_ is never reset, so one Gate stops at most one reload. Setting released_ before use turns
  // the gate into a phase recorder only.
  bool held_ = false, released_ = false;
  std::set<Phase> phases_;
};

// ---- watchers ----

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Name = "T";
    table_.ColumnDefinitions = "id Integer, name Text";
    table_.Columns = std::vector<std::string>{"id", "name"};
    table_.Filename = file_;
    // CreateDDL derives the Drop, Create and insert statements from Name, ColumnDefinitions and
    // Columns; the tests later use these, for example table_.Create and table_.Drop.
    ASSERT_FALSE(CreateDDL(table_));
  }

  // Captures copies of t and duration, so the watcher does not depend on the caller's Table. The
  // jthread supplies the stop token that Stop() and destruction request.
  void Start(const Table& t, std::string duration = "100ms") {
    watcher_ = std::jthread(
        [this, t, duration](std::stop_token stop) { WatchLoad(store_, duration, t, stop); });
  }
  // Stops the watcher and waits for it (it may still be deleting an old table): before a seam
  // that the test made goes away.
  void Stop() { watcher_ = std::jthread(); }

  // The rows of `sql`, read under the database lock as every reader does.
  platform::Result<Rows> Select(const std::string& sql) {
    // The guard spans the query and every Scan, so the whole result comes from one state of the
    // database.
    dblock::Guard g = store_.Lock();
    auto rows = g.db().Query(sql);
    if (!rows.ok()) return rows.error();
    Rows out;
    std::vector<std::string> v;
    while (rows.value().Next()) {
      if (platform::Error err = rows.value().Scan(v)) return err;
      out.push_back(v);
    }
    return out;
  }
  Rows All() {
    auto r = Select("SELECT id, name FROM T ORDER BY id");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : Rows{};
  }
  // The line a successful load logs, where n is the number of rows read.
  std::string Loaded(int n) { return "Successfully loaded " + std::to_string(n) + " records"; }

  // Starts a watcher on `first` (of `rows` rows), then changes the file to `next` and waits for
  // the reload to fail.
  void LoadThenFail(const std::string& first, int rows, const std::string& next) {
    WriteFile(file_, first);
    // Fixed whole-second times make a change visible however fast the writes come: the second time
    // is 100 seconds later.
    SetModTime(file_, 1600000000);
    Start(table_);
    ASSERT_TRUE(log_.WaitFor(Loaded(rows)));
    WriteFile(file_, next);
    SetModTime(file_, 1600000100);
    ASSERT_TRUE(log_.WaitFor("Could not load table"));
  }

  LogCapture log_;
  TempDir dir_;
  std::string file_ = dir_ / "t.csv";
  Store store_{platform::sql::Database::OpenMemory().value()};
  Table table_;
  std::jthread watcher_;  // declared last: stopped and joined before the rest goes
};

TEST_F(WatchTest, MissingFileIsReportedOnceThenLoadedWithoutDrop) {
  Start(table_);
  // The expected text copies the logged message exactly, spacing included.
  const std::string missing =
      "Does file " + file_ + "  exists: stat " + file_ + ": no such file or directory";
  ASSERT_TRUE(log_.WaitFor(missing));
  // Several more failed looks pass without a word: only the first is reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(log_.Count("Does file"), 1u);
  // T does not exist yet: nothing has created it before the file appears.
  EXPECT_FALSE(Select("SELECT * FROM T").ok());

  // No modification time is set here: any time differs from the state in which no load has
  // happened yet.
  WriteFile(file_, "id,name\n1,a\n2,b\n");
  ASSERT_TRUE(log_.WaitFor(Loaded(2)));
  EXPECT_EQ(All(), (Rows{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(log_.Count("Does file"), 1u);
  // The first load after the file appears logs no settling wait and no failure.
  EXPECT_EQ(log_.Count("Waiting for file"), 0u);
  EXPECT_EQ(log_.Count("Could not"), 0u);
}

TEST_F(WatchTest, ChangedAndBackdatedFilesAreReloaded) {
  WriteFile(file_, "id,name\n1,a\n");
  SetModTime(file_, 1600000000);
  Start(table_);
  ASSERT_TRUE(log_.WaitFor(Loaded(1)));

  WriteFile(file_, "id,name\n1,a\n2,b\n3,c\n");
  SetModTime(file_, 1600000100);
  ASSERT_TRUE(log_.WaitFor(Loaded(3)));
  EXPECT_EQ(All(), (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));

  // An earlier time is a change too.
  WriteFile(file_, "id,name\n9,z\n");
  // The time goes back by 100000000 seconds; the watcher compares for a difference, not for a
  // later time. The 2 asks for a second such line, because the first load already logged
  // Loaded(1).
  SetModTime(file_, 1500000000);
  ASSERT_TRUE(log_.WaitFor(Loaded(1), 2));
  EXPECT_EQ(All(), (Rows{{"9", "z"}}));
  EXPECT_EQ(log_.Count("Could not"), 0u);
}

TEST_F(WatchTest, RemovedFileKeepsTheRows) {
  WriteFile(file_, "id,name\n1,a\n");
  Start(table_);
  ASSERT_TRUE(log_.WaitFor(Loaded(1)));
  // Per the watcher's rule, a removed file is only reported and the table is left as it is.
  std::filesystem::remove(file_);
  ASSERT_TRUE(log_.WaitFor("Does file " + file_ + "  exists"));
  EXPECT_EQ(All(), (Rows{{"1", "a"}}));
}

TEST_F(WatchTest, MissingColumnLeavesTheTableEmptyAndLogsTheEntry) {
  // The second header lacks `name`, so the reload's load step fails after T has been dropped and
  // created again.
  LoadThenFail("id,name\n1,a\n", 1, "id,label\n2,b\n");
  EXPECT_EQ(log_.Count("Could not load table {" + file_ +
                       " CREATE TABLE IF NOT EXISTS T (id Integer, name Text);"
                       " INSERT INTO T (id, name) values (?, ?);"
                       " DROP TABLE IF EXISTS T; [id name] T id Integer, name Text"
                       " [id Integer name Text] INSERT} error Could not find column name in header"),
            1u);
  // Drop and create succeeded before the load failed, so T exists but is empty.
  EXPECT_EQ(All(), Rows{});
}

TEST_F(WatchTest, GrowingFileIsLoadedOnceItStopsChanging) {
  WriteFile(file_, "id,name\n1,a\n");
  SetModTime(file_, 1600000000);
  Start(table_);
  ASSERT_TRUE(log_.WaitFor(Loaded(1)));

  // Appends for a while, as a slow copy would; every second-apart look sees a new size.
  {
    // Twenty-four appends, 100ms apart, keep the file growing for about 2.4 seconds.
    std::ofstream out(file_, std::ios::app);
    for (int i = 2; i <= 25; ++i) {
      out << i << ",row" << i << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The watcher saw the modification time change while the size was still moving, and waited
  // instead of loading.
  ASSERT_TRUE(log_.WaitFor("Waiting for file to stop changing "));
  // 25 rows: the first row plus the 24 appended ones.
  ASSERT_TRUE(log_.WaitFor(Loaded(25)));
  EXPECT_EQ(All().size(), 25u);
}

TEST_F(WatchTest, FileVanishingWhileSettlingIsTriedAgainLater) {
  WriteFile(file_, "id,name\n1,a\n");
  SetModTime(file_, 1600000000);
  Start(table_);
  ASSERT_TRUE(log_.WaitFor(Loaded(1)));

  // Only the time changes. The 300ms pause lets the watcher notice the change and begin settling
  // before the file is removed.
  SetModTime(file_, 1600000100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::remove(file_);
  ASSERT_TRUE(log_.WaitFor("Does file " + file_ + "  exists"));
  // The vanished file left the old rows in place.
  EXPECT_EQ(All(), (Rows{{"1", "a"}}));

  // The rewritten file has a fresh modification time, different from the one already loaded, so
  // the watcher loads it.
  WriteFile(file_, "id,name\n1,a\n2,b\n");
  ASSERT_TRUE(log_.WaitFor(Loaded(2)));
  EXPECT_EQ(All(), (Rows{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(log_.Count("Could not"), 0u);
}

TEST_F(WatchTest, QueryDuringReloadSeesTheOldOrTheNewTableWhole) {
  auto csv = [](int n) {
    std::string s = "id,name\n";
    for (int i = 0; i < n; ++i) s += std::to_string(i) + ",name" + std::to_string(i) + "\n";
    return s;
  };
  // 20000 rows make the reload long enough for queries to land in the middle of it.
  WriteFile(file_, csv(20000));
  SetModTime(file_, 1600000000);
  Start(table_);
  ASSERT_TRUE(log_.WaitFor(Loaded(20000)));

  WriteFile(file_, csv(30000));
  SetModTime(file_, 1600000100);
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::http::Recorder rec;
    platform::Error err = Query(store_, "select count(*) as n from T", rec);
    ASSERT_FALSE(err) << err.message();
    std::string body = rec.body();
    size_t at = body.find("[\"");
    ASSERT_NE(at, std::string::npos) << body;
    // Cuts out the first quoted cell: at + 2 skips the opening bracket and quote, and the length
    // runs to the next quote.
    std::string n = body.substr(at + 2, body.find('"', at + 2) - at - 2);
    seen.insert(n);
    // Stops as soon as the new count shows up; until then every count is recorded.
    if (n == "30000") break;
  }
  EXPECT_TRUE(seen.count("30000"));
  // A count other than 20000 or 30000 would mean a half-loaded table was visible.
  for (const auto& n : seen) EXPECT_TRUE(n == "20000" || n == "30000") << n;
}

TEST(WatchLoadDeath, UnreadableIntervalStopsTheProcess) {
  // The threadsafe style re-runs the test binary for the death test, which is needed when threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Store store(platform::sql::Database::OpenMemory().value());
  // "5 s" is duration text that cannot be parsed. The process exits with code 1, and the brackets
  // are escaped because the matcher is a regular expression.
  EXPECT_EXIT(WatchLoad(store, "5 s", Table{}), ::testing::ExitedWithCode(1),
              "\\[Could not parse duration 5 s\\]");
}

// ---- ReloadTable and DeleteTables ----

class ReloadTest : public WatchTest {};

TEST_F(ReloadTest, DropsCreatesAndLoadsLoggingEachStep) {
  WriteFile(file_, "id,name\n1,a\n");
  ASSERT_FALSE(ReloadTable(store_, table_));
  WriteFile(file_, "id,name\n2,b\n3,c\n");
  // Clearing the log makes the lines below belong to the second reload only.
  log_.Clear();
  ASSERT_FALSE(ReloadTable(store_, table_));
  EXPECT_EQ(All(), (Rows{{"2", "b"}, {"3", "c"}}));
  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[------------------------]");
  EXPECT_EQ(lines[1], "[DROP TABLE IF EXISTS T;]");
  EXPECT_EQ(lines[2], "[CREATE TABLE IF NOT EXISTS T (id Integer, name Text);]");
  EXPECT_EQ(lines[3], "[INSERT INTO T (id, name) values (?, ?);]");
  // The fifth line is the table rendered as indented JSON, starting with its Filename.
  EXPECT_TRUE(lines[4].starts_with("[{\n  \"Filename\": \"" + file_ + "\",\n")) << lines[4];
  EXPECT_NE(lines[4].find("\"InsertCommand\": \"INSERT\"\n}]"), std::string::npos) << lines[4];
}

TEST_F(ReloadTest, LoadedTablesAreReadOnlyToDashboardSql) {
  WriteFile(file_, "id,name\n1,a\n");
  ASSERT_FALSE(ReloadTable(store_, table_));
  // Each target tries to change T: plain statements, a second statement after a select, a
  // temporary table shadowing T, and the "!" form. Query and Search must both refuse them all.
  for (const char* target : {"drop table T", "select 1 as a; drop table t", "delete from T", "update T set name = 'x'",
                             "insert into T values (2, 'b')", "alter table T add column c",
                             "create temp table T (id)", "!delete from T where name in /(a|b)/"}) {
    SCOPED_TRACE(target);
    platform::http::Recorder w;
    platform::Error err = Query(store_, target, w);
    EXPECT_EQ(err.message(), "not authorized");
    EXPECT_EQ(Search(store_, target, w).message(), "not authorized");
  }
  EXPECT_EQ(All(), (Rows{{"1", "a"}}));
  // The dashboard's own tables work as before, and so do the service's reloads.
  platform::http::Recorder w;
  // Temporary tables that the dashboard creates itself can still be written and dropped.
  for (const char* target : {"create temp table mine as select id * 10 as id from T", "update mine set id = id + 1",
                             "select id from mine", "drop table mine"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(Query(store_, target, w));
  }
  // The update turns 1 * 10 into 11.
  EXPECT_NE(w.body().find("[\"11\"]"), std::string::npos) << w.body();
  WriteFile(file_, "id,name\n2,b\n");
  // A reload by the service itself still drops and recreates T after the refusals.
  ASSERT_FALSE(ReloadTable(store_, table_));
  EXPECT_EQ(All(), (Rows{{"2", "b"}}));
}

TEST_F(ReloadTest, ReturnsTheFailingStepAndReleasesTheLock) {
  struct Case {
    const char* name;
    std::string drop, create, filename;
    std::string want;
    bool tableAfter;
  };
  WriteFile(file_, "id,name\n1,a\n");
  const Case cases[] = {
      {"drop", "DROP TABLE Nope;", table_.Create, file_,
       "Could not drop table T : no such table: Nope", true},
      {"create", table_.Drop, "CREATE TABLE T (id Integer,);", file_,
       "Could not create table T : near \")\": syntax error", false},
      {"load", table_.Drop, table_.Create, dir_ / "gone.csv",
       "Could not load table T error open " + (dir_ / "gone.csv") + ": no such file or directory",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case from a good T, so each case sees the same state.
    ASSERT_FALSE(ReloadTable(store_, table_));
    Table t = table_;
    t.Drop = c.drop;
    t.Create = c.create;
    t.Filename = c.filename;
    platform::Error err = ReloadTable(store_, t);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    // A failed drop leaves T; a failed create comes after the drop, leaving none; a failed load
    // comes after the create, leaving an empty T.
    EXPECT_EQ(Select("SELECT * FROM T").ok(), c.tableAfter);
    // The lock is released on failure too.
    EXPECT_FALSE(store_.Locked());
  }
}


// ---- reloads beside the old table ----

std::string Csv(int from, int n) {
  // Rows from..from+n-1, named n<id>. For example, Csv(10, 5) gives ids 10 through 14.
  std::string s = "id,name\n";
  for (int i = from; i < from + n; ++i) s += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  return s;
}

TEST_F(ReloadTest, QueriesReadTheOldTableUntilTheSwapAndTheNewOneAfter) {
  WriteFile(file_, Csv(1, 3));
  ASSERT_FALSE(ReloadTable(store_, table_));
  platform::http::Recorder w;
  // A dashboard's view of the table follows the name, as it would through a drop and create.
  ASSERT_FALSE(Query(store_, "create temp view v as select id from T", w));

  Gate gate;
  // Batches of two rows: five rows give batches of 2, 2 and 1, and the gate holds after the first.
  store_.SetReloadBatchRows(2);
  store_.SetAfterReloadHold(std::ref(gate));
  WriteFile(file_, Csv(10, 5));
  platform::Error reloaded;
  std::thread reload([&] { reloaded = ReloadTable(store_, table_); });
  ASSERT_TRUE(gate.WaitHeld());
  // The reload stands between two batches: the lock is free, the old table answers, and the
  // new one holds its first batch under its own name.
  EXPECT_FALSE(store_.Locked());
  EXPECT_EQ(All(), (Rows{{"1", "n1"}, {"2", "n2"}, {"3", "n3"}}));
  // The new rows build up under the staging name __filter_reload_new while T still holds the old
  // ones.
  EXPECT_EQ(Select("SELECT count(*) FROM __filter_reload_new").value(), (Rows{{"2"}}));
  gate.Release();
  reload.join();
  ASSERT_FALSE(reloaded) << reloaded.message();

  EXPECT_EQ(All(), (Rows{{"10", "n10"}, {"11", "n11"}, {"12", "n12"}, {"13", "n13"}, {"14", "n14"}}));
  // The view now reads the swapped-in table: 5 rows, the smallest id 10.
  EXPECT_EQ(Select("SELECT count(*), min(id) FROM v").value(), (Rows{{"5", "10"}}));
  // No staging table is left behind.
  EXPECT_EQ(Select("SELECT name FROM sqlite_schema WHERE name LIKE '%reload%'").value(), Rows{});
  EXPECT_TRUE(gate.Saw(Phase::Swap));
  EXPECT_TRUE(gate.Saw(Phase::DropOld));
}

TEST_F(ReloadTest, ReadersNeverSeeTwoLoadsMixed) {
  Table g;
  g.Name = "G";
  g.ColumnDefinitions = "gen Integer, id Integer";
  g.Filename = dir_ / "g.csv";
  ASSERT_FALSE(CreateDDL(g));
  // Generation g has 1500 + 250*g rows: 1750 for g = 1, up to 3500 for g = 8. At 50 rows a batch
  // that gives 420 batches across generations 1 to 8.
  auto rowsOf = [](int gen) { return 1500 + 250 * gen; };
  auto write = [&](int gen) {
    std::string s = "gen,id\n";
    for (int i = 0; i < rowsOf(gen); ++i) s += std::to_string(gen) + "," + std::to_string(i) + "\n";
    WriteFile(g.Filename, s);
  };
  write(0);
  ASSERT_FALSE(ReloadTable(store_, g));

  // Each batch of a reload waits until a reader has answered since, so that the answers fall
  // between the batches.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, batchesWithReads{0};
  store_.SetReloadBatchRows(50);
  // After each batch with rows, waits up to 2 seconds for some reader to answer, and counts the
  // batches that got one.
  store_.SetAfterReloadHold([&](const Store::ReloadHold& h) {
    if (h.phase != Phase::Load || h.rows == 0) return;
    const int before = reads;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (reads == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (reads != before) ++batchesWithReads;
  });
  auto reader = [&] {
    while (!stop) {
      platform::http::Recorder w;
      platform::Error err = Query(store_, "select count(*) as n, min(gen) as lo, max(gen) as hi from G", w);
      ASSERT_FALSE(err) << err.message();
      const std::string body = w.body();
      const size_t row = body.find("[\"");
      int n = -1, lo = -1, hi = -1;
      ASSERT_NE(row, std::string::npos) << body;
      // In the format, each space matches any run of whitespace, including none, in the JSON row.
      ASSERT_EQ(std::sscanf(body.c_str() + row, "[\"%d\" , \"%d\" , \"%d\"]", &n, &lo, &hi), 3) << body;
      // lo == hi means one generation only, and n == rowsOf(lo) means that generation is whole.
      ASSERT_EQ(lo, hi) << body;
      ASSERT_EQ(n, rowsOf(lo)) << body;
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int gen = 1; gen <= 8; ++gen) {
    write(gen);
    ASSERT_FALSE(ReloadTable(store_, g));
  }
  stop = true;
  r1.join();
  r2.join();
  // Some 400 batches in all.
  EXPECT_GT(batchesWithReads, 300);
  // The last generation remains: 3500 rows, all with gen 8.
  EXPECT_EQ(Select("SELECT count(*), min(gen) FROM G").value(), (Rows{{std::to_string(rowsOf(8)), "8"}}));
}

TEST_F(ReloadTest, ReloadsRunOneAtATimeWithoutTheDatabaseLock) {
  WriteFile(file_, Csv(1, 3));
  ASSERT_FALSE(ReloadTable(store_, table_));
  Table other = table_;
  other.Name = "U";
  other.Filename = dir_ / "u.csv";
  ASSERT_FALSE(CreateDDL(other));
  WriteFile(other.Filename, Csv(1, 2));

  Gate gate;
  store_.SetReloadBatchRows(2);
  store_.SetAfterReloadHold(std::ref(gate));
  // This reload stops at the gate after its first batch, still inside the one-at-a-time reload
  // section.
  std::thread reload([&] { EXPECT_FALSE(ReloadTable(store_, table_)); });
  ASSERT_TRUE(gate.WaitHeld());
  // A watcher's first load waits for the reload under way, though the database lock is free.
  Start(other);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Within 500ms the watcher has not started its load, even though the database lock is free and T
  // answers queries.
  EXPECT_EQ(log_.Count("Loading " + other.Filename), 0u);
  EXPECT_FALSE(store_.Locked());
  EXPECT_TRUE(Select("SELECT count(*) FROM T").ok());
  gate.Release();
  reload.join();
  // Once the held reload finishes, the watcher's first load of u.csv goes ahead.
  ASSERT_TRUE(log_.WaitFor(Loaded(2)));
  EXPECT_EQ(Select("SELECT count(*) FROM U").value(), (Rows{{"2"}}));
  Stop();
}

TEST_F(ReloadTest, FailuresLeaveWhatAReloadInOneHoldLeaves) {
  const std::string longLine(70000, 'x');
  struct Case {
    const char* name;
    std::string definitions, insertCommand, content, filename;
    std::string want;
    std::optional<Rows> after;  // none: the table is absent
  };
  // With batches of two, each failure keeps exactly the rows inserted before the failing row, as a
  // reload done in one hold would. For example, 1, 2, then a duplicate 2 keeps {1,2}. Failures
  // before any insert leave an empty T, and a failed create leaves no T.
  const Case cases[] = {
      {"load: constraint", "id Integer UNIQUE, name Text", "", "id,name\n1,a\n2,b\n2,c\n3,d\n", file_,
       "Could not load table T error UNIQUE constraint failed: T.id", Rows{{"1", "a"}, {"2", "b"}}},
      {"load: long line", "id Integer, name Text", "", "id,name\n1,a\n2,b\n3,c\n" + longLine + "\n4,d\n", file_,
       "Could not load table T error line too long in " + file_ + ": more than 65535 bytes",
       Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}},
      {"load: missing column", "id Integer, name Text", "", "id,label\n1,a\n", file_,
       "Could not load table T error Could not find column name in header", Rows{}},
      {"load: no file", "id Integer, name Text", "", "id,name\n1,a\n", dir_ / "gone.csv",
       "Could not load table T error open " + (dir_ / "gone.csv") + ": no such file or directory", Rows{}},
      {"load: insert does not compile", "id Integer, name Text", "INSERT OR NOPE", "id,name\n1,a\n", file_,
       "Could not load table T error near \"NOPE\": syntax error", Rows{}},
      {"create: fails to parse", "id Integer, name Text REFERENCES", "", "id,name\n1,a\n", file_,
       "Could not create table T : near \")\": syntax error", std::nullopt},
      {"create: fails to run", "id Integer, id Text", "", "id,name\n1,a\n", file_,
       "Could not create table T : duplicate column name: id", std::nullopt},
  };
  store_.SetReloadBatchRows(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, Csv(7, 4));
    // Each case starts from a T holding ids 7 to 10.
    ASSERT_FALSE(ReloadTable(store_, table_));
    WriteFile(file_, c.content);
    Table t = table_;
    t.ColumnDefinitions = c.definitions;
    t.InsertCommand = c.insertCommand;
    t.Filename = c.filename;
    // Regenerates the statements from this case's definitions and insert command.
    ASSERT_FALSE(CreateDDL(t));
    platform::Error err = ReloadTable(store_, t);
    EXPECT_EQ(err.message(), c.want);
    auto rows = Select("SELECT * FROM T");
    EXPECT_EQ(rows.ok(), c.after.has_value());
    if (rows.ok() && c.after) {
      EXPECT_EQ(rows.value(), *c.after);
    }
    // Whatever fails, no staging table is left and the lock is free.
    EXPECT_EQ(Select("SELECT name FROM sqlite_schema WHERE name LIKE '%reload%'").value(), Rows{});
    EXPECT_FALSE(store_.Locked());
  }
}

TEST_F(WatchTest, FailedStagedLoadKeepsTheRowsBeforeTheFailure) {
  store_.SetReloadBatchRows(2);
  Gate gate;  // open: it only notes the phases
  gate.Release();
  store_.SetAfterReloadHold(std::ref(gate));
  table_.ColumnDefinitions = "id Integer UNIQUE, name Text";
  ASSERT_FALSE(CreateDDL(table_));
  // With batches of two, 5 and 6 go in, then 7 and the duplicate 6 fail on 6. The rows 5, 6 and 7
  // stay, replacing the first load's rows.
  LoadThenFail(Csv(1, 3), 3, "id,name\n5,e\n6,f\n7,g\n6,h\n8,i\n");
  EXPECT_EQ(All(), (Rows{{"5", "e"}, {"6", "f"}, {"7", "g"}}));
  EXPECT_EQ(log_.Count("Could not load table {" + file_ + " CREATE TABLE IF NOT EXISTS T (id Integer UNIQUE, name Text);"
                       " INSERT INTO T (id, name) values (?, ?); DROP TABLE IF EXISTS T; [id name] T"
                       " id Integer UNIQUE, name Text [id Integer UNIQUE name Text] INSERT}"
                       " error UNIQUE constraint failed: T.id"),
            1u);
  // The staged reload still swapped in the partial table despite the failure.
  EXPECT_TRUE(gate.Saw(Phase::Swap));
  // A load's own lines, then the failure: nothing else.
  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "[Loading  " + file_ + "]");
  EXPECT_EQ(lines[lines.size() - 2], "[Column filter: [{0 id} {1 name}]]");
  EXPECT_TRUE(lines.back().starts_with("Could not load table {")) << lines.back();
  Stop();
}

TEST_F(WatchTest, FirstLoadOverATableOfTheSameNameAddsToIt) {
  WriteFile(file_, Csv(1, 2));
  // T already holds ids 1 and 2 before any watcher runs.
  ASSERT_FALSE(ReloadTable(store_, table_));
  log_.Clear();
  SetModTime(file_, 1600000000);
  Start(table_);
  ASSERT_TRUE(log_.WaitFor(Loaded(2)));
  // The watcher's first load does not drop T, so each row now appears twice.
  EXPECT_EQ(All(), (Rows{{"1", "n1"}, {"1", "n1"}, {"2", "n2"}, {"2", "n2"}}));
}

}  // namespace
}  // namespace filter::dal
