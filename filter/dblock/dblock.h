// The database lock: one non-re-entrant mutual-exclusion lock under which every SQL statement of
// the service runs, so that the single in-memory connection is used by one caller at a time and
// every statement sees every table, temporary ones included.
//
// The lock owns the database: the only way to reach the connection is a Guard, which exists only
// while the lock is held. Operations that need the lock take a Guard& as their first parameter,
// so calling one without the lock does not compile. Holders must not lock again (it deadlocks).
// While a Guard holds the lock, its thread's log calls never wait for the log's reader.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"
#include "vkcore/log.h"
#include "vkcore/metrics/metrics.h"

namespace filter::dblock {

class Mutex;

// A mutual-exclusion lock that spins for a moment before it sleeps: the lock is mostly held for
// a few microseconds (a small query), less than a sleep and a wake-up cost the waiter.
class SpinThenSleepMutex {
 public:
  SpinThenSleepMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinThenSleepMutex() { pthread_mutex_destroy(&m_); }
  SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
  SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// Who holds the lock, for the hold-time metric (filter_db_lock_hold_seconds{holder}).
enum class Holder : unsigned char { Query, Search, Report, Load, Swap, Other };
inline constexpr std::array<const char*, 6> kHolderNames = {"query", "search", "report", "load", "swap", "other"};

// The lock's waiting and holding times: a clock read on each side and a histogram observation,
// no lock of their own.
struct LockMetrics {
  vkcore::metrics::Histogram& wait;
  std::array<vkcore::metrics::Histogram*, kHolderNames.size()> hold;

  static LockMetrics& Get() {
    static LockMetrics* m = [] {
      auto& holds = vkcore::metrics::Histograms("filter_db_lock_hold_seconds",
                                                "Time the database lock was held, by holder.", {"holder"});
      auto* made = new LockMetrics{vkcore::metrics::Histograms("filter_db_lock_wait_seconds",
                                                               "Time spent waiting for the database lock.", {})
                                       .With({}),
                                   {}};
      for (size_t i = 0; i < kHolderNames.size(); ++i) made->hold[i] = &holds.With({kHolderNames[i]});
      return made;
    }();
    return *m;
  }
};

// Proof that the database lock is held; releases it when destroyed. Move-only.
class Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  // Releases the lock, then does what was left for after it, in order.
  ~Guard() {
    if (lock_.owns_lock()) {
      LockMetrics::Get().hold[static_cast<size_t>(holder_)]->Observe(std::chrono::steady_clock::now() - since_);
      lock_.unlock();
    }
    noLogWait_.Release();
    for (auto& f : after_) f();
  }

  platform::sql::Database& db() const noexcept { return *db_; }

  // Leaves `f` (a log line, say) for right after the lock is released: work that does not need
  // the database should not keep others from it.
  void AfterUnlock(std::function<void()> f) { after_.push_back(std::move(f)); }

 private:
  friend class Mutex;
  Guard(SpinThenSleepMutex& m, platform::sql::Database& db, Holder holder)
      : lock_(m, std::defer_lock), db_(&db), holder_(holder) {
    auto asked = std::chrono::steady_clock::now();
    lock_.lock();
    since_ = std::chrono::steady_clock::now();
    LockMetrics::Get().wait.Observe(since_ - asked);
  }
  std::unique_lock<SpinThenSleepMutex> lock_;
  // Made once the lock is taken: a log reader that stops must not hold the lock with it.
  vkcore::NoLogWait noLogWait_;
  platform::sql::Database* db_;
  Holder holder_;
  std::chrono::steady_clock::time_point since_;
  std::vector<std::function<void()>> after_;
};

class Mutex {
 public:
  explicit Mutex(std::shared_ptr<platform::sql::Database> db) : db_(std::move(db)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free.
  [[nodiscard]] Guard Lock(Holder holder = Holder::Other) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    Guard g(m_, *db_, holder);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return g;
  }

  // For work that takes the lock again and again in the background (a reload's batches): lets
  // those already waiting for the lock go first, for up to `patience`, then blocks as Lock()
  // does. A waiter woken by an unlock may not run at once on a busy machine, and would lose the
  // lock to the next batch (and the next) without this.
  [[nodiscard]] Guard LockBehindWaiters(Holder holder = Holder::Load,
                                        std::chrono::microseconds patience = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return Lock(holder);
  }

  // For tests: whether someone holds the lock right now.
  bool Held() {
    if (!m_.try_lock()) return true;
    m_.unlock();
    return false;
  }

 private:
  SpinThenSleepMutex m_;
  std::atomic<int> waiting_{0};  // callers of Lock() not yet holding the lock
  std::shared_ptr<platform::sql::Database> db_;
};

}  // namespace filter::dblock
