// Test helpers for the HTTP layer and its users: a temporary directory, running a shell command
// (curl, openssl) with its output, a server on a loopback port served from a background thread,
// a raw TCP client for what curl would hide, and a raw TCP stand-in server for the faults a real
// server does not show (answers cut short, no answer at all). Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "tests/support/tempdir.h"

namespace platform::http::testutil {

using TempDir = ::testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The descriptors of process `pid` (this one by default) that point to deleted files in
// `dir`: the unlinked temporary files it holds there.
inline int DeletedFilesIn(const std::string& dir, const std::string& pid = "self") {
  int found = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (!lec && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) ++found;
  }
  return found;
}

// TMPDIR pointed at a fresh directory for the object's life.
class TmpdirOverride {
 public:
  TmpdirOverride() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

struct CommandResult {
  int status = -1;     // exit status, or -1 when the command did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh. Standard input is /dev/null unless the command redirects it.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  std::string full = "exec 2>&1 </dev/null; " + command;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A fresh directory filled by the certificate script (tests/certs/make-certs.sh) at `script`.
inline std::unique_ptr<TempDir> MakeTestCerts(const std::string& script) {
  auto dir = std::make_unique<TempDir>();
  auto made = RunCommand(script + " " + dir->path());
  if (made.status != 0) throw std::runtime_error("making test certificates: " + made.output);
  return dir;
}

// A Server on 127.0.0.1 at a free port, serving from a background thread until destroyed.
class RunningServer {
 public:
  RunningServer(Handler handler, ServerOptions options = {}) {
    if (!options.ErrorLog) {
      options.ErrorLog = [this](std::string_view line) {
        std::lock_guard lock(mu_);
        log_.emplace_back(line);
      };
    }
    server_ = std::make_unique<Server>(std::move(handler), std::move(options));
    if (Error err = server_->Listen("127.0.0.1:0")) throw std::runtime_error(err.message());
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }

  int port() const { return server_->Port(); }
  std::string url(std::string_view path, std::string_view scheme = "http",
                  std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) +
           std::string(path);
  }
  // The diagnostic lines the server has written so far.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error served_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// A blocking TCP client to 127.0.0.1. Every read gives up after ten seconds, so a server that
// fails to answer or to close fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes. `closed` tells whether it did (rather than the read timing
  // out or failing).
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }
  // Reads until `marker` has arrived (or the connection ends); returns everything read.
  std::string ReadUntil(std::string_view marker) {
    char buf[4096];
    while (pending_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    return std::exchange(pending_, {});
  }
  int fd() const { return fd_; }

  // Sends `request` on a new connection and reads until the server closes it.
  static std::string RoundTrip(int port, std::string_view request, bool* closed) {
    RawClient c(port);
    c.Send(request);
    return c.ReadAll(closed);
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A bare TCP listener on 127.0.0.1 at a free port. Each accepted connection runs `script` with
// its descriptor in a thread of its own and is closed when the script returns. Destruction stops
// accepting, wakes scripts blocked in WaitForStop and joins every thread.
class StandIn {
 public:
  using Script = std::function<void(StandIn& self, int fd)>;

  explicit StandIn(Script script) : script_(std::move(script)) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("stand-in listen failed");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (WaitReadable(fd_)) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] {
          script_(*this, c);
          ::close(c);
        });
      }
    });
  }
  ~StandIn() {
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

  // Blocks until the stand-in is being destroyed.
  void WaitForStop() {
    pollfd p{stop_[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

  // Reads a request's line and header fields (up to the blank line); "" when the peer left.
  static std::string ReadHead(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  static void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // False once the stand-in is stopping.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return p[1].revents == 0;
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace platform::http::testutil
