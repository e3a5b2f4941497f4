/*
 * Tests the call parser and the call path. Parse cases check how names and arguments are cut from
 * a call text, and CallTest runs Call with a table holding only the Probe report on an in-memory
 * database. The tests check that a report runs with the store locked and that its registered
 * tables are dropped and the lock released whether Run succeeds or fails. They also check which
 * lines reach standard output and the log, and how RunTarget splits a target into SQL and calls.
 */
#include "filter/function/function.h"

#include <gtest/gtest.h>

#include <regex>

#include "vkcore/log_testing.h"

namespace filter::function {
namespace {

TEST(Parse, Grammar) {
  struct Case {
    const char* text;
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"!<<Get()>>", "Get", {""}},
      {"!<<PartnerSites(1,i:(3|7))>>", "PartnerSites", {"1", "i:(3|7)"}},
      {"  !<<  PartnerSites ( 1 , i:(3|7) ) >>  ", "PartnerSites", {"1", "i:(3|7)"}},
      {"\t\n!<<PartnerSites(1)>>\xC2\xA0", "PartnerSites", {"1"}},
      {"!<<PartnerSites(x(1|2)y,i:z(5)w)>> and more >> text", "PartnerSites", {"(1|2)", "i:(5)"}},
      {"!<<PartnerSites((1,2))>>", "PartnerSites", {"", "2)"}},
      {"!<<PartnerSites(a)extra>>", "PartnerSites", {"a"}},
      {"!<<(x)>>", "", {"x"}},
      {"!<<F(a,,b)>>", "F", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = Parse(c.text);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f.value().Name, c.name);
    EXPECT_EQ(f.value().Args, c.args);
    EXPECT_TRUE(f.value().TempTables.empty());
  }
}

TEST(Parse, Refusals) {
  EXPECT_EQ(Parse("  select 1 ").error().message(), "functions must be enclosed with !<<func>> got select 1");
  // Each fails a different check: no ">>", no parentheses, ')' before '(', "a(b" opening a list
  // not at its start, and "a)b(" closing one before opening it.
  for (const char* text : {"!<<Get()", "!<<Get>>", "!<<Get)x(>>", "!<<F(a(b)>>", "!<<F(a)b()>>x"}) {
    SCOPED_TRACE(text);
    auto f = Parse(text);
    ASSERT_FALSE(f.ok());
    EXPECT_FALSE(f.error().message().empty());
  }
}

// A report that records what it saw and can fail after registering tables.
class Probe : public Action {
 public:
  // Static, so the test can read them after Call has destroyed the instance.
  static inline bool lockHeld = false;
  static inline bool fail = false;
  std::unique_ptr<Action> New() const override { return std::make_unique<Probe>(); }
  platform::Error Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers,
                      platform::http::ResponseWriter& w) override {
    lockHeld = store.Locked();
    if (auto e = g.db().Exec("CREATE TEMP TABLE " + f.AddTempTable("TempProbe") + " (a)")) return e;
    // Registered but never created, so the drop at the end of the call meets a name with no table.
    f.AddTempTable("NeverMade");
    if (fail) return platform::Error("probe failed");
    (void)w.Write("ok");
    return {};
  }
};

class CallTest : public ::testing::Test {
 protected:
  // Runs Call with the probe in the table and returns its error and what it wrote to standard
  // output.
  std::pair<platform::Error, std::string> call(const std::string& text) {
    // The table's only entry makes a fresh Probe for each call without going through New.
    static const Function kWithProbe[] = {{"Probe", [] { return std::unique_ptr<Action>(new Probe); }}};
    vkcore::testing::StdoutCapture out;
    platform::Error err = Call(store, text, w, kWithProbe);
    return {err, out.Text()};
  }
  // The test reads the database directly: nothing else runs while it does.
  std::shared_ptr<platform::sql::Database> db = platform::sql::Database::OpenMemory().value();
  dal::Store store{db};
  platform::http::Recorder w;
};

TEST_F(CallTest, ReportsRunUnderTheLockAndLeaveNoTables) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Probe::fail = fail;
    vkcore::testing::LevelCapture info(vkcore::Level::Info);
    auto [err, out] = call("!<<Probe(1)>>");
    EXPECT_EQ(bool(err), fail);
    if (fail) {
      EXPECT_EQ(err.message(), "probe failed");
    }
    EXPECT_TRUE(Probe::lockHeld);
    // The "{}" line is printed just before Run, and the timing line comes last, after the lock is
    // released.
    EXPECT_TRUE(std::regex_match(out, std::regex("\\{\\}\nFunction Probe completed in [0-9.]+(ns|µs|ms|s)\\.\n"))) << out;
    auto m = info.messages();
    ASSERT_FALSE(m.empty());
    EXPECT_TRUE(std::regex_match(m[0], std::regex("\\[function: 0x[0-9a-f]+\\]\n"))) << m[0];
    // The temporary table is gone and the lock is free again.
    EXPECT_TRUE(db->Exec("SELECT * FROM TempProbe"));
    EXPECT_FALSE(store.Locked());
  }
}

TEST_F(CallTest, UnknownNamesAndParseFailures) {
  // Names match exactly, so "get" is unknown, and "(x)" parses to an empty name; each still prints
  // a timing line because timing starts before the look-up.
  for (const char* text : {"!<<get()>>", "!<<(x)>>", "!<<Nope(1)>>"}) {
    SCOPED_TRACE(text);
    vkcore::testing::LevelCapture info(vkcore::Level::Info);
    auto [err, out] = call(text);
    ASSERT_TRUE(err);
    std::string name = Parse(text).value().Name;
    EXPECT_EQ(err.message(), name + " is undefine");
    EXPECT_EQ(out.rfind("Function " + name + " completed in ", 0), 0u) << out;
  }
  vkcore::testing::LevelCapture info(vkcore::Level::Info);
  auto [err, out] = call("select 1");
  EXPECT_EQ(err.message(), "Error parsing function functions must be enclosed with !<<func>> got select 1");
  // Parsing fails before the timing guard and the log line are made, so nothing is printed or
  // logged.
  EXPECT_EQ(out, "");  // no timing line
  EXPECT_TRUE(info.lines().empty());
}

TEST_F(CallTest, TargetsAreSqlUnlessAPieceStartsWithACall) {
  vkcore::testing::LevelCapture info(vkcore::Level::Info);
  vkcore::testing::StdoutCapture out;
  struct Case {
    const char* target;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      // Without "!<<" the whole text is one statement text: the store answers its last statement.
      {"select 1 as a; select 2 as b", ""},
      // Only blanks are trimmed from a piece: a tab before a call leaves it SQL.
      {"select 1 as a;\t!<<Nope(1)>>", "unrecognized token: \"!\""},
      {"select 1 as a; ; !<<Nope(1)>>; select 3 as c", "Nope is undefine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    platform::http::Recorder rec;
    platform::Error err = RunTarget(store, c.target, rec);
    EXPECT_EQ(err.message(), c.error);
    // No run reaches "select 3 as c": the first target has no such column, and the others stop at
    // their error.
    EXPECT_EQ(rec.body().find("\"text\": \"c\""), std::string::npos);
  }
}

}  // namespace
}  // namespace filter::function
