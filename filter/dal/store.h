// The table store's owner: the one in-memory database of the process, its lock, and the schema's
// number-column fragments that type result columns in the table response. Start-up makes one
// store; the endpoint handlers, the watchers and the function engine receive it.
//
// The database is reached only through Lock(), whose guard proves the lock is held (see
// filter/dblock/dblock.h). NumberColumns is written by the schema load before any watcher or
// listener starts and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

  const std::vector<std::string>& NumberColumns() const { return numberColumns_; }
  void SetNumberColumns(std::vector<std::string> columns) { numberColumns_ = std::move(columns); }

  // The time the dashboard's SQL (query and search targets) may spend in the database; zero
  // bounds nothing. The service's own statements are never bounded. Set at start-up.
  std::chrono::nanoseconds SqlTimeLimit() const { return sqlTimeLimit_; }
  void SetSqlTimeLimit(std::chrono::nanoseconds limit) { sqlTimeLimit_ = limit; }

 private:
  dblock::Mutex mutex_;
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
