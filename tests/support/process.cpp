/*
 * Starts programs with posix_spawnp, captures their standard output and error through pipes, and
 * waits for them. Each child gets the test's environment with the given variables changed,
 * standard input from /dev/null and an optional working directory. Process owns the pid and the
 * two read ends. pump moves whatever is ready into out_ and err_ and closes a read end at end of
 * file. Wait, WaitFor, Out and Err all read through pump. Wait reaps the child only after both
 * pipes close and caches the result in exit_. Free helpers run one-shot commands, pick loopback
 * ports and poll for listeners.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd) {
  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of programs spawned later, while adddup2 still gives
  // this child its copies on 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> full;
  // Inherited variables go into a map so that the additions replace them by name. Entries without
  // '=' are skipped.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // Only \x01 removes a variable, so an empty value still sets it.
    if (v == "\x01") {
      full.erase(k);
    } else {
      full[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into envStrings and argv, which stay alive until posix_spawnp returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // posix_spawnp searches PATH for args[0], so bare names like "curl" work. On failure it returns
  // an error number rather than setting errno.
  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent's write ends are closed even when the spawn failed. From then on only the child
  // holds them, so the read ends see end of file once it exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Process::~Process() {
  if (!done_) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Waits up to timeoutMs for either pipe, then reads at most one 64 KiB chunk from each ready pipe.
// A read of 0 closes that end and stores -1, and poll ignores a negative descriptor from then on.
void Process::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs);
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

Exit Process::Wait(std::chrono::milliseconds timeout) {
  if (done_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until both streams close. When the deadline passes, the child gets SIGKILL and ten more
  // seconds. Each poll waits at most 200 ms, so the deadline is checked often.
  while (outFd_ >= 0 || errFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Kill(SIGKILL);
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      continue;
    }
    pump(static_cast<int>(std::min<long long>(left.count(), 200)));
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  done_ = true;
  exit_.out = out_;
  exit_.err = err_;
  // A normal exit fills status. A signal leaves status at -1 and fills signal instead.
  if (WIFEXITED(st)) {
    exit_.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    exit_.signal = WTERMSIG(st);
  }
  return exit_;
}

bool Process::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Text captured earlier is checked before any further read, and again once the deadline has
    // passed.
    if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) return true;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(100);
  }
  return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
}

void Process::Kill(int sig) {
  if (!done_ && pid_ > 0) ::kill(pid_, sig);
}

std::string Process::Out() {
  pump(0);
  return out_;
}

std::string Process::Err() {
  pump(0);
  return err_;
}

Exit RunProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd,
         std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(env), std::move(cwd));
  return p.Wait(timeout);
}

std::size_t ThreadsOf(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  // Counts the entries of /proc/PID/task. An error, such as the directory being gone after the
  // process is reaped, ends the loop, so the count is 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port. The socket is closed before returning, so another
  // program can take the port before the caller binds it.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Exit Curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  // The 90-second wait outlasts curl's own 60-second limit, so curl normally ends by itself.
  return p.Wait(std::chrono::seconds(90));
}

bool Listening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect means something is listening. Every try uses a new socket, and tries
    // come 20 ms apart until the deadline.
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (taken) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Filter::Filter(const std::string& home, std::map<std::string, std::string> env)
    : proc_({FilterBinary()}, [&] {
        // Adds VARNOK_HOME to the copied variables before proc_ is built. The home is also the
        // working directory.
        env["VARNOK_HOME"] = home;
        return env;
      }(), home) {}

std::string FilterBinary() { return FILTER_BINARY; }
std::string ExamplesHome() { return EXAMPLES_HOME; }

}  // namespace testsupport
