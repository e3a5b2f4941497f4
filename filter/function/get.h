// The Get command: refreshes one table by running the program its resource file names, then
// reloading the table from the file the program wrote. A reuse age in the resource file holds
// back refreshes that come too soon. Call runs it for the name "Get", without the database lock.
//
// Locks, always in this order: the resource's own lock (held for the whole refresh, so one
// resource is never refreshed twice at once, while different resources refresh in parallel),
// then the database lock (inside the reload only). The registry lock is held only briefly and
// never while another is taken. The program runs outside the database lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "filter/dal/store.h"
#include "filter/dal/table.h"
#include "filter/function/function.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace filter::function {

// A resource file (config/<name>.json): the program that regenerates a table's file and the
// table to reload afterwards.
struct Resource {
  std::string Path;                // the program's directory, working directory and VARNOK_HOME
  std::string Command;             // the program, relative to Path
  std::vector<std::string> Args;   // fixed arguments, before those of the call
  std::string ReuseAge;            // duration text; empty: refresh on every call
  int64_t ReuseAgeDuration = 0;    // nanoseconds; replaced by the parsed ReuseAge
  dal::Table Table;                // Filename used as written, not under the data directory
};
BOOST_DESCRIBE_STRUCT(Resource, (), (Path, Command, Args, ReuseAge, ReuseAgeDuration, Table))

// The registry's record of a table refreshed at least once.
struct ResourceAccess {
  // Earliest time of the next refresh: end of the last successful one plus the reuse age.
  std::chrono::system_clock::time_point accessTime;
};

class GetCmd {
 public:
  // f.Args: the resource name, then the arguments for the program. Writes nothing to `w`. Takes
  // the database lock only for the reload: the caller must not hold it.
  [[nodiscard]] platform::Error Run(dal::Store& store, FuncStruct& f, platform::http::ResponseWriter& w);
};

}  // namespace filter::function
