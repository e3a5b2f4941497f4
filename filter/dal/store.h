// The table store's owner: the one in-memory database of the process, its lock, and the schema's
// number-column fragments that type result columns in the table response. Start-up makes one
// store; the endpoint handlers, the watchers and the function engine receive it.
//
// The database is reached only through Lock(), whose guard proves the lock is held (see
// filter/dblock/dblock.h). NumberColumns is written by the schema load before any watcher or
// listener starts and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter/dblock/dblock.h"
#include "platform/sql/sql.h"

namespace filter::dal {

class Store {
 public:
  explicit Store(std::shared_ptr<platform::sql::Database> db, std::vector<std::string> numberColumns = {})
      : mutex_(std::move(db)), numberColumns_(std::move(numberColumns)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Blocks until the database lock is free; the guard releases it.
  [[nodiscard]] dblock::Guard Lock() { return mutex_.Lock(); }

  // For tests: whether the database lock is held by anyone right now.
  bool Locked() { return mutex_.Held(); }

  const std::vector<std::string>& NumberColumns() const { return numberColumns_; }
  void SetNumberColumns(std::vector<std::string> columns) { numberColumns_ = std::move(columns); }

 private:
  dblock::Mutex mutex_;
  std::vector<std::string> numberColumns_;
};

// Opens the one in-memory database of the process. Stops the process when that fails.
std::shared_ptr<platform::sql::Database> InitInMemoryDB();

}  // namespace filter::dal
