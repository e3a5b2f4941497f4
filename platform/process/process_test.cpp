#include "platform/process/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/tempdir.h"

namespace platform::process {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  // Writes an executable shell script into the temporary directory; returns its path.
  std::string Script(const std::string& rel, const std::string& body) {
    std::string path = dir_.Write(rel, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(ProcessTest, CapturesBothStreamsInTheOrderWritten) {
  Outcome o = process::Run({Script("p", "echo one; echo two >&2; echo three; printf four >&2\n"), {}, "", {}});
  EXPECT_FALSE(o.Failure) << o.Failure.message();
  EXPECT_EQ(o.Output, "one\ntwo\nthree\nfour");
}

TEST_F(ProcessTest, ReadsOutputLargerThanThePipeWhileTheProgramRuns) {
  Outcome o = process::Run({Script("p", "head -c 3000000 /dev/zero; echo end >&2\n"), {}, "", {}});
  EXPECT_FALSE(o.Failure) << o.Failure.message();
  EXPECT_NE(o.Output.find("[... " + std::to_string(3000004 - 2 * kKeptOutput) + " bytes of output left out ...]\n"),
            std::string::npos);
  EXPECT_TRUE(o.Output.ends_with(std::string(1, '\0') + "end\n"));
}

TEST_F(ProcessTest, DescribesHowTheProgramEnded) {
  struct Case {
    const char* script;
    const char* failure;
    const char* output;
  } cases[] = {
      {"echo bad >&2; exit 3\n", "exit status 3", "bad\n"},
      {"exit 1\n", "exit status 1", ""},
      {"echo dying; kill -KILL $$\n", "signal: killed", "dying\n"},
      {"kill -TERM $$\n", "signal: terminated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = process::Run({Script("p", c.script), {}, "", {}});
    EXPECT_EQ(o.Failure.message(), c.failure);
    EXPECT_EQ(o.Output, c.output);
  }
}

TEST_F(ProcessTest, SaysWhyItCouldNotStart) {
  std::string plain = dir_.Write("plain", "not a program\n");
  std::string script = Script("p", "echo never\n");
  struct Case {
    Command cmd;
    std::string failure;
  } cases[] = {
      {{dir_ / "missing", {}, "", {}}, "start " + dir_ / "missing" + ": no such file or directory"},
      {{"no-such-program-anywhere", {}, "", {}}, "start no-such-program-anywhere: no such file or directory"},
      {{plain, {}, "", {}}, "start " + plain + ": permission denied"},
      {{script, {}, dir_ / "nodir", {}}, "chdir " + dir_ / "nodir" + ": no such file or directory"},
      {{script, {}, plain, {}}, "chdir " + plain + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    Outcome o = process::Run(c.cmd);
    EXPECT_EQ(o.Failure.message(), c.failure);
    EXPECT_EQ(o.Output, "");
  }
}

// Changes the test's working directory for the life of the object.
class Chdir {
 public:
  explicit Chdir(const std::string& to) : old_(std::filesystem::current_path()) { std::filesystem::current_path(to); }
  ~Chdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST_F(ProcessTest, PassesArgumentsDirectoryAndEnvironment) {
  Script("sub/prog", "for a in \"$@\"; do echo \"<$a>\"; done; pwd; echo \"$VARNOK_HOME|$INHERITED\"; env | grep -c '^VARNOK_HOME='\n");
  std::filesystem::create_directories(dir_ / "work");
  ::setenv("VARNOK_HOME", "inherited", 1);
  ::setenv("INHERITED", "kept", 1);
  Outcome o;
  {
    // Both relative paths are the test's: the program is not looked for under the new directory.
    Chdir in(dir_.path());
    o = process::Run({"sub/prog", {"a b", "", "$HOME", "*"}, "work", {{"VARNOK_HOME", "over"}}});
  }
  ::unsetenv("VARNOK_HOME");
  ::unsetenv("INHERITED");
  EXPECT_FALSE(o.Failure) << o.Failure.message() << o.Output;
  std::string cwd = std::filesystem::canonical(dir_ / "work").string();
  EXPECT_EQ(o.Output, "<a b>\n<>\n<$HOME>\n<*>\n" + cwd + "\nover|kept\n1\n");
}

TEST_F(ProcessTest, FindsProgramsThroughPathAndStaysInTheCurrentDirectory) {
  Outcome o = process::Run({"sh", {"-c", "pwd; echo \"$0\""}, "", {}});
  EXPECT_FALSE(o.Failure) << o.Failure.message();
  EXPECT_EQ(o.Output, std::filesystem::current_path().string() + "\nsh\n");
}

TEST_F(ProcessTest, ChildHoldsOnlyItsThreeStandardDescriptors) {
  // Descriptors a service has open without close-on-exec: a file and a listening socket.
  int file = ::open(dir_.Write("f", "x").c_str(), O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  ASSERT_GE(file, 3);
  ASSERT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);

  // The glob's own directory descriptor is closed again before the test of each entry runs.
  Outcome o = process::Run({"/bin/sh",
                   {"-c", "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; "
                          "readlink /proc/$$/fd/0; "
                          "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo same pipe"},
                   "",
                   {}});
  ::close(file);
  ::close(sock);
  EXPECT_FALSE(o.Failure) << o.Failure.message();
  EXPECT_EQ(o.Output, "0\n1\n2\n/dev/null\nsame pipe\n");
}

TEST_F(ProcessTest, ChildGetsDefaultSignalHandlingAndAnEmptyMask) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  Outcome pipe = process::Run({Script("p", "kill -PIPE $$; echo survived\n"), {}, "", {}});
  Outcome usr = process::Run({Script("u", "kill -USR1 $$; echo survived\n"), {}, "", {}});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(pipe.Failure.message(), "signal: broken pipe");
  EXPECT_EQ(pipe.Output, "");
  EXPECT_EQ(usr.Failure.message(), "signal: user defined signal 1");
  EXPECT_EQ(usr.Output, "");
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the process `pid` still exists (and is not a zombie waiting for its parent).
bool Alive(const std::string& pid) {
  std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// Runs a script that starts `child` in the background and then goes on with `rest`; answers how
// it ended, how long it took, and the child's process id.
struct WithChild {
  Outcome outcome;
  Clock::duration took;
  std::string child;
};
WithChild RunWithChild(testsupport::TempDir& dir, const std::string& child, const std::string& rest,
                       std::chrono::nanoseconds timeout = {}) {
  std::string path = dir.Write("p", "#!/bin/sh\n" + child + " & echo $! > " + dir / "child.pid" + "; " + rest + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  auto start = Clock::now();
  WithChild r{process::Run({path, {}, "", {}, timeout}), {}, {}};
  r.took = Clock::now() - start;
  r.child = testsupport::ReadFile(dir / "child.pid");
  while (!r.child.empty() && r.child.back() == '\n') r.child.pop_back();
  return r;
}

TEST_F(ProcessTest, TimeLimitKillsTheProgramAndEverythingItStarted) {
  // The program and a child of its both sleep.
  auto [o, took, child] = RunWithChild(dir_, "sleep 30", "echo started; sleep 30", 2s);
  EXPECT_EQ(o.Failure.message(), "time limit of 2s reached: process group killed");
  EXPECT_EQ(o.Output, "started\n");
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(child.empty());
  // Killed with the group (it may take the kernel a moment to reap an orphan).
  for (int i = 0; i < 100 && Alive(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(child)) << child;

  // Within its limit a program ends as usual.
  Outcome quick = process::Run({Script("q", "echo done\n"), {}, "", {}, 10s});
  EXPECT_FALSE(quick.Failure) << quick.Failure.message();
  EXPECT_EQ(quick.Output, "done\n");
}

TEST_F(ProcessTest, AChildHoldingTheOutputDoesNotHoldTheCaller) {
  // The program ends at once; the child it leaves keeps the output open for 30 s, writing a
  // line a moment later.
  auto [o, took, child] = RunWithChild(dir_, "(sleep 0.1; echo late; sleep 30)", "echo mine; exit 3");
  EXPECT_EQ(o.Failure.message(), "exit status 3");
  // What the child writes soon after is read too (unless the machine is too slow for it).
  EXPECT_TRUE(o.Output == "mine\nlate\n" || o.Output == "mine\n") << o.Output;
  EXPECT_LT(took, 10s);
  // The program itself was reaped; its child is left alone (it is not past any limit).
  ASSERT_FALSE(child.empty());
  ::kill(std::stoi(child), SIGKILL);
}

TEST_F(ProcessTest, KeepsTheFirstAndLastOfALongOutputInBoundedMemory) {
  // 200 MB between a first and a last line.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Outcome o = process::Run({Script("p", "echo first; head -c 200000000 /dev/zero | tr '\\0' x; echo; echo last; exit 1\n"),
                            {}, "", {}});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(o.Failure.message(), "exit status 1");
  const size_t total = 6 + 200000000 + 1 + 5;
  ASSERT_GT(o.Output.size(), 2 * kKeptOutput);
  EXPECT_LT(o.Output.size(), 2 * kKeptOutput + 100);
  EXPECT_EQ(o.Output.substr(0, kKeptOutput), "first\n" + std::string(kKeptOutput - 6, 'x'));
  EXPECT_EQ(o.Output.substr(kKeptOutput), "\n[... " + std::to_string(total - 2 * kKeptOutput) +
                                              " bytes of output left out ...]\n" + std::string(kKeptOutput - 6, 'x') +
                                              "\nlast\n");
  // The peak resident size (kilobytes) did not grow by anything near the output's size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024);

  // Exactly twice the kept size, or less, is kept whole.
  Outcome whole = process::Run({Script("w", "head -c 131072 /dev/zero | tr '\\0' y\n"), {}, "", {}});
  EXPECT_EQ(whole.Output, std::string(2 * kKeptOutput, 'y'));
}

TEST_F(ProcessTest, RefusesATextHoldingNul) {
  std::string script = Script("p", "touch " + dir_ / "ran" + "\n");
  struct Case {
    Command cmd;
    std::string failure;
  } cases[] = {
      {{script, {"a", std::string("b\0c", 3)}, "", {}}, "start " + script + ": argument 2 holds a NUL byte"},
      {{script, {}, "", {{"V", std::string("x\0y", 3)}}}, "start " + script + ": variable V holds a NUL byte"},
      {{script + std::string("\0x", 2), {}, "", {}}, "start: the program or its directory holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(process::Run(c.cmd).Failure.message(), c.failure);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

}  // namespace
}  // namespace platform::process
