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
    if (fn.RunCommand != nullptr) return fn.RunCommand(store, f, w);
    std::unique_ptr<Action> action = fn.NewReport();
    // Every answer is in before the lock is taken (waiting for a place among the calls that ask
    // InfluxDB first, if need be); nobody waits on InfluxDB for the database.
    influx::Answers answers = influx::Fetch(action->Queries(f));
    dblock::Guard g = store.Lock();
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
  return platform::Error(f.Name + " is undefine");
}

}  // namespace filter::function
