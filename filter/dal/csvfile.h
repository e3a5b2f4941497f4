// The small delimited-file reader behind every table of the store: a header line names the
// columns, each further non-blank line is one row, split at every "," (or tab) with quotes only
// stripped from the ends of values. Used by the table watchers and ReloadTable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "filter/dal/store.h"
#include "filter/dblock/dblock.h"
#include "platform/error/error.h"

namespace filter::dal {

// One loaded column of a file: its position in the header line (from 0) and its header name.
struct ColInfo {
  int Index = 0;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(ColInfo, (), (Index, Name))

// Fills a created table from `filename`: `statement` (the table's Insert, one "?" per value) is
// prepared once and run once per data line with the values of `fieldNames` (header names, in
// placeholder order; empty means every header column in file order), each row committing on its
// own. Lines longer than 65,535 bytes end the load with an error; rows inserted before a failure
// stay. Logs the "Loading", "Column filter:" and "Successfully loaded" lines.
[[nodiscard]] platform::Error LoadTable(dblock::Guard& g, const std::string& filename,
                          const std::vector<std::string>& fieldNames, std::string_view statement);

// The rows the calling thread's last load (either kind) inserted, also when it failed part way.
long long LastLoadedRows();

// Work for the last hold of a batched load: given the load's error (none on success).
using LoadFinish = std::function<void(dblock::Guard&, const platform::Error&)>;

// The same load, with the same lines and the same rows left after a failure, but taking the
// database lock only while it works: for the prepare, for each batch of store.ReloadBatchRows()
// rows (read from the file before the lock is taken) and for the finalize, in whose hold
// `finish` (when set) runs before the success line is written. Other statements run between the
// batches, so the table filled must be one that no one else reads yet. Each hold is reported to
// the store's AfterReloadHold seam. The caller must not hold the lock.
[[nodiscard]] platform::Error LoadTableInBatches(Store& store, const std::string& filename,
                                                 const std::vector<std::string>& fieldNames,
                                                 std::string_view statement, const LoadFinish& finish = nullptr);

// The columns to load: every header column when `targets` is empty, else each target's first
// header position, in target order; a missing target is the error
// "Could not find column <name> in header" and an empty map.
platform::Result<std::vector<ColInfo>> colToMap(const std::vector<std::string>& targets,
                                                const std::vector<std::string>& headers);

// Position of the first header equal to `target` (bytes compared exactly), or -1.
int findCol(std::string_view target, const std::vector<std::string>& headers);

}  // namespace filter::dal
