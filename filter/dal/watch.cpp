#include "filter/dal/watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "filter/dal/csvfile.h"
#include "platform/io/io.h"
#include "platform/sql/sql.h"
#include "platform/text/duration.h"
#include "platform/text/print.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"
#include "vkcore/metrics/metrics.h"

namespace filter::dal {

using platform::Error;
using platform::text::Sprintf;

namespace {

// The status of a file as the watcher needs it.
struct FileStatus {
  long long size = 0;
  long long modTime = 0;  // whole seconds since the epoch
};

platform::Result<FileStatus> statFile(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return platform::io::FileError("stat", name, errno);
  return FileStatus{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec)};
}

// Sleeps for `d` or until a stop is requested; false when stopped.
bool sleepFor(const std::stop_token& stop, platform::text::Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// A reload fills the new table beside the old one under a name of its own and, once it is
// complete, swaps it in; the old table is then dropped under another name, a step at a time.
// Both names are kept from the dashboard's SQL.
const std::string kReloadPrefix = platform::sql::ReservePrefix("__filter_reload_");
const std::string kStaging = kReloadPrefix + "new";
const std::string kRetired = kReloadPrefix + "old";

// Rows deleted from the old table per hold of the lock, a millisecond or two of work: dropping it
// whole frees every page in one go, which for a table of a million rows (76 MiB) holds the lock
// for 70 ms and more (bench/reload_batch_bench.cpp).
constexpr int kDeleteRows = 2000;

enum class Step { Drop, Create, Load };

// What a reload tells its caller: `announce` hears of each step before it runs (and may be
// empty); `failed` hears of each failure and says whether to go on.
struct Steps {
  std::function<void(Step)> announce;
  std::function<bool(Step, const Error&)> failed;
};

// The reload in one hold of the lock: drop (when `drop`), create, load. `announced` says that
// the drop and the create were announced already.
void rebuildHeld(dblock::Guard& g, const Table& t, bool drop, const Steps& steps, bool announced) {
  auto run = [&](Step step, auto&& action) {
    if (steps.announce && (step == Step::Load || !announced)) steps.announce(step);
    Error err = action();
    return !err || steps.failed(step, err);
  };
  if (drop && !run(Step::Drop, [&] { return RunDDL(g, t.Drop); })) return;
  if (!run(Step::Create, [&] { return RunDDL(g, t.Create); })) return;
  (void)run(Step::Load, [&] { return LoadTable(g, t.Filename, t.Columns, t.Insert); });
}

bool plainName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The entry with its statements made for the staging table, when its own statements are the
// ones its plain name derives; otherwise (statements given as text, a quoted or qualified name)
// the entry can only be reloaded as its texts stand.
std::optional<Table> stagingEntry(const Table& t) {
  if (!plainName(t.Name) || t.Create.empty()) return std::nullopt;
  Table derived = t;
  if (CreateDDL(derived) || derived.Create != t.Create || derived.Insert != t.Insert || derived.Drop != t.Drop) {
    return std::nullopt;
  }
  derived.Name = kStaging;
  if (CreateDDL(derived)) return std::nullopt;
  return derived;
}

// The database names the staging table in some errors (a constraint that failed, say); the
// table it stands for is the one to name.
Error asTable(const Error& err, const std::string& name) {
  if (!err) return err;
  std::string text = err.message();
  for (size_t at = 0; (at = text.find(kStaging, at)) != std::string::npos; at += name.size()) {
    text.replace(at, kStaging.size(), name);
  }
  return Error(std::move(text));
}

// Whether the main schema holds anything (table, view, index) of `name`, a plain name.
platform::Result<bool> exists(dblock::Guard& g, const std::string& name) {
  auto rows = g.db().Query("SELECT 1 FROM main.sqlite_schema WHERE name = '" + name + "' COLLATE NOCASE");
  if (!rows.ok()) return rows.error();
  bool found = rows.value().Next();
  if (Error err = rows.value().Err()) return err;
  return found;
}

// Renames without touching the views that name either table (a dashboard's temporary view of
// the table reads the new one after the swap, as it would after a drop and create).
Error rename(dblock::Guard& g, const std::string& from, const std::string& to) {
  if (Error err = g.db().Exec("PRAGMA legacy_alter_table = ON")) return err;
  Error err = g.db().Exec("ALTER TABLE main." + from + " RENAME TO " + to);
  if (Error off = g.db().Exec("PRAGMA legacy_alter_table = OFF"); off && !err) err = off;
  return err;
}

// Drops the old table a few thousand rows per hold of the lock, then the empty table.
void dropRetired(Store& store) {
  for (bool done = false; !done;) {
    long long deleted = 0;
    done = store.HoldForReload(Store::ReloadHold::Phase::DropOld, deleted, [&](dblock::Guard& g) {
      // A range of rowids, deleted as the scan meets them: a list of rowids to delete costs
      // more than twice as much. Past the last full step the bound is NULL and nothing is
      // deleted; the rest goes with the table.
      Error err = g.db().Exec(Sprintf("DELETE FROM main.%v WHERE rowid <= (SELECT rowid FROM main.%v ORDER BY rowid "
                                      "LIMIT 1 OFFSET %v)",
                                      kRetired, kRetired, kDeleteRows - 1));
      if (!err) deleted = sqlite3_changes(g.db().handle());
      if (!err && deleted > 0) return false;
      if (Error dropErr = g.db().Exec("DROP TABLE IF EXISTS main." + kRetired)) {
        g.AfterUnlock([dropErr] { vkcore::LogError("could not drop the replaced table: ", dropErr); });
      }
      return true;
    });
  }
}

// The one way a table is rebuilt from its file, one reload at a time: drop (when `drop`),
// create, load, with the steps' announcements, failures and end states of a rebuild in one hold
// of the lock. Where it can, the new table is filled beside the old one, taking the lock a batch
// at a time, and swapped in at the end: a query sees the old table whole until then, and the
// new one (as the load left it, also after a failure) from then on.
void rebuildStaged(Store& store, const Table& t, bool drop, const Steps& steps);

// A table's load figures; the table names come from the schema and the resources.
struct TableMetrics {
  vkcore::metrics::Gauge& rows;
  vkcore::metrics::Counter& succeeded;
  vkcore::metrics::Counter& failed;
  vkcore::metrics::Histogram& duration;
  vkcore::metrics::Gauge& lastLoad;

  explicit TableMetrics(const std::string& table)
      : rows(vkcore::metrics::Gauges("filter_table_rows", "Rows of a table as its last load left it.", {"table"})
                 .With({table})),
        succeeded(loads().With({table, "success"})),
        failed(loads().With({table, "failure"})),
        duration(vkcore::metrics::Histograms("filter_table_load_duration_seconds",
                                             "Time of a table's load or reload, from its first step to the swap.",
                                             {"table"})
                     .With({table})),
        lastLoad(vkcore::metrics::Gauges("filter_table_last_load_timestamp_seconds",
                                         "When a table was last loaded whole, in seconds since the epoch.", {"table"})
                     .With({table})) {}

  static vkcore::metrics::Family<vkcore::metrics::Counter>& loads() {
    return vkcore::metrics::Counters("filter_table_loads_total", "Table loads and reloads, by table and result.",
                                     {"table", "result"});
  }
};

// Rebuilds the table and counts it: a failed create or load is a failed reload (a drop that
// fails is not: the table is created all the same).
void rebuildTable(Store& store, const Table& t, bool drop, const Steps& steps) {
  TableMetrics m(t.Name);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Step> failedAt;
  Steps counted{steps.announce, [&](Step step, const Error& err) {
                  if (step != Step::Drop) failedAt = step;
                  return steps.failed(step, err);
                }};
  rebuildStaged(store, t, drop, counted);
  m.duration.Observe(std::chrono::steady_clock::now() - start);
  (failedAt ? m.failed : m.succeeded).Add();
  if (!failedAt || *failedAt == Step::Load) m.rows.Set(static_cast<double>(LastLoadedRows()));
  if (!failedAt) {
    m.lastLoad.Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
}

void rebuildStaged(Store& store, const Table& t, bool drop, const Steps& steps) {
  using Phase = Store::ReloadHold::Phase;
  auto reloads = store.LockReloads();
  const std::optional<Table> staging = stagingEntry(t);
  if (!staging) {
    dblock::Guard g = store.Lock(dblock::Holder::Load);
    g.db().Protect(t.Name);
    rebuildHeld(g, t, drop, steps, false);
    return;
  }

  if (steps.announce) {
    if (drop) steps.announce(Step::Drop);
    steps.announce(Step::Create);
  }
  // Whatever keeps the new table from being made beside the old one (an object of the name that
  // a first load would not replace, a create that would fail) is met as a rebuild in one hold
  // meets it, in this hold: with the same error and the same table left behind.
  const long long none = 0;
  bool stage = store.HoldForReload(Phase::Create, none, [&](dblock::Guard& g) {
    g.db().Protect(t.Name);
    auto found = drop ? platform::Result<bool>(false) : exists(g, t.Name);
    bool ok = found.ok() && !found.value() && g.db().Prepare(t.Create).ok() &&
              !g.db().Exec("DROP TABLE IF EXISTS main." + kStaging + "; DROP TABLE IF EXISTS main." + kRetired) &&
              !RunDDL(g, staging->Create);
    if (!ok) rebuildHeld(g, t, drop, steps, true);
    return ok;
  });
  if (!stage) return;

  if (steps.announce) steps.announce(Step::Load);
  // The swap, in the load's last hold. Renaming the old table away, to be dropped afterwards,
  // stands for the drop.
  bool retired = false;
  Error swapErr;
  auto swap = [&](dblock::Guard& g, const Error&) {
    if (drop) {
      auto found = exists(g, t.Name);
      if (!found.ok()) {
        swapErr = found.error();
      } else if (found.value()) {
        swapErr = rename(g, t.Name, kRetired);
        retired = !swapErr;
      }
    }
    if (!swapErr) swapErr = rename(g, kStaging, t.Name);
    if (swapErr) (void)g.db().Exec("DROP TABLE IF EXISTS main." + kStaging);
  };
  const Error loadErr = asTable(LoadTableInBatches(store, t.Filename, t.Columns, staging->Insert, swap), t.Name);
  if (swapErr) {
    // The name is taken by something a create would have failed on, or the old table could not
    // be moved: the table as a failed drop or create leaves it.
    (void)steps.failed(retired || !drop ? Step::Create : Step::Drop, swapErr);
  } else if (loadErr) {
    (void)steps.failed(Step::Load, loadErr);
  }
  if (retired) dropRetired(store);
}

}  // namespace

void WatchLoad(Store& store, std::string_view duration, Table table, std::stop_token stop) {
  auto interval = platform::text::ParseDuration(duration);
  if (!interval.ok()) vkcore::LogFatal("Could not parse duration " + std::string(duration));
  constexpr platform::text::Duration kSettle = std::chrono::seconds(1);

  bool firstPass = true;
  long long modTime = 0;  // 0: never loaded
  auto reportMissing = [&](const Error& err) {
    if (firstPass) vkcore::LogInfof("Does file %v  exists: %v\n", table.Filename, err);
    firstPass = false;
  };

  for (; !stop.stop_requested(); sleepFor(stop, interval.value())) {
    auto status = statFile(table.Filename);
    if (!status.ok()) {
      reportMissing(status.error());
      continue;
    }
    long long seen = status.value().modTime;
    if (seen == modTime) continue;

    if (modTime != 0) {
      // A file being replaced is read only once its size holds still for a second. A file that
      // vanishes meanwhile is left for the next cycle, the table untouched.
      long long size = status.value().size;
      bool settled = false;
      while (sleepFor(stop, kSettle)) {
        status = statFile(table.Filename);
        if (!status.ok()) {
          reportMissing(status.error());
          break;
        }
        if (status.value().size == size) {
          settled = true;
          break;
        }
        vkcore::LogInfof("Waiting for file to stop changing %v\n", status.value().size);
        size = status.value().size;
      }
      if (!settled) continue;
      seen = status.value().modTime;
    }

    rebuildTable(store, table, modTime != 0, {{}, [&](Step step, const Error& err) {
        switch (step) {
          case Step::Drop:
            vkcore::LogInfof("Could not drop table %v\n", err);
            return true;  // a table that was never there is created all the same
          case Step::Create:
            vkcore::LogInfof("Could not create table %v\n", err);
            return false;
          case Step::Load:
            vkcore::LogInfof("Could not load table %v error %v\n", table, err);
            return false;
        }
        return false;
      }});
    modTime = seen;
  }
}

Error ReloadTable(Store& store, const Table& table) {
  Error result;
  rebuildTable(
      store, table, true,
      {[&](Step step) {
        switch (step) {
          case Step::Drop:
            vkcore::LogInfo("------------------------");
            vkcore::LogInfo(table.Drop);
            break;
          case Step::Create:
            vkcore::LogInfo(table.Create);
            break;
          case Step::Load:
            vkcore::LogInfo(table.Insert);
            vkcore::LogInfo(vkcore::jsons::View(table));
            break;
        }
      },
      [&](Step step, const Error& err) {
        switch (step) {
          case Step::Drop: result = Error(Sprintf("Could not drop table %v : %v", table.Name, err)); break;
          case Step::Create: result = Error(Sprintf("Could not create table %v : %v", table.Name, err)); break;
          case Step::Load: result = Error(Sprintf("Could not load table %v error %v", table.Name, err)); break;
        }
        return false;
      }});
  return result;
}

}  // namespace filter::dal
