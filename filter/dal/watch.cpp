#include "filter/dal/watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "filter/dal/csvfile.h"
#include "platform/io/io.h"
#include "platform/text/duration.h"
#include "platform/text/print.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"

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

enum class Step { Drop, Create, Load };

// The one way a table is rebuilt from its file: drop (when `drop`), create, load. `before` hears
// of each step before it runs; `failed` hears of each failure and says whether to go on.
void rebuildTable(dblock::Guard& g, const Table& t, bool drop, const std::function<void(Step)>& before,
                  const std::function<bool(Step, const Error&)>& failed) {
  auto run = [&](Step step, auto&& action) {
    if (before) before(step);
    Error err = action();
    return !err || failed(step, err);
  };
  g.db().Protect(t.Name);
  if (drop && !run(Step::Drop, [&] { return RunDDL(g, t.Drop); })) return;
  if (!run(Step::Create, [&] { return RunDDL(g, t.Create); })) return;
  (void)run(Step::Load, [&] { return LoadTable(g, t.Filename, t.Columns, t.Insert); });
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

    {
      dblock::Guard g = store.Lock();
      rebuildTable(g, table, modTime != 0, {}, [&](Step step, const Error& err) {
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
      });
    }
    modTime = seen;
  }
}

Error ReloadTable(Store& store, const Table& table) {
  dblock::Guard g = store.Lock();
  Error result;
  rebuildTable(
      g, table, true,
      [&](Step step) {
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
      });
  return result;
}

}  // namespace filter::dal
