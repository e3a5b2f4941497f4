/*
 * Tests of the log calls as callers see them: the layout of a line, the cut of each value at
 * kMaxLoggedValue, the per-second stamp, whole lines under concurrent calls and logger swaps, and
 * the fatal end. LevelCapture collects what one level's logger receives. The stream test re-runs
 * this binary as a child, with both standard streams on one pipe, to see the writer thread's order
 * and its flush at exit. The syslog tests run in death-test children or restore the five loggers
 * afterwards, because StartSyslog replaces process-wide state.
 */
#include "vkcore/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/syslog/syslog.h"
#include "vkcore/log_testing.h"

namespace vkcore {
namespace {

using vkcore::testing::LevelCapture;

// Captured lines begin with this: a 6-digit microsecond field, then the base name of the file and
// the caller's line.
const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: )");

TEST(Log, LineLayoutAndCalls) {
  LevelCapture info(Level::Info);
  LevelCapture err(Level::Error);
  // The line of the first LogInfo below, which LogArg's defaulted source_location records at the
  // call site.
  int line = __LINE__ + 1;
  LogInfo("Request: ", "abc");
  LogInfo("Exit");
  LogInfof("%v rows\n", 3);
  LogInfof("no end");
  LogInfof("a\nb");
  LogErrorf("Unable to initialize vkcore : %v\n", platform::Error("bad"));
  LogError("Rejecting request from ", "1.2.3.4:5");
  auto lines = info.lines();
  ASSERT_EQ(lines.size(), 5u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, kStamp)) << lines[0];
  EXPECT_EQ(m.position(0), 0);
  EXPECT_NE(lines[0].find("log_test.cpp:" + std::to_string(line) + ": "), std::string::npos);
  auto msg = [](const std::string& l) { return std::regex_replace(l, kStamp, ""); };
  // Two blanks: the first value ends in one, and the bracketed form puts another between values.
  EXPECT_EQ(msg(lines[0]), "[Request:  abc]\n");
  EXPECT_EQ(msg(lines[1]), "[Exit]\n");
  EXPECT_EQ(msg(lines[2]), "3 rows\n");
  EXPECT_EQ(msg(lines[3]), "no end\n");
  // A message that already ends in a line end gets none added; "a\nb" gets one, and its inner
  // break stays.
  EXPECT_EQ(msg(lines[4]), "a\nb\n");
  auto elines = err.lines();
  ASSERT_EQ(elines.size(), 2u);
  EXPECT_EQ(msg(elines[0]), "Unable to initialize vkcore : bad\n");
  EXPECT_EQ(msg(elines[1]), "[Rejecting request from  1.2.3.4:5]\n");
}

// Each value of a log call is cut at the bound on its own, whatever its type, and never inside a
// UTF-8 character; the format's own text is not a value.
TEST(Log, EachValueIsCutAtTheBoundWithWhatWasLeftOut) {
  const size_t bound = kMaxLoggedValue;
  const std::string exact(bound, 'a'), over = std::string(bound, 'b') + "0123456789";
  // 'c' fills bound-1 bytes, so the bound falls on é's second byte (0xA9, a continuation).
  // AppendBounded steps back to bound-1, leaving out 2+2 = 4 bytes.
  const std::string utf8 = std::string(bound - 1, 'c') + "\xC3\xA9zz";  // é across the bound
  const std::vector<std::string> list{std::string(bound, 'd')};
  LevelCapture info(Level::Info);
  // Exactly bound bytes is not cut: AppendBounded cuts only above the bound.
  LogInfof("%v", exact);
  LogInfof("body %v end", over);
  LogInfo(utf8);
  // The 7 is arithmetic and printed without the bound; only `over` is cut, losing its 10 digits.
  LogInfo("Request: ", over, 7);
  // The vector prints as "[" + bound d's + "]", bound+2 bytes. The cut keeps "[" and bound-1 d's
  // and leaves out "d]", 2 bytes.
  LogInfof("%v", list);
  LogInfof("%v|%v", over, exact);
  const std::vector<std::string> want = {
      exact + "\n",
      "body " + over.substr(0, bound) + " [... 10 bytes left out] end\n",
      "[" + utf8.substr(0, bound - 1) + " [... 4 bytes left out]]\n",
      "[Request:  " + over.substr(0, bound) + " [... 10 bytes left out] 7]\n",
      "[" + list[0].substr(0, bound - 1) + " [... 2 bytes left out]\n",
      over.substr(0, bound) + " [... 10 bytes left out]|" + exact + "\n",
  };
  const std::vector<std::string> got = info.messages();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), want[i].size());
    // Only both ends of a mismatch are printed; the whole line would be 256 KiB.
    EXPECT_TRUE(got[i] == want[i]) << got[i].substr(0, 40) << "..." << got[i].substr(got[i].size() - std::min<size_t>(got[i].size(), 60));
  }
}

TEST(Log, StampIsTheLocalTimeOfEachLine) {
  LevelCapture info(Level::Info);
  auto localNow = [] {
    time_t t = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(b);
  };
  // Spans more than a second, so that a stamp kept from an earlier line would show.
  for (int i = 0; i < 4; ++i) {
    std::string before = localNow();
    LogInfo("tick");
    std::string after = localNow();
    // The first 19 characters are "yyyy/mm/dd hh:mm:ss". The second may tick during the call,
    // hence either reading is accepted.
    std::string got = info.lines().back().substr(0, 19);
    EXPECT_TRUE(got == before || got == after) << got << " between " << before << " and " << after;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

TEST(Log, PrefixOnFdLoggerAndWholeLinesUnderConcurrency) {
  char path[] = "/tmp/logtestXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  auto old = GetLogger(Level::Info);
  // NewFdLogger writes in the caller's thread, so the file is complete once the threads are
  // joined.
  SetLogger(Level::Info, NewFdLogger(fd, " INFO: "));
  std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        LogInfof("t%v %v", t, payload);
        // Replacing the logger while the other threads log must not lose or split a line.
        if (i % 50 == 0) SetLogger(Level::Info, NewFdLogger(fd, " INFO: "));  // swap under load
      }
    });
  }
  for (auto& th : threads) th.join();
  // The old logger is put back before the descriptor is closed, so the level's logger no longer
  // writes to it.
  SetLogger(Level::Info, old);
  ::close(fd);
  std::ifstream in(path);
  std::string l;
  int count = 0;
  // Each line must match whole: a 3000-byte payload interleaved with another thread's would fail
  // here.
  std::regex want(R"( INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: t[0-7] x{3000})");
  while (std::getline(in, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, want)) << l.substr(0, 120);
  }
  // 8 threads × 200 lines.
  EXPECT_EQ(count, 1600);
  std::filesystem::remove(path);
}

TEST(LogDeathTest, FatalEndsWithStatusOneAndWritesNothingMore) {
  EXPECT_EXIT(
      {
        LogFatal("Exit <------------------------------");
        LogInfo("after");
      },
      ::testing::ExitedWithCode(1), "FATAL: .*log_test.cpp:[0-9]+: \\[Exit <------------------------------\\]");
  // "$" right after the line end: nothing follows the fatal line.
  EXPECT_EXIT(LogFatalf("Could not load tables %v\n", "x"), ::testing::ExitedWithCode(1),
              "FATAL: .* Could not load tables x\n$");
}

// Standard output and standard error are written by the log's own thread. This test runs itself
// again as a child process (LOG_STREAMS_CHILD says how it ends), whose two streams are one pipe:
// lines of many threads must arrive whole, each thread's in its order across the two streams,
// and nothing may be left unwritten by a normal exit or by a fatal line.
TEST(LogStreams, QueuedLinesKeepTheirOrderAndAreWrittenBeforeTheProcessEnds) {
  constexpr int kThreads = 4, kLines = 500;
  const std::string payload(300, 'x');
  // Set only in the child started below.
  if (const char* how = std::getenv("LOG_STREAMS_CHILD")) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Even lines go to standard output and odd ones to standard error. This interleaves the
          // two streams within each thread.
          if (i % 2 == 0) LogInfof("t%v %v %v", t, i, payload);
          else LogErrorf("t%v %v %v", t, i, payload);
        }
      });
    }
    for (auto& th : threads) th.join();
    if (std::string_view(how) == "fatal") LogFatal("last");
    // std::exit runs the atexit flush; the "fatal" branch relies on exitFatal's flush instead.
    std::exit(0);
  }
  for (std::string how : {"exit", "fatal"}) {
    SCOPED_TRACE(how);
    // Read through a shell's pipe, whole: process::Run keeps only the ends of a long output.
    std::string command = "LOG_STREAMS_CHILD=" + how + " '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                          "' --gtest_filter=LogStreams.QueuedLinesKeepTheirOrderAndAreWrittenBeforeTheProcessEnds 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buf[65536];
    // Read to end of file: pclose would otherwise not see the child finish writing.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) output.append(buf, n);
    int status = ::pclose(child);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, how == "fatal" ? 1 : 0);
    std::istringstream in(output);
    std::regex want("( INFO|ERROR): " R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: t(\d) (\d+) x{300})");
    std::vector<int> next(kThreads, 0);
    std::string line, last;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, want)) {
        last = line;
        // gtest's own lines in the child are skipped, but still count as `last`.
        continue;  // the test program's own lines
      }
      int t = std::stoi(m[2]), i = std::stoi(m[3]);
      // Each thread's lines must arrive in the order it logged them, none missing in between.
      ASSERT_EQ(i, next[t]) << "thread " << t << ": " << line.substr(0, 80);
      ASSERT_EQ(m[1] == " INFO", i % 2 == 0) << line.substr(0, 80);
      ++next[t];
      last = line;
    }
    // All 500 lines of every thread arrived, so nothing was left queued at the end.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    if (how == "fatal") {
      // The fatal line is the last thing written: everything queued before it was flushed first.
      EXPECT_TRUE(std::regex_search(last, std::regex(R"(^FATAL: .* log_test\.cpp:\d+: \[last\]$)"))) << last;
    }
  }
}

TEST(StartSyslog, MovesLevelsAndFallsBackPerLevel) {
  // Run in a child so the process-wide loggers of other tests stay untouched.
  EXPECT_EXIT(
      {
        char dir[] = "/tmp/syslogtestXXXXXX";
        ::mkdtemp(dir);
        std::string sock = std::string(dir) + "/log";
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(10);
        platform::syslog::SocketPath = sock;
        StartSyslog();
        LogInfo("to syslog");
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::filesystem::remove_all(dir);
        // Priority 46 = facility 40 | informational; no prefix before the date.
        std::regex want(R"(<46>.* \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: \[to syslog\]\n)");
        std::_Exit(std::regex_match(got, want) ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
  // An unreachable socket makes every Dial fail: each level falls back, and logging must still
  // work.
  EXPECT_EXIT(
      {
        platform::syslog::SocketPath = "/nonexistent/log";
        StartSyslog();
        LogError("fallback");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StartSyslog, FallbackErrorLinesGoToStandardOutputWithLongPrefix) {
  testing::StdoutCapture capture;
  auto saved = std::vector<std::shared_ptr<Logger>>{GetLogger(Level::Debug), GetLogger(Level::Info),
                                                    GetLogger(Level::Warn), GetLogger(Level::Error),
                                                    GetLogger(Level::Fatal)};
  platform::syslog::SocketPath = "/nonexistent/log";
  StartSyslog();
  // The fallback Error logger writes " ERROR: " (eight characters) to standard output, not "ERROR:
  // " to standard error.
  LogError("fallback");
  LogInfo("info");
  // Restored before reading the capture: StartSyslog replaced all five process-wide loggers.
  for (int i = 0; i < 5; ++i) SetLogger(static_cast<Level>(i), saved[i]);
  std::string out = capture.Text();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^ ERROR: \d{4}/.*: \[fallback\]\n INFO: \d{4}/.*: \[info\]\n$)")))
      << out;
}

}  // namespace
}  // namespace vkcore
