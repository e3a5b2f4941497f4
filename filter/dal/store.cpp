#include "filter/dal/store.h"

#include <cstdlib>

#include "platform/text/duration.h"
#include "vkcore/log.h"

namespace filter::dal {

std::shared_ptr<platform::sql::Database> InitInMemoryDB() {
  auto db = platform::sql::Database::OpenMemory();
  if (!db.ok()) vkcore::LogFatal(db.error());
  if (db.value() == nullptr) vkcore::LogFatal("db nil");
  return db.value();
}

platform::Result<std::chrono::nanoseconds> SqlTimeLimitFromEnv() {
  const char* text = std::getenv("VARNOK_SQL_TIME_LIMIT");
  if (text == nullptr || *text == '\0') return std::chrono::nanoseconds(std::chrono::seconds(60));
  auto limit = platform::text::ParseDuration(text);
  if (!limit.ok()) return platform::Error("VARNOK_SQL_TIME_LIMIT: " + limit.error().message());
  if (limit.value().count() < 0) return platform::Error(std::string("VARNOK_SQL_TIME_LIMIT: negative duration ") + text);
  return std::chrono::nanoseconds(limit.value());
}

}  // namespace filter::dal
