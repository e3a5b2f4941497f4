#include "filter/function/function.h"

#include <array>
#include <chrono>

#include "filter/dal/query.h"
#include "filter/dal/table.h"
#include "filter/function/get.h"
#include "filter/function/partnerlicensechurn.h"
#include "filter/function/partneroverview.h"
#include "filter/function/partnersites.h"
#include "filter/influx/exchange.h"
#include "platform/text/print.h"
#include "platform/text/trim.h"
#include "vkcore/log.h"
#include "vkcore/metrics/metrics.h"

namespace filter::function {

namespace {

std::string_view trim(std::string_view s) { return platform::text::Trim(s, platform::text::TrimSet::UnicodeSpace()); }

platform::Error malformed(std::string_view text, const char* what) {
  return platform::Error(platform::text::Sprintf("malformed function call %v: %v", text, what));
}

}  // namespace

std::string FuncStruct::AddTempTable(std::string name) {
  TempTables.push_back(name);
  return name;
}

platform::Result<FuncStruct> Parse(std::string_view line) {
  std::string_view text = trim(line);
  if (text.substr(0, 3) != "!<<") {
    return platform::Error(platform::text::Sprintf("functions must be enclosed with !<<func>> got %v", text));
  }
  size_t end = text.find(">>");
  if (end == std::string_view::npos) return malformed(text, "no closing >>");
  std::string_view body = trim(text.substr(3, end - 3));
  size_t open = body.find('(');
  size_t close = body.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return malformed(text, "the arguments must stand in parentheses");
  }
  FuncStruct f;
  f.Name = std::string(trim(body.substr(0, open)));
  std::string_view args = trim(body.substr(open + 1, close - open - 1));
  size_t from = 0;
  for (;;) {
    size_t comma = args.find(',', from);
    std::string_view piece = trim(args.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    size_t po = piece.find('(');
    if (po == std::string_view::npos) {
      f.Args.emplace_back(piece);
    } else {
      size_t pc = piece.find(')');
      if (pc == std::string_view::npos) {
        if (po != 0) return malformed(text, "an argument opens a list it does not close");
        f.Args.emplace_back();
      } else if (pc < po) {
        return malformed(text, "an argument closes a list before opening it");
      } else {
        std::string kept(piece.substr(po, pc - po + 1));
        f.Args.push_back(piece.substr(0, 2) == "i:" ? "i:" + kept : kept);
      }
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return f;
}

std::span<const Function> Functions() {
  // A name not here is answered "<name> is undefine".
  static constexpr std::array<Function, 4> kFunctions{{
      {"PartnerOverview", [] { return PartnerOverview().New(); }},
      {"PartnerLicenseChurn", [] { return PartnerLicenseChurn().New(); }},
      {"PartnerSites", [] { return PartnerSites().New(); }},
      // Get runs without the database lock: it takes it only for its reload, after its program.
      {"Get", nullptr, [](dal::Store& store, FuncStruct& f, platform::http::ResponseWriter& w) {
         return GetCmd().Run(store, f, w);
       }},
  }};
  return kFunctions;
}

platform::Error RunTarget(dal::Store& store, std::string_view target, platform::http::ResponseWriter& w) {
  if (target.find("!<<") == std::string_view::npos) return dal::Query(store, target, w);
  size_t from = 0;
  for (;;) {
    size_t semi = target.find(';', from);
    std::string_view piece =
        target.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    piece = platform::text::Trim(piece, platform::text::kBlanks);
    if (!piece.empty()) {
      platform::Error err = piece.starts_with("!<<") ? Call(store, piece, w) : dal::Query(store, piece, w);
      if (err) return err;
    }
    if (semi == std::string_view::npos) return {};
    from = semi + 1;
  }
}

namespace {

platform::Error runFunction(dal::Store& store, const Function& fn, FuncStruct& f, platform::http::ResponseWriter& w);

vkcore::metrics::Family<vkcore::metrics::Counter>& calls() {
  return vkcore::metrics::Counters("filter_function_calls_total", "Function calls, by function and result.",
                                   {"function", "result"});
}
vkcore::metrics::Family<vkcore::metrics::Histogram>& callDurations() {
  return vkcore::metrics::Histograms("filter_function_duration_seconds", "Time a function call took, by function.",
                                     {"function"});
}

// A function's name comes from the table of functions, never from the caller: a fixed set.
void countCall(std::string_view function, bool ok, std::chrono::steady_clock::duration took) {
  const std::string name(function);
  calls().With({name, ok ? "success" : "failure"}).Add();
  callDurations().With({name}).Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

// Every known function's series exist from the start, at zero.
const bool callSeries = [] {
  for (const Function& fn : Functions()) {
    for (const char* result : {"success", "failure"}) calls().With({std::string(fn.Name), result});
    callDurations().With({std::string(fn.Name)});
  }
  return true;
}();

}  // namespace

platform::Error Call(dal::Store& store, std::string_view p, platform::http::ResponseWriter& w,
                     std::span<const Function> functions) {
  auto parsed = Parse(p);
  if (!parsed.ok()) return platform::Error("Error parsing function " + parsed.error().message());
  FuncStruct f = std::move(parsed).value();
  auto start = std::chrono::steady_clock::now();
  // The timing line is the call's very last action, after the lock is released.
  struct Timing {
    const std::string& name;
    std::chrono::steady_clock::time_point start;
    ~Timing() {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      vkcore::PrintStdout(platform::text::Sprintf("Function %v completed in %v.\n", name, elapsed));
    }
  } timing{f.Name, start};
  vkcore::LogInfo("function:", &f);

  for (const Function& fn : functions) {
    if (fn.Name != f.Name) continue;
    platform::Error err = runFunction(store, fn, f, w);
    countCall(fn.Name, !err, std::chrono::steady_clock::now() - start);
    return err;
  }
  return platform::Error(f.Name + " is undefine");
}

namespace {

// Runs a function known by name: a command as it is, a report with every answer fetched first.
platform::Error runFunction(dal::Store& store, const Function& fn, FuncStruct& f, platform::http::ResponseWriter& w) {
  {
    if (fn.RunCommand != nullptr) return fn.RunCommand(store, f, w);
    std::unique_ptr<Action> action = fn.NewReport();
    // Every answer is in before the lock is taken (waiting for a place among the calls that ask
    // InfluxDB first, if need be); nobody waits on InfluxDB for the database.
    influx::Answers answers = influx::Fetch(action->Queries(f));
    dblock::Guard g = store.Lock(dblock::Holder::Report);
    // Destroyed before the guard: the call's tables go under the lock, however Run ends.
    struct DropTables {
      dblock::Guard& g;
      const std::vector<std::string>& names;
      ~DropTables() {
        try {
          dal::DeleteTables(g, names);
        } catch (...) {
          // Out of memory while dropping: the next report drops what is left before making it.
        }
      }
    } drop{g, f.TempTables};
    vkcore::PrintStdout("{}\n");
    return action->Run(g, store, f, std::move(answers), w);
  }
}

}  // namespace

}  // namespace filter::function
