// The database lock: one process-wide, non-re-entrant mutual-exclusion lock under which every SQL
// statement of the service runs, so that the single in-memory connection is used by one caller at
// a time. Holders: Query and Search of the table store, the table watchers and ReloadTable, and the
// report calls. Code that holds it must not call anything that takes it again.
#pragma once

#include <mutex>

namespace filter::dblock {

inline std::mutex Mutex;

}  // namespace filter::dblock
