// Keeping a table in step with its file: the watcher loop that reloads a table when its file
// changes, and the on-demand reload of Get. Both rebuild a table the same way (drop, create,
// load) under the database lock and never hold it while they wait.
#pragma once

#include <stop_token>
#include <string_view>

#include "filter/dal/store.h"
#include "filter/dal/table.h"
#include "platform/error/error.h"

namespace filter::dal {

// The body of a table watcher: every `duration` (duration text) looks at the table's file and,
// when its modification time (whole seconds) differs from the last load, waits for the size to
// settle (not holding the lock), then drops, creates and loads the table under the lock. A
// removed file leaves the table as it is. Returns only when `stop` is requested. `store` must
// outlive the watcher.
void WatchLoad(Store& store, std::string_view duration, Table table, std::stop_token stop = {});

// Drops, creates and loads `table` from its Filename under the database lock, logging each step.
// Takes the lock itself: the caller must not hold it.
[[nodiscard]] platform::Error ReloadTable(Store& store, const Table& table);

}  // namespace filter::dal
