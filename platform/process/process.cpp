#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/io/io.h"
#include "platform/text/duration.h"

extern char** environ;

namespace platform::process {

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] += 'a' - 'A';
  return s;
}

// A relative path made absolute against the service's working directory, so that the child's
// change of directory does not change what it names.
Result<std::string> absolute(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return io::FileError("getcwd", ".", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return cwd + "/" + p;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    std::string text = "signal: " + (name ? lowerFirst(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

// posix_spawn reports a failed chdir and a failed exec with the same kind of errno; a look at
// the directory tells the two apart for the message.
Error startError(const std::string& program, const std::string& dir, int err) {
  if (!dir.empty()) {
    struct stat st;
    int why = 0;
    if (::stat(dir.c_str(), &st) != 0) {
      why = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      why = ENOTDIR;
    } else if (::access(dir.c_str(), X_OK) != 0) {
      why = errno;
    }
    if (why != 0) return io::FileError("chdir", dir, why);
  }
  return io::FileError("start", program, err);
}

// The service's environment with the overrides replacing variables of the same name.
std::vector<std::string> environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : cmd.Env) replaced = replaced || k == key;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : cmd.Env) env.push_back(k + "=" + v);
  return env;
}

// Owns one of posix_spawn's attribute objects from init to destroy.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&v_); }
  ~SpawnObject() { Destroy(&v_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &v_; }

 private:
  T v_;
};
using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The first and the last kKeptOutput bytes of the output, and how many there were in all.
class Capture {
 public:
  void Add(const char* p, size_t n) {
    total_ += n;
    size_t h = std::min(n, kKeptOutput - head_.size());
    head_.append(p, h);
    p += h;
    n -= h;
    if (n >= kKeptOutput) {
      tail_.assign(p + n - kKeptOutput, kKeptOutput);
      return;
    }
    tail_.append(p, n);
    // Trimmed now and then, not on every read: at most twice the kept size is held.
    if (tail_.size() > 2 * kKeptOutput) tail_.erase(0, tail_.size() - kKeptOutput);
  }

  std::string Text() && {
    if (tail_.size() > kKeptOutput) tail_.erase(0, tail_.size() - kKeptOutput);
    size_t left = total_ - head_.size() - tail_.size();
    if (left == 0) return std::move(head_) + tail_;
    std::string line = "[... " + std::to_string(left) + " bytes of output left out ...]\n";
    return std::move(head_) + (head_.ends_with('\n') ? "" : "\n") + line + tail_;
  }

 private:
  std::string head_, tail_;
  size_t total_ = 0;
};

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `t` for poll, rounded up, at least 0.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

Outcome Run(const Command& cmd) {
  Outcome out;
  if (cmd.Program.find('\0') != std::string::npos || cmd.Dir.find('\0') != std::string::npos) {
    return {"", Error("start: the program or its directory holds a NUL byte")};
  }
  bool lookUp = cmd.Program.find('/') == std::string::npos;
  auto program = lookUp ? Result<std::string>(cmd.Program) : absolute(cmd.Program);
  if (!program.ok()) return {"", program.error()};
  auto dir = absolute(cmd.Dir);
  if (!dir.ok()) return {"", dir.error()};
  // A C string ends at the first NUL: the program would get a shorter text than was given.
  for (size_t i = 0; i < cmd.Args.size(); ++i) {
    if (cmd.Args[i].find('\0') != std::string::npos) {
      return {"", Error("start " + cmd.Program + ": argument " + std::to_string(i + 1) + " holds a NUL byte")};
    }
  }
  for (const auto& [k, v] : cmd.Env) {
    if ((k + v).find('\0') != std::string::npos) {
      return {"", Error("start " + cmd.Program + ": variable " + k + " holds a NUL byte")};
    }
  }

  // Close-on-exec from the start: a program that another thread starts meanwhile must not hold
  // our write end open, or our read would wait for that program too.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", io::FileError("pipe", cmd.Program, errno)};
  io::Fd readEnd(fds[0]);
  io::Fd writeEnd(fds[1]);

  FileActions fa;
  // Both streams into one pipe, so their bytes arrive in the order written. The duplicates come
  // before the open of 0, which keeps this right even if the pipe itself got descriptor 0.
  ::posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!dir.value().empty()) ::posix_spawn_file_actions_addchdir_np(fa.get(), dir.value().c_str());
  // Asio's sockets and whatever other threads opened without close-on-exec stay out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);

  // The service ignores SIGPIPE; ignored dispositions and blocked signals would otherwise be
  // inherited through exec.
  Attributes attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  // A process group of its own, so that the time limit can end the program and whatever it started.
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args;
  args.push_back(cmd.Program);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = lookUp ? ::posix_spawnp(&pid, program.value().c_str(), fa.get(), attr.get(), argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.value().c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  // Only the child may hold the write end now, so the read below ends when the child (and any
  // program it left running with the descriptor) has closed it.
  ::close(writeEnd.release());
  if (rc != 0) return {"", startError(cmd.Program, dir.value(), rc)};

  // Tells when the program ends while its output is still open (a child of its holds it); where
  // the kernel has no pidfd, the wait for the end is checked every 50 ms instead.
  io::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const bool limited = cmd.Timeout > std::chrono::nanoseconds::zero();
  const Clock::time_point deadline = limited ? Clock::now() + cmd.Timeout : Clock::time_point::max();
  std::optional<Clock::time_point> readUntil;  // set when the program has ended
  bool timedOut = false, open = true;
  int status = 0;
  Capture capture;
  char buf[65536];
  while (open || !readUntil) {
    if (!readUntil) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        readUntil = Clock::now() + kReadAfterExit;
      } else if (r < 0 && errno != EINTR) {
        return {std::move(capture).Text(), io::FileError("wait", cmd.Program, errno)};
      } else if (limited && Clock::now() >= deadline) {
        // The whole group: children the program started go too, and with them the output's writers.
        ::kill(-pid, SIGKILL);
        timedOut = true;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        readUntil = Clock::now() + kReadAfterExit;
      }
    }
    if (readUntil && (!open || Clock::now() >= *readUntil)) break;

    pollfd fds[2];
    nfds_t n = 0;
    if (open) fds[n++] = {readEnd.get(), POLLIN, 0};
    if (!readUntil && ended.get() >= 0) fds[n++] = {ended.get(), POLLIN, 0};
    int wait = -1;
    if (readUntil) wait = msUntil(*readUntil);
    if (!readUntil && limited) wait = msUntil(deadline);
    if (!readUntil && ended.get() < 0) wait = wait < 0 ? 50 : std::min(wait, 50);
    if (::poll(fds, n, wait) < 0 && errno != EINTR) {
      int why = errno;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {std::move(capture).Text(), io::FileError("poll", cmd.Program, why)};
    }
    if (open && fds[0].revents != 0) {
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got > 0) {
        capture.Add(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    }
  }
  // A child still writing gets EPIPE (or SIGPIPE) instead of blocking.
  ::close(readEnd.release());
  out.Output = std::move(capture).Text();
  if (timedOut) {
    out.TimedOut = true;
    out.Failure = Error("time limit of " + text::FormatDuration(cmd.Timeout) + " reached: process group killed");
    return out;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.Failure = Error(describe(status));
  return out;
}

}  // namespace platform::process
