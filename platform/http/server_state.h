// What a Server shares with its connections and workers: the handler and options, the live
// connections, the parked ones and the worker counts, all under one mutex. Internal to the
// server's files (server.cpp, workers.cpp, conn.h, tls_conn.cpp); a file that includes it also
// includes workers.h, where State::Parked is defined.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <atomic>

#include "platform/http/beast.h"
#include "platform/http/server.h"
#include "platform/http/spill.h"

namespace platform::http {

namespace internal {
// The process-wide figures behind ProcessServerCounts, moved wherever a State's own are.
inline std::atomic<long> liveConnections{0};
inline std::atomic<long> liveWorkers{0};
}  // namespace internal

struct Server::State {
  Handler handler;
  ServerOptions opts;
  // Owns the sockets' executor. It is never run: every socket operation here is synchronous.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  int wake[2] = {-1, -1};  // Stop writes to wake[1] to interrupt Serve's wait
  Error wakeErr;           // why the wake pipe could not be made; Listen reports it

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, int> conns;  // live connections' descriptors, for Stop
  std::uint64_t nextId = 0;
  std::size_t live = 0;  // connections not yet finished
  bool serving = false;
  bool stopping = false;

  // Plain connections between requests wait in an epoll set instead of a thread each; workers
  // take whichever has input and serve it until it waits again (see Work below). Guarded by mu.
  struct Parked;  // a plain connection and its stream
  struct Waiting {
    std::unique_ptr<Parked> conn;
    Clock::time_point deadline;  // for its next request to begin
  };
  int epfd = -1;
  std::unordered_map<std::uint64_t, Waiting> parked;
  Clock::time_point sweepAt = Clock::time_point::max();  // no waiting deadline passes before it
  std::size_t workers = 0;
  std::size_t idleWorkers = 0;  // workers waiting for a connection, or about to
  std::uint64_t taken = 0;      // connections that workers have taken up, ever
  std::uint64_t takenSeen = 0;  // `taken` when Serve last looked (see Watch)
  // Serve sleeps without a timeout while some worker is idle; the worker that takes the last
  // idle place wakes it through this descriptor so that it starts to watch.
  int watchFd = -1;
  bool watcherAsleep = false;

  // What every connection's kept answer bytes draw on (see ServerOptions::Spills).
  std::shared_ptr<SpillBudget> spills;

  State(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), spills(opts.Spills ? opts.Spills : ProcessSpillBudget()) {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      wakeErr = Error(std::string("pipe2: ") + std::strerror(errno));
      return;
    }
    watchFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watchFd < 0) {
      wakeErr = Error(std::string("eventfd: ") + std::strerror(errno));
      return;
    }
    // Stop's wake-up reaches the workers too; it stays readable, so every one of them sees it.
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epfd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake[0], &ev) != 0) {
      wakeErr = Error(std::string("epoll: ") + std::strerror(errno));
    }
  }
  ~State();

  void Log(const std::string& line) {
    if (opts.ErrorLog) {
      opts.ErrorLog(line);
      return;
    }
    std::string out = line + "\n";
    // One write keeps the line whole among other threads' output; a failure has nowhere to go.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  }

  // Zero when the server is stopping: the connection must not start.
  std::uint64_t Register(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    std::uint64_t id = ++nextId;
    conns.emplace(id, fd);
    ++live;
    internal::liveConnections.fetch_add(1, std::memory_order_relaxed);
    return id;
  }
  // Must run before the descriptor is closed, so that Stop never shuts down a reused number.
  void Forget(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  void Finished() {
    std::lock_guard lock(mu);
    --live;
    internal::liveConnections.fetch_sub(1, std::memory_order_relaxed);
    // Notified under the lock: the waiter may destroy this State as soon as it can proceed.
    cv.notify_all();
  }
};

namespace internal {

// How long the header of a request may take from its start (see ServerOptions).
inline text::Duration HeaderTime(const ServerOptions& o) {
  return o.ReadTimeout > text::Duration::zero() ? o.ReadTimeout : o.HeaderTimeout;
}

}  // namespace internal
}  // namespace platform::http
