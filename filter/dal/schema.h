// Start-up of the table store: reads the schema file, derives each table's statements, publishes
// the number columns and starts one watcher per table. Called once by start-up (and by tests).
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filter/dal/store.h"
#include "filter/dal/table.h"
#include "platform/error/error.h"

namespace filter::dal {

// Reads the schema file, derives each table's statements, puts `dataDir` in front of each
// Filename, stores the number columns in `store` and starts one watcher per table (interval 5s).
// Returns as soon as the watchers run, with the schema as read (statements derived). A table
// whose definitions cannot be used is logged and left out.
// The service keeps no watchers (they run until the process ends, so `store` must too); a caller
// that passes `watchers` gets them there instead, and destroying them stops and joins them.
[[nodiscard]] platform::Result<DBSchema> Load(Store& store, std::string_view dataDir, const std::string& filename,
                                              std::vector<std::jthread>* watchers = nullptr);

}  // namespace filter::dal
