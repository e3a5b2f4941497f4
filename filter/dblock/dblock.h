// The database lock: one non-re-entrant mutual-exclusion lock under which every SQL statement of
// the service runs, so that the single in-memory connection is used by one caller at a time and
// every statement sees every table, temporary ones included.
//
// The lock owns the database: the only way to reach the connection is a Guard, which exists only
// while the lock is held. Operations that need the lock take a Guard& as their first parameter,
// so calling one without the lock does not compile. Holders must not lock again (it deadlocks).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"

namespace filter::dblock {

class Mutex;

// Proof that the database lock is held; releases it when destroyed. Move-only.
class Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  // Releases the lock, then does what was left for after it, in order.
  ~Guard() {
    if (lock_.owns_lock()) lock_.unlock();
    for (auto& f : after_) f();
  }

  platform::sql::Database& db() const noexcept { return *db_; }

  // Leaves `f` (a log line, say) for right after the lock is released: work that does not need
  // the database should not keep others from it.
  void AfterUnlock(std::function<void()> f) { after_.push_back(std::move(f)); }

 private:
  friend class Mutex;
  Guard(std::mutex& m, platform::sql::Database& db) : lock_(m), db_(&db) {}
  std::unique_lock<std::mutex> lock_;
  platform::sql::Database* db_;
  std::vector<std::function<void()>> after_;
};

class Mutex {
 public:
  explicit Mutex(std::shared_ptr<platform::sql::Database> db) : db_(std::move(db)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free.
  [[nodiscard]] Guard Lock() { return Guard(m_, *db_); }

  // For tests: whether someone holds the lock right now.
  bool Held() {
    if (!m_.try_lock()) return true;
    m_.unlock();
    return false;
  }

 private:
  std::mutex m_;
  std::shared_ptr<platform::sql::Database> db_;
};

}  // namespace filter::dblock
