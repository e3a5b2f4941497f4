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
#include "platform/text/duration.h"

namespace filter::function {

// A resource file (config/<name>.json): the program that regenerates a table's file and the
// table to reload afterwards.
struct Resource {
  std::string Path;                // the program's directory and working directory; VARNOK_HOME made absolute
  std::string Command;             // the program, relative to Path
  std::vector<std::string> Args;   // fixed arguments, before those of the call
  std::string ReuseAge;            // duration text; empty: refresh on every call
  int64_t ReuseAgeDuration = 0;    // nanoseconds; replaced by the parsed ReuseAge
  dal::Table Table;                // Filename used as written, not under the data directory
};
BOOST_DESCRIBE_STRUCT(Resource, (), (Path, Command, Args, ReuseAge, ReuseAgeDuration, Table))

// How long a Get's program may run before its process group is killed and the call fails; zero
// means no limit. VARNOK_GET_TIMEOUT (duration text), read once at start-up.
inline platform::text::Duration GetTimeout = std::chrono::minutes(10);

// Reads VARNOK_GET_TIMEOUT into GetTimeout (unset or empty: the default). Text that is not a
// duration, or a negative one, is an error and GetTimeout is left as it was.
[[nodiscard]] platform::Error ConfigureGetFromEnv();
// The start-up line that tells the limit.
std::string DescribeGet();

// The registry's record of a table refreshed at least once.
struct ResourceAccess {
  // Earliest time of the next refresh: end of the last successful one plus the reuse age.
  std::chrono::system_clock::time_point accessTime;
};

class GetCmd {
 public:
  // f.Args: the resource name, then the arguments for the program. An argument that is long (more
  // than 32 bytes) or begins with "@" reaches the program as "@<temporary file>" holding it, so
  // that "@" always means a file of the service's; an argument holding NUL is refused. The
  // program runs for GetTimeout at most. Writes nothing to `w`. Takes the database lock only for
  // the reload: the caller must not hold it.
  [[nodiscard]] platform::Error Run(dal::Store& store, FuncStruct& f, platform::http::ResponseWriter& w);
};

}  // namespace filter::function
