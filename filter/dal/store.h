// SHIM (not committed): stands for main's store.h until the store restructuring lands.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "filter/dblock/dblock.h"
#include "platform/sql/sql.h"
namespace filter::dal {
class Store {
 public:
  explicit Store(std::shared_ptr<platform::sql::Database> db, std::vector<std::string> numberColumns = {})
      : db_(std::move(db)), nc_(std::move(numberColumns)) {}
  [[nodiscard]] dblock::Guard Lock() { return dblock::Guard(std::unique_lock<std::mutex>(dblock::Mutex), *db_); }
  const std::vector<std::string>& NumberColumns() const { return nc_; }
 private:
  std::shared_ptr<platform::sql::Database> db_;
  std::vector<std::string> nc_;
};
}  // namespace filter::dal
