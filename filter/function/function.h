// What a dashboard target is and how it runs: a target holding "!<<" is split at ";" into pieces
// run in order, each piece either SQL for the table store or a function call "!<<Name(arg, ...)>>"
// parsed into a call record and run by name from one fixed table. Reports run under the database
// lock, after their InfluxDB queries have been answered, and have the tables they registered
// dropped afterwards on every way out (an exception included); Get locks for itself. Every call prints its timing line. Used by the query endpoint.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "filter/dal/store.h"
#include "filter/dblock/dblock.h"
#include "filter/influx/answer.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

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

// A report function. A fresh instance serves each call in two steps: Queries names the InfluxQL
// the call needs (pure; none for arguments that Run refuses); Call asks them all, without the
// database lock, and only then takes the lock and runs Run with the answers. Run writes a table
// response into `w` (typed with `store`'s number columns). It gets the server's answers, never
// the server: Answers exist only once every exchange of the call has ended, and nothing that
// holds the lock's guard can ask InfluxDB (filter/influx/exchange.h is not for reports).
class Action {
 public:
  virtual ~Action() = default;
  virtual std::unique_ptr<Action> New() const = 0;
  virtual std::vector<std::string> Queries(const FuncStruct&) const { return {}; }
  [[nodiscard]] virtual platform::Error Run(dblock::Guard& g, dal::Store& store, FuncStruct& f,
                                            influx::Answers answers, platform::http::ResponseWriter& w) = 0;
};

// One name of the fixed table: either a report (run under the lock, its tables dropped after) or
// a command that takes the lock itself when it needs it.
struct Function {
  std::string_view Name;
  std::unique_ptr<Action> (*NewReport)() = nullptr;
  platform::Error (*RunCommand)(dal::Store& store, FuncStruct& f, platform::http::ResponseWriter& w) = nullptr;
};

// The functions a target can call, by exact name.
std::span<const Function> Functions();

// Runs a query target and writes its answer into `w`: a target without "!<<" goes to the store
// as one statement text; otherwise it runs piece by piece (split at ";", trimmed of blanks,
// empty pieces skipped), stopping at the first error.
[[nodiscard]] platform::Error RunTarget(dal::Store& store, std::string_view target,
                                        platform::http::ResponseWriter& w);

// Parses a call text; pure.
[[nodiscard]] platform::Result<FuncStruct> Parse(std::string_view line);

// Runs the call text `p` with a function of `functions` and writes its answer into `w`.
[[nodiscard]] platform::Error Call(dal::Store& store, std::string_view p, platform::http::ResponseWriter& w,
                                   std::span<const Function> functions = Functions());

}  // namespace filter::function
