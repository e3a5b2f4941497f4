/*
 * Tests GetCmd::Run end to end against a temporary home. Each test writes resource files and shell
 * scripts under that home and calls Get through the fixture. It then checks the returned error
 * message, the table's rows in an in-memory store, counter files the scripts append to, and
 * captured log lines. The fixture points vkcore::configHome at the home's config directory for
 * each test and restores it afterwards, so resource names resolve there. Tests that change
 * process-wide settings (environment variables, GetTimeout, the file-size limit, the SIGXFSZ
 * action) put them back before returning.
 */
#include "filter/function/get.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.h"
#include "vkcore/home.h"
#include "vkcore/log_testing.h"

namespace filter::function {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so Lines
// gives 0 for a counter file no run has written yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // Any earlier value is saved before overwriting, so the destructor can restore it; a variable
  // that was unset is unset again rather than left empty.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A resource file and the script it runs. The script finds the table's file in $csv.
struct Res {
  std::string name;
  std::string table;
  std::string script;         // body of prog/<name>.sh; no script file when empty
  std::string path = "";      // "Path"; the home's prog directory when empty
  std::string command = "";   // "Command"; <name>.sh when empty
  std::string args = "[]";    // "Args" as JSON
  std::string reuseAge = "";
  std::string columns = "v Text";
  std::string extra = "";     // more keys, each with a leading comma
  bool emptyPath = false;     // "Path" really empty
};

// Each test gets its own temporary home and a fresh in-memory database, so tables and counter
// files never carry over between tests.
class GetTest : public ::testing::Test {
 protected:
  // prog is the default Path, so it is also the working directory and VARNOK_HOME of the scripts.
  // argv, copy, mode, ran and the .runs counters therefore all land there, and it must exist
  // before any Get.
  void SetUp() override {
    savedConfig_ = vkcore::configHome;
    vkcore::configHome = home_ / "config";
    fs::create_directories(home_ / "prog");
  }
  void TearDown() override { vkcore::configHome = savedConfig_; }

  std::string Prog() const { return home_ / "prog"; }
  std::string Csv(const std::string& table) const { return home_ / ("data/" + table + ".csv"); }

  void Add(const Res& r) {
    // Path is empty only with emptyPath; an empty path field means the prog directory, so leaving
    // it out cannot produce an empty Path.
    std::string path = r.emptyPath ? "" : r.path.empty() ? Prog() : r.path;
    std::string command = r.command.empty() ? r.name + ".sh" : r.command;
    if (!r.script.empty()) {
      // The script first sets csv to the table's absolute file, so bodies write "$csv". owner_all
      // adds the execute bit needed to start it directly.
      std::string file = home_.Write("prog/" + r.name + ".sh", "#!/bin/sh\ncsv=" + Csv(r.table) + "\n" + r.script);
      fs::permissions(file, fs::perms::owner_all);
    }
    fs::create_directories(home_ / "data");
    // The JSON is spliced together without escaping, so path, command, reuseAge, table and columns
    // must hold no quote or backslash. args and extra are raw JSON, and extra lands after Table
    // inside the outer object.
    home_.Write("config/" + r.name + ".json",
                R"({"Path": ")" + path + R"(", "Command": ")" + command + R"(", "Args": )" + r.args +
                    R"(, "ReuseAge": ")" + r.reuseAge + R"(", "Table": {"Name": ")" + r.table +
                    R"(", "Filename": ")" + Csv(r.table) + R"(", "ColumnDefinitions": ")" + r.columns + "\"}" +
                    r.extra + "}");
  }

  platform::Error Get(std::vector<std::string> args) {
    FuncStruct f{"Get", std::move(args), {}};
    platform::http::Recorder w;
    platform::Error err = GetCmd().Run(store_, f, w);
    EXPECT_FALSE(w.Started());  // Get never answers the client itself
    return err;
  }

  // The v column of a table, in load order.
  std::vector<std::string> Values(const std::string& table) {
    // Takes the store's lock, so it must not run while a Get holds it. A missing table gives the
    // single entry "error: ...", which the timeout test relies on.
    dblock::Guard g = store_.Lock();
    auto rows = g.db().Query("SELECT v FROM " + table + " ORDER BY rowid");
    std::vector<std::string> out, row;
    if (!rows.ok()) return {"error: " + rows.error().message()};
    while (rows.value().Next()) {
      EXPECT_FALSE(rows.value().Scan(row));
      out.push_back(row.at(0));
    }
    return out;
  }

  // Counts newline bytes, so each "echo run" in a script adds one.
  size_t Lines(const std::string& rel) {
    std::string s = readFile(home_ / rel);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  testsupport::TempDir home_;
  dal::Store store_{platform::sql::Database::OpenMemory().value()};
  std::string savedConfig_;
};

TEST_F(GetTest, FailuresAndTheirMessages) {
  std::string config = home_ / "config";
  Add({.name = "ok", .table = "Ok", .script = "printf 'v\\nx\\n' > \"$csv\"\n"});
  home_.Write("config/broken.json", "{\"Path\": ");
  // ReuseAgeDuration is given as the JSON string "5", not a number, so loading fails even though
  // the parsed ReuseAge would replace it.
  Add({.name = "badint", .table = "BadInt", .script = "exit 0\n", .extra = R"(, "ReuseAgeDuration": "5")"});
  // "10 minutes" has a space and a word unit, so the duration parser rejects it and its message is
  // passed through.
  Add({.name = "badage", .table = "BadAge", .script = "exit 0\n", .reuseAge = "10 minutes"});
  // No script is written, so the command does not exist and the process cannot start; the extra
  // argument "a" does not change that.
  Add({.name = "nocmd", .table = "NoCmd", .script = "", .command = "missing.sh"});
  // kill -KILL $$ kills the shell itself, so the error reports the signal instead of an exit
  // status.
  Add({.name = "killed", .table = "Killed", .script = "echo dying\nkill -KILL $$\n"});
  // The program succeeds but writes no file, so the failure only appears at the reload step.
  Add({.name = "nocsv", .table = "NoCsv", .script = "exit 0\n"});
  // The column definition "v" has no type, which the reload rejects.
  Add({.name = "notypes", .table = "NoTypes", .script = "printf 'v\\nx\\n' > \"$csv\"\n", .columns = "v"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "Get expects at least one argument got 0"},
      // Would name config/ok.json once cleaned: refused before any path is made of it.
      {{"../config/ok"}, "Could not load resource " + config + "/../config/ok.json"},
      {{"missing"}, "Could not load resource " + config + "/missing.json"},
      {{""}, "Could not load resource " + config + "/.json"},
      {{"broken"}, "Could not load resource " + config + "/broken.json"},
      {{"badint"}, "Could not load resource " + config + "/badint.json"},
      {{"badage"},
       "Could convert 10 minutes to a duration: Got 10 minutes : 10 minutes is a duration and should have the "
       "units \"ns\", \"us\" (or \"\xC2\xB5s\"), \"ms\", \"s\", \"m\", \"h\""},
      {{"nocmd", "a"}, "failed to execute command " + Prog() + "/missing.sh: start " + Prog() +
                           "/missing.sh: no such file or directory"},
      {{"killed"}, "failed to execute command " + Prog() + "/killed.sh: signal: killed"},
      {{"nocsv"}, "Could not reload table NoCsv : Could not load table NoCsv error open " + Csv("NoCsv") +
                      ": no such file or directory"},
      {{"notypes"}, "Could not reload table NoTypes : Fields must have the types, ex SiteID Text"},
      // A C string would end at the NUL: the program would get another argument than was written.
      {{"ok", "a", std::string("b\0c", 3)},
       "argument 3 of Get holds a NUL character, which no program can be given"},
  };
  // Each case runs alone with its own trace label, so a mismatch names the message that was
  // expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    vkcore::testing::LevelCapture err(vkcore::Level::Error);
    EXPECT_EQ(Get(c.args).message(), c.message);
  }
}

TEST_F(GetTest, ReuseAgeHoldsBackRefreshesOnlyAfterSuccess) {
  Add({.name = "reuse",
       .table = "Reuse",
       .script = "echo run >> \"$VARNOK_HOME/reuse.runs\"\n"
                 "if [ -e \"$VARNOK_HOME/fail\" ]; then exit 1; fi\n"
                 "printf 'v\\nfresh\\n' > \"$csv\"\n",
       .reuseAge = "1h"});
  // The marker sits in prog, which is $VARNOK_HOME for the script, so the script logs its run and
  // then exits 1.
  home_.Write("prog/fail", "");
  EXPECT_EQ(Get({"reuse"}).message(), "failed to execute command " + Prog() + "/reuse.sh: exit status 1");
  EXPECT_EQ(Lines("prog/reuse.runs"), 1u);

  // The failure registered nothing: the next Get runs again.
  fs::remove(home_ / "prog/fail");
  {
    vkcore::testing::LevelCapture info(vkcore::Level::Info);
    // The output banner is logged at Info even though this script prints nothing to stdout.
    EXPECT_FALSE(Get({"reuse"}));
    auto m = info.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "[------------------output ]\n"), m.end());
  }
  EXPECT_EQ(Lines("prog/reuse.runs"), 2u);
  EXPECT_EQ(Values("Reuse"), std::vector<std::string>{"fresh"});

  vkcore::testing::LevelCapture info(vkcore::Level::Info);
  // Third call within the hour: no new run, no error, and the last Info line is the reuse message.
  EXPECT_FALSE(Get({"reuse"}));
  EXPECT_EQ(Lines("prog/reuse.runs"), 2u);
  auto m = info.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "Resource Reuse not old enough, using what we have\n");

  // Without a reuse age every Get runs the program.
  Add({.name = "always", .table = "Always", .script = "echo run >> \"$VARNOK_HOME/always.runs\"\nprintf 'v\\n1\\n' > \"$csv\"\n"});
  EXPECT_FALSE(Get({"always"}));
  EXPECT_FALSE(Get({"always"}));
  EXPECT_EQ(Lines("prog/always.runs"), 2u);
}

TEST_F(GetTest, LongArgumentsGoThroughPrivateTemporaryFiles) {
  fs::create_directories(home_ / "tmp");
  // TMPDIR points at a directory the test owns, so the argument files can be found and shown to be
  // gone afterwards.
  EnvVar tmpdir("TMPDIR", home_ / "tmp");
  // The fixed argument "fixed" comes first. For each "@" argument the script copies the named file
  // to copy and its octal mode to mode, in its working directory prog.
  Add({.name = "args",
       .table = "Args",
       .script = "for a in \"$@\"; do\n"
                 "  echo \"$a\"\n"
                 "  case \"$a\" in @*) cat \"${a#@}\" > copy; stat -c %a \"${a#@}\" > mode;; esac\n"
                 "done > argv\n"
                 "printf 'v\\nx\\n' > \"$csv\"\n",
       .args = R"(["fixed"])"});
  // 32 bytes is the largest argument passed inline and 33 the smallest sent through a file. The
  // quotes, $, *, | and backquotes show that no shell reinterprets either one.
  std::string a32 = "it's $HOME; * | `x` and more..32";
  std::string a33 = "it's $HOME; * | `x` and more...33";
  ASSERT_EQ(a32.size(), 32u);
  ASSERT_EQ(a33.size(), 33u);
  vkcore::testing::LevelCapture info(vkcore::Level::Info);
  ASSERT_FALSE(Get({"args", a32, a33}));

  std::string argv = readFile(home_ / "prog/argv");
  std::smatch m;
  std::string tmp = home_ / "tmp";
  // a32's regex metacharacters are escaped so it matches literally; the file name given for a33 is
  // captured in m[1] for the log check.
  ASSERT_TRUE(std::regex_match(argv, m, std::regex("fixed\n" + std::regex_replace(a32, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                   "\n@(" + tmp + "/vars-[^/\n]+)\n")))
      << argv;
  EXPECT_EQ(readFile(home_ / "prog/copy"), a33);
  // 600 means only the owner can read and write the argument file.
  EXPECT_EQ(readFile(home_ / "prog/mode"), "600\n");
  EXPECT_TRUE(fs::is_empty(tmp));  // removed once the call is over
  auto msgs = info.messages();
  // The log shows the program path, then the arguments in brackets, with the file name in place of
  // a33's text.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), Prog() + "/args.sh [fixed " + a32 + " @" + m[1].str() + "]\n"),
            msgs.end());

  // A short argument that begins with "@" could pass for one of the service's files: it goes
  // through a file as well, so the program reads the caller's text, not the file it names.
  ASSERT_FALSE(Get({"args", "@/etc/hostname"}));
  // The single "@" argument was replaced by a file, so argv holds only fixed and a temporary file
  // name.
  std::string again = readFile(home_ / "prog/argv");
  EXPECT_TRUE(std::regex_match(again, std::regex("fixed\n@" + tmp + "/vars-[^/\n]+\n"))) << again;
  EXPECT_EQ(readFile(home_ / "prog/copy"), "@/etc/hostname");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(GetTest, TemporaryFileFailuresRunNothingAndLeaveNothing) {
  Add({.name = "tmpfail", .table = "TmpFail", .script = "touch ran\nprintf 'v\\nx\\n' > \"$csv\"\n"});
  std::string a33(33, 'a');
  {
    // A TMPDIR that does not exist makes file creation fail, and the message shows the vars-XXXXXX
    // template. The short argument needs no file and does not cause the failure.
    EnvVar tmpdir("TMPDIR", home_ / "nowhere");
    EXPECT_EQ(Get({"tmpfail", "short", a33}).message(),
              "cannot create temporary file open " + home_ / "nowhere/vars-XXXXXX" + ": no such file or directory");
  }
  fs::create_directories(home_ / "tmp");
  EnvVar tmpdir("TMPDIR", home_ / "tmp");
  // A file-size limit makes the write fail part-way.
  struct sigaction ignore {}, oldAction {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  // An 8-byte soft limit is smaller than the 33-byte argument, so the write to the temporary file
  // stops part-way.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The old limit and signal action are restored right after Get, before gtest writes any output.
  platform::Error err = Get({"tmpfail", a33});
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  EXPECT_TRUE(std::regex_match(err.message(), std::regex("failed to write to temporary file write " + home_ / "tmp" +
                                                         "/vars-[^/]+: file too large")))
      << err.message();
  // No half-written argument file is left behind, and the missing prog/ran shows the script never
  // started.
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
  EXPECT_FALSE(fs::exists(home_ / "prog/ran"));
}

TEST_F(GetTest, ProgramRunsInItsDirectoryWithItsHome) {
  // A VARNOK_HOME set in the test's own environment shows that Get replaces it rather than passing
  // it on.
  EnvVar home("VARNOK_HOME", "/inherited/home");
  // The script writes two rows: its working directory, then "home=" followed by the VARNOK_HOME it
  // sees.
  const char* report = "printf 'v\\n%s\\nhome=%s\\n' \"$(pwd)\" \"$VARNOK_HOME\" > \"$csv\"";
  Add({.name = "where", .table = "WhereProg", .script = std::string(report) + "\n"});
  // An empty Path: the program is found through PATH and runs where the service runs.
  Add({.name = "wherepath",
       .table = "WherePath",
       .script = "",
       .command = "sh",
       .args = R"(["-c", "csv=)" + Csv("WherePath") + "; " + std::regex_replace(report, std::regex(R"(["\\])"), R"(\$&)") + R"("])",
       .emptyPath = true});
  ASSERT_FALSE(Get({"where"}));
  // The working directory is compared in canonical form, while VARNOK_HOME is Path exactly as
  // configured.
  EXPECT_EQ(Values("WhereProg"), (std::vector<std::string>{fs::canonical(Prog()).string(), "home=" + Prog()}));
  ASSERT_FALSE(Get({"wherepath"}));
  // With an empty Path the program runs in the test's current directory and sees VARNOK_HOME as
  // empty, not the inherited value.
  EXPECT_EQ(Values("WherePath"), (std::vector<std::string>{fs::current_path().string(), "home="}));
  // A Path relative to the service's directory: the program runs inside it, so its home is
  // given as an absolute path that names the same directory from there.
  Add({.name = "whererel",
       .table = "WhereRel",
       .script = std::string(report) + "\n",
       .path = fs::relative(Prog(), fs::current_path()).string()});
  ASSERT_FALSE(Get({"whererel"}));
  // The expected home joins the current directory with the relative Path and normalizes it
  // lexically, without resolving links.
  EXPECT_EQ(Values("WhereRel"), (std::vector<std::string>{fs::canonical(Prog()).string(),
                                                           "home=" + (fs::current_path() / fs::relative(Prog(), fs::current_path())).lexically_normal().string()}));
}

TEST_F(GetTest, ProgramPastTheTimeLimitIsKilledAndTheCallFails) {
  const platform::text::Duration saved = GetTimeout;
  // A 300 ms limit against a 30 s sleep: only the kill can end the call early.
  GetTimeout = std::chrono::milliseconds(300);
  Add({.name = "slow",
       .table = "Slow",
       .script = "echo run >> \"$VARNOK_HOME/slow.runs\"\nsleep 30\nprintf 'v\\nx\\n' > \"$csv\"\n",
       .reuseAge = "1h"});
  // Two rounds show that a timed-out run registers nothing, despite the one-hour reuse age.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get({"slow"}).message(), "failed to execute command " + Prog() +
                                           "/slow.sh: time limit of 300ms reached: process group killed "
                                           "(VARNOK_GET_TIMEOUT)");
    // Ten seconds is far below the 30 s sleep, so a call this quick proves the program was killed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Nothing registered: the next Get runs the program again.
    EXPECT_EQ(Lines("prog/slow.runs"), static_cast<size_t>(run));
  }
  // The script never reached the printf, so the table was never loaded and querying it fails.
  EXPECT_EQ(Values("Slow")[0].substr(0, 6), "error:");
  GetTimeout = saved;
}

// Both threads ask for the same resource with a one-hour reuse age. Whichever takes the resource
// lock second waits for the first run to finish and then finds the reuse age unexpired.
TEST_F(GetTest, OneResourceRefreshesOnceWhenAskedTwiceAtOnce) {
  Add({.name = "shared",
       .table = "Shared",
       .script = "echo run >> \"$VARNOK_HOME/shared.runs\"\nsleep 1\nprintf 'v\\nx\\n' > \"$csv\"\n",
       .reuseAge = "1h"});
  vkcore::testing::LevelCapture info(vkcore::Level::Info);
  platform::Error e1, e2;
  {
    std::jthread t1([&] { e1 = Get({"shared"}); });
    std::jthread t2([&] { e2 = Get({"shared"}); });
  }
  EXPECT_FALSE(e1) << e1.message();
  EXPECT_FALSE(e2) << e2.message();
  EXPECT_EQ(Lines("prog/shared.runs"), 1u);
  auto m = info.messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Resource Shared not old enough, using what we have\n"), 1);
}

TEST_F(GetTest, DifferentResourcesRefreshAtTheSameTime) {
  // Each program waits for the other to have started: both succeed only when they overlap.
  auto meet = [](const std::string& me, const std::string& other) {
    // Each script polls at most 200 times, 0.05 s apart (about 10 s), for the other's marker and
    // exits 1 if it never appears.
    return "touch " + me + ".up\ni=0\nwhile [ ! -e " + other +
           ".up ]; do i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; done\nprintf 'v\\nx\\n' > \"$csv\"\n";
  };
  Add({.name = "left", .table = "LeftSide", .script = meet("left", "right")});
  Add({.name = "right", .table = "RightSide", .script = meet("right", "left")});
  platform::Error e1, e2;
  {
    std::jthread t1([&] { e1 = Get({"left"}); });
    std::jthread t2([&] { e2 = Get({"right"}); });
  }
  EXPECT_FALSE(e1) << e1.message();
  EXPECT_FALSE(e2) << e2.message();
}

}  // namespace
}  // namespace filter::function
