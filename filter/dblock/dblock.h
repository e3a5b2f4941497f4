// The database lock: one non-re-entrant mutual-exclusion lock under which every SQL statement of
// the service runs, so that the single in-memory connection is used by one caller at a time and
// every statement sees every table, temporary ones included.
//
// The lock owns the database: the only way to reach the connection is a Guard, which exists only
// while the lock is held. Operations that need the lock take a Guard& as their first parameter,
// so calling one without the lock does not compile. Holders must not lock again (it deadlocks).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "platform/sql/sql.h"

namespace filter::dblock {

class Mutex;

// Proof that the database lock is held; releases it when destroyed. Move-only.
class Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;

  platform::sql::Database& db() const noexcept { return *db_; }

 private:
  friend class Mutex;
  Guard(std::mutex& m, platform::sql::Database& db) : lock_(m), db_(&db) {}
  std::unique_lock<std::mutex> lock_;
  platform::sql::Database* db_;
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
