// The database lock: one process-wide, non-re-entrant mutual-exclusion lock under which every SQL
// statement of the service runs, so that the single in-memory connection is used by one caller at
// a time. Holders: Query and Search of the table store, the table watchers and ReloadTable, and the
// report calls. Code that holds it must not call anything that takes it again.
#pragma once

#include <mutex>

namespace filter::dblock {

inline std::mutex Mutex;

}  // namespace filter::dblock
// SHIM (not committed)
namespace platform::sql { class Database; }
namespace filter::dblock {
class Guard {
 public:
  Guard(std::unique_lock<std::mutex> l, platform::sql::Database& db) : l_(std::move(l)), db_(&db) {}
  Guard(Guard&&) = default;
  platform::sql::Database& db() const { return *db_; }
 private:
  std::unique_lock<std::mutex> l_;
  platform::sql::Database* db_;
};
}  // namespace filter::dblock
