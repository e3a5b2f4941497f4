#include "platform/http/workers.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::http {

Server::State::~State() {
  // Empty unless the server was never stopped: each connection forgets itself here.
  parked.clear();
  if (epfd >= 0) ::close(epfd);
  if (watchFd >= 0) ::close(watchFd);
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
}

namespace internal {

using Parked = Server::State::Parked;

// How long a worker beyond the standing ones stays, with nothing to do, for the next burst.
constexpr std::chrono::seconds kWorkerLinger{10};

// See ServerOptions::Workers.
std::size_t StandingWorkers(const ServerOptions& o) {
  static const std::size_t byMachine = 3 * std::max(1u, std::thread::hardware_concurrency());
  return o.Workers > 0 ? o.Workers : byMachine;
}

void Work(std::shared_ptr<Server::State> state);

// With mu held: counts a worker about to be started (by StartWorker), as idle.
void ReserveWorker(Server::State& st) {
  ++st.workers;
  ++st.idleWorkers;
  internal::liveWorkers.fetch_add(1, std::memory_order_relaxed);
}

// Starts a worker counted by ReserveWorker; takes the count back when no thread can be had.
void StartWorker(const std::shared_ptr<Server::State>& state) {
  try {
    std::thread(Work, state).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(state->mu);
      --state->workers;
      internal::liveWorkers.fetch_sub(1, std::memory_order_relaxed);
      --state->idleWorkers;
    }
    state->Log(std::string("http: cannot start a connection thread: ") + e.what());
  }
}

// With mu held: puts `conn` among the waiting connections until input arrives (or the client
// leaves) or `deadline` passes. Leaves `conn` with the caller when it cannot be done: the
// caller ends it, outside the lock.
void Park(Server::State& st, std::uint64_t id, std::unique_ptr<Parked>& conn, Clock::time_point deadline, bool fresh) {
  if (st.stopping) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(st.epfd, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn->sock.lowest_layer().native_handle(), &ev) != 0) {
    return;
  }
  st.parked.insert_or_assign(id, Server::State::Waiting{std::move(conn), deadline});
  st.sweepAt = std::min(st.sweepAt, deadline);
}

// With mu held: takes out the waiting connections whose deadline has passed.
void Sweep(Server::State& st, Clock::time_point now, std::vector<std::unique_ptr<Parked>>& ended) {
  if (now < st.sweepAt) return;
  st.sweepAt = Clock::time_point::max();
  for (auto it = st.parked.begin(); it != st.parked.end();) {
    if (it->second.deadline <= now) {
      ended.push_back(std::move(it->second.conn));
      it = st.parked.erase(it);
    } else {
      st.sweepAt = std::min(st.sweepAt, it->second.deadline);
      ++it;
    }
  }
}

// Ends connections outside the lock: each forgets its descriptor, closes and is counted off.
void End(Server::State& st, std::vector<std::unique_ptr<Parked>>& ended) {
  for (auto& c : ended) {
    c.reset();
    st.Finished();
  }
  ended.clear();
}

// A worker: waits for a parked connection with input, serves what has arrived, parks it again
// and repeats. The standing workers stay; one started beyond them (see Watch) ends when it has
// had nothing to do for a while.
void Work(std::shared_ptr<Server::State> state) {
  Server::State& st = *state;
  std::vector<std::unique_ptr<Parked>> ended;
  std::unique_ptr<Parked> conn;  // the connection just served, to wait for its next request
  bool served = false;
  std::uint64_t id = 0;
  auto idleSince = Clock::now();
  for (;;) {
    int timeout = 0;
    {
      std::lock_guard lock(st.mu);
      auto now = Clock::now();
      if (served) {
        if (conn) Park(st, id, conn, conn->conn.WaitUntil(now), false);
        if (conn) ended.push_back(std::move(conn));
        ++st.idleWorkers;
        idleSince = now;
        served = false;
      } else if (now - idleSince >= kWorkerLinger && st.workers > StandingWorkers(st.opts)) {
        --st.idleWorkers;
        --st.workers;
        internal::liveWorkers.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      Sweep(st, now, ended);
      if (st.stopping && st.parked.empty()) {
        --st.idleWorkers;
        --st.workers;
        internal::liveWorkers.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      auto wake = std::min(st.sweepAt, idleSince + kWorkerLinger);
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 1 << 30));
    }
    End(st, ended);

    epoll_event ev{};
    int n = ::epoll_wait(st.epfd, &ev, 1, timeout);
    if (n != 1 || ev.data.u64 == 0) {
      // A deadline, Stop, or a signal: the top of the loop sees to it. A failure other than a
      // signal cannot be waited out: pause rather than spin.
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool wakeWatcher = false;
    {
      std::lock_guard lock(st.mu);
      auto it = st.parked.find(ev.data.u64);
      if (it == st.parked.end()) continue;  // ended meanwhile by a sweep
      id = it->first;
      conn = std::move(it->second.conn);
      st.parked.erase(it);
      --st.idleWorkers;
      ++st.taken;
      if (st.idleWorkers == 0 && st.watcherAsleep) {
        st.watcherAsleep = false;
        wakeWatcher = true;
      }
    }
    if (wakeWatcher) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(st.watchFd, &one, sizeof one);
    }
    if (!conn->conn.ServeArrived()) ended.push_back(std::move(conn));
    served = true;
  }
  End(st, ended);
}

// A new plain connection waits among the parked ones for its first request.
void Admit(const std::shared_ptr<Server::State>& state, tcp::socket sock, std::uint64_t id) {
  Server::State& st = *state;
  auto now = Clock::now();
  std::string remote = RemoteAddress(sock);
  auto conn = std::make_unique<Parked>(st, std::move(sock), id, std::move(remote));
  conn->conn.FirstRequestFrom(now);
  bool spawn = false;
  {
    std::lock_guard lock(st.mu);
    if (st.workers < StandingWorkers(st.opts)) {
      ReserveWorker(st);
      spawn = true;
    }
    Park(st, id, conn, now + HeaderTime(st.opts), true);
  }
  if (spawn) StartWorker(state);
  if (conn) {
    conn.reset();
    st.Finished();
  }
}

// Called by Serve every kWatchEvery while no worker is idle: when none has taken up a
// connection since the last look, they are all held (by long handlers, slow clients, a
// stalled InfluxDB), and one more is started so that the others' connections are served.
void Watch(const std::shared_ptr<Server::State>& state) {
  Server::State& st = *state;
  {
    std::lock_guard lock(st.mu);
    bool stuck = st.idleWorkers == 0 && st.taken == st.takenSeen && !st.parked.empty() && !st.stopping;
    st.takenSeen = st.taken;
    if (!stuck) return;
    ReserveWorker(st);
  }
  StartWorker(state);
}

// Whether Serve must look at the workers while it waits (see Watch); when not, a worker wakes
// it once none is idle.
bool WorkersBusy(Server::State& st) {
  std::lock_guard lock(st.mu);
  bool busy = st.workers > 0 && st.idleWorkers == 0;
  st.watcherAsleep = !busy;
  return busy;
}

}  // namespace internal
}  // namespace platform::http
