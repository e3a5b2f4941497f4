// The table store's owner: the one in-memory database of the process, its lock, and the schema's
// number-column fragments that type result columns in the table response. Start-up makes one
// store; the endpoint handlers, the watchers and the function engine receive it.
//
// The database is reached only through Lock(), whose guard proves the lock is held (see
// filter/dblock/dblock.h). NumberColumns is written by the schema load before any watcher or
// listener starts and only read afterwards. Table reloads (the watchers and Get) take a lock of
// their own, LockReloads(), so that one runs at a time; it is taken before the database lock,
// never while holding it.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter/dblock/dblock.h"
#include "platform/error/error.h"
#include "platform/sql/sql.h"

namespace filter::dal {

class Store {
 public:
  explicit Store(std::shared_ptr<platform::sql::Database> db, std::vector<std::string> numberColumns = {})
      : mutex_(std::move(db)), numberColumns_(std::move(numberColumns)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Blocks until the database lock is free; the guard releases it.
  [[nodiscard]] dblock::Guard Lock(dblock::Holder holder = dblock::Holder::Other) { return mutex_.Lock(holder); }

  // For tests: whether the database lock is held by anyone right now.
  bool Locked() { return mutex_.Held(); }

  // Held for the whole of a table reload, so that reloads run one after the other while
  // queries go on between their steps.
  [[nodiscard]] std::unique_lock<std::mutex> LockReloads() { return std::unique_lock(reloads_); }

  // How many rows a reload inserts per hold of the database lock: about a millisecond of
  // inserts for rows of the usual width (see bench/reload_batch_bench.cpp). Set before any
  // reload starts.
  static constexpr size_t kReloadBatchRows = 1000;
  size_t ReloadBatchRows() const { return reloadBatchRows_; }
  void SetReloadBatchRows(size_t rows) { reloadBatchRows_ = rows == 0 ? 1 : rows; }

  // One hold of the database lock by a reload, as the AfterReloadHold seam reports it.
  struct ReloadHold {
    enum class Phase { Create, Load, Swap, DropOld };
    Phase phase;
    long long rows;  // Load: the rows inserted so far; DropOld: the rows deleted by this hold
    std::chrono::nanoseconds held;
    std::chrono::nanoseconds cpu;  // the reloading thread's CPU time in the hold
  };
  // For tests and benchmarks: `hook` hears of every hold of the database lock that a staged
  // reload makes, right after the lock is released; it may block to keep the reload there.
  // Set before any reload starts.
  void SetAfterReloadHold(std::function<void(const ReloadHold&)> hook) { afterReloadHold_ = std::move(hook); }
  void AfterReloadHold(const ReloadHold& hold) const {
    if (afterReloadHold_) afterReloadHold_(hold);
  }
  // Runs `work` (given the guard; it returns a value) under the database lock for a reload and
  // reports the hold to the seam, with `rows` as it stands after the work.
  template <class Work>
  auto HoldForReload(ReloadHold::Phase phase, const long long& rows, Work&& work) {
    std::chrono::nanoseconds held, cpu;
    auto result = [&] {
      dblock::Guard g = mutex_.LockBehindWaiters(phase == ReloadHold::Phase::Swap ? dblock::Holder::Swap : dblock::Holder::Load);
      const auto from = std::chrono::steady_clock::now();
      const auto fromCpu = threadCpu();
      auto r = work(g);
      cpu = threadCpu() - fromCpu;
      held = std::chrono::steady_clock::now() - from;
      return r;
    }();
    AfterReloadHold({phase, rows, held, cpu});
    return result;
  }

  const std::vector<std::string>& NumberColumns() const { return numberColumns_; }
  void SetNumberColumns(std::vector<std::string> columns) { numberColumns_ = std::move(columns); }

  // The time the dashboard's SQL (query and search targets) may spend in the database; zero
  // bounds nothing. The service's own statements are never bounded. Set at start-up.
  std::chrono::nanoseconds SqlTimeLimit() const { return sqlTimeLimit_; }
  void SetSqlTimeLimit(std::chrono::nanoseconds limit) { sqlTimeLimit_ = limit; }

 private:
  static std::chrono::nanoseconds threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  dblock::Mutex mutex_;
  std::mutex reloads_;
  size_t reloadBatchRows_ = kReloadBatchRows;
  std::function<void(const ReloadHold&)> afterReloadHold_;
  std::vector<std::string> numberColumns_;
  std::chrono::nanoseconds sqlTimeLimit_{0};
};

// The SQL time limit the environment asks for: VARNOK_SQL_TIME_LIMIT in the duration syntax
// (0 for none), 60s when unset or empty; an error naming the variable when it does not read.
platform::Result<std::chrono::nanoseconds> SqlTimeLimitFromEnv();

// The ceiling of the database's memory the environment asks for: VARNOK_SQL_MEMORY_LIMIT as a size
// text (4GiB; 0 for none); when unset or empty, half of the machine's memory or of the control
// group's memory limit, whichever is lower; an error naming the variable when it does not read.
platform::Result<std::uint64_t> SqlMemoryLimitFromEnv();

// Opens the one in-memory database of the process. Stops the process when that fails.
std::shared_ptr<platform::sql::Database> InitInMemoryDB();

}  // namespace filter::dal
