#include "filter/dal/store.h"

#include "vkcore/log.h"

namespace filter::dal {

std::shared_ptr<platform::sql::Database> InitInMemoryDB() {
  auto db = platform::sql::Database::OpenMemory();
  if (!db.ok()) vkcore::LogFatal(db.error());
  if (db.value() == nullptr) vkcore::LogFatal("db nil");
  return db.value();
}

}  // namespace filter::dal
