// Function calls in query targets: "!<<Name(arg, ...)>>" parsed into a call record and run by
// name. Report functions run under the database lock and have the temporary tables they
// registered dropped afterwards, whatever happened; each call prints its timing line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/sql/sql.h"

namespace filter::function {

// One call: its name, its arguments, and the SQL tables it made for its own use.
struct FuncStruct {
  std::string Name;
  std::vector<std::string> Args;
  std::vector<std::string> TempTables;

  // Registers a table to be dropped after the call; returns `name` for use in one expression.
  std::string AddTempTable(std::string name);
};
BOOST_DESCRIBE_STRUCT(FuncStruct, (), (Name, Args, TempTables))

// A report function: a fresh instance runs each call and writes a table response into `w`.
class Action {
 public:
  virtual ~Action() = default;
  virtual std::unique_ptr<Action> New() const = 0;
  virtual platform::Error Run(platform::sql::Database& db, FuncStruct& f,
                              platform::http::ResponseWriter& w) = 0;
};

// Parses a call text; pure.
platform::Result<FuncStruct> Parse(std::string_view line);

// Runs the call text `p` and writes its answer into `w`.
platform::Error Call(platform::sql::Database& db, std::string_view p, platform::http::ResponseWriter& w);

// The report functions by name. Filled before the listeners start; read-only afterwards.
std::map<std::string, std::function<std::unique_ptr<Action>()>>& Reports();

}  // namespace filter::function
