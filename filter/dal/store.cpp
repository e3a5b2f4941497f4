/*
 * Supplies the store's start-up values. It opens the process's in-memory database and stops the
 * process if that fails. It reads the SQL time and memory limits from the environment, with
 * defaults when a variable is unset or empty. The memory default is half of the smaller of
 * physical memory and the control group's limit.
 */
#include "filter/dal/store.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/text/duration.h"
#include "platform/text/size.h"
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
  // Unset or empty gives 60 seconds; an explicit "0" parses to zero, which bounds nothing.
  if (text == nullptr || *text == '\0') return std::chrono::nanoseconds(std::chrono::seconds(60));
  auto limit = platform::text::ParseDuration(text);
  if (!limit.ok()) return platform::Error("VARNOK_SQL_TIME_LIMIT: " + limit.error().message());
  // Only negative values are refused, so zero gets through as "no limit".
  if (limit.value().count() < 0) return platform::Error(std::string("VARNOK_SQL_TIME_LIMIT: negative duration ") + text);
  return std::chrono::nanoseconds(limit.value());
}

namespace {

// The memory limit of the control group the process runs in (v2: memory.max, v1:
// memory.limit_in_bytes); 0 when there is none or it cannot be read.
std::uint64_t cgroupMemoryLimit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    // "0::/system.slice/x.service" (v2) or "7:memory:/x" (v1)
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // An empty controllers field marks the v2 line: "0::/system.slice/x.service" reads
    // /sys/fs/cgroup/system.slice/x.service/memory.max.
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::string file;
    if (controllers.empty()) {
      file = "/sys/fs/cgroup" + path + "/memory.max";
    } else if (controllers.find("memory") != std::string::npos) {
      file = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
    } else {
      continue;
    }
    std::ifstream limit(file);
    std::string text;
    // "max" is an unlimited group, so the scan moves on to the next line rather than returning.
    if (!(limit >> text) || text == "max") continue;
    auto value = platform::text::ParseSize(text);
    // Zero and unparsable values are skipped too, so 0 is returned only when no line gives a
    // positive limit.
    if (value.ok() && value.value() > 0) return value.value();
  }
  return 0;
}

}  // namespace

platform::Result<std::uint64_t> SqlMemoryLimitFromEnv() {
  const char* text = std::getenv("VARNOK_SQL_MEMORY_LIMIT");
  if (text == nullptr || *text == '\0') {
    // sysconf returns -1 when it cannot tell; memory then stays 0 and only the control group can
    // set it.
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    std::uint64_t group = cgroupMemoryLimit();
    // Example: a 16 GiB machine in a 4 GiB group keeps 4 GiB and returns 2 GiB; with neither known
    // the result is 0.
    if (group != 0 && (memory == 0 || group < memory)) memory = group;
    return memory / 2;
  }
  auto limit = platform::text::ParseSize(text);
  if (!limit.ok()) return platform::Error("VARNOK_SQL_MEMORY_LIMIT: " + limit.error().message());
  return limit.value();
}

}  // namespace filter::dal
