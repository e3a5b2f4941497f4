#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/io/io.h"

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

}  // namespace

Outcome Run(const Command& cmd) {
  Outcome out;
  bool lookUp = cmd.Program.find('/') == std::string::npos;
  auto program = lookUp ? Result<std::string>(cmd.Program) : absolute(cmd.Program);
  if (!program.ok()) return {"", program.error()};
  auto dir = absolute(cmd.Dir);
  if (!dir.ok()) return {"", dir.error()};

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
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      out.Output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // After a failed read a child still writing gets EPIPE instead of blocking us both forever.
  ::close(readEnd.release());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {std::move(out.Output), io::FileError("wait", cmd.Program, errno)};
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.Failure = Error(describe(status));
  return out;
}

}  // namespace platform::process
