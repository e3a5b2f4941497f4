// Schema, statements, loading and the table watchers.
#include "filter/dal/dal.h"

#include "platform/io/io.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "filter/dblock/dblock.h"
#include "platform/text/duration.h"
#include "platform/text/path.h"
#include "platform/text/print.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"

namespace filter::dal {

using platform::Error;
using platform::text::Sprintf;

// Filled once by Load, which copies the parsed schema after every table's statements and data path
// are set. Each watcher works on its own copy of a Table, not on this value.
DBSchema Schema;

namespace {

// Trims both ends. The cast to unsigned char keeps std::isspace defined for bytes above 0x7F,
// which a plain char would pass as negative.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The status of a file as the watcher needs it.
struct FileStatus {
  long long size = 0;
  long long modTime = 0;  // whole seconds since the epoch
};

// Only the size and the whole-second part of the modification time are kept, so a change within
// the same second as the last load looks unchanged to the watcher.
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
  // The predicate never holds, so the wait ends only at the timeout or when the stop token fires.
  // The local mutex is there only because the wait needs a lock.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// Both an error and a null handle stop the process, so callers use the result unchecked.
std::shared_ptr<platform::sql::Database> InitInMemoryDB() {
  auto db = platform::sql::Database::OpenMemory();
  if (!db.ok()) vkcore::LogFatal(db.error());
  if (db.value() == nullptr) vkcore::LogFatal("db nil");
  return db.value();
}

// Example: table Sites with ColumnDefinitions "SiteID Text, Partner Text" gives Create "CREATE
// TABLE IF NOT EXISTS Sites (SiteID Text, Partner Text);" and Insert "INSERT INTO Sites (SiteID,
// Partner) values (?, ?);", with one placeholder per column.
Error CreateDDL(Table& t) {
  if (t.Name.empty()) return {};
  std::vector<std::string> defs;
  if (!trimSpace(t.ColumnDefinitions).empty()) {
    std::string_view rest = t.ColumnDefinitions;
    for (;;) {
      size_t comma = rest.find(',');
      // Every comma starts a new definition and each piece is trimmed. A trailing comma, as in "a
      // Text,", yields an empty last piece, which the blank check below rejects.
      defs.emplace_back(trimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    for (const std::string& f : t.Fields) defs.emplace_back(trimSpace(f));
  }
  std::vector<std::string> names, marks;
  for (const std::string& d : defs) {
    size_t blank = d.find(' ');
    // The column name is everything before the first space. The whole definition, type included,
    // goes into Create.
    if (blank == std::string::npos) {
      vkcore::LogInfo("Fields must have the types, ex SiteID Text");
      return Error("Fields must have the types, ex SiteID Text");
    }
    names.push_back(d.substr(0, blank));
    marks.push_back("?");
  }
  // Nothing in the record is written before every definition has passed, so a rejected table keeps
  // its old statements.
  if (t.InsertCommand.empty()) t.InsertCommand = "INSERT";
  t.Create = Sprintf("CREATE TABLE IF NOT EXISTS %v (%v);", t.Name, join(defs, ", "));
  t.Insert = t.InsertCommand +
             Sprintf(" INTO %v (%v) values (%v);", t.Name, join(names, ", "), join(marks, ", "));
  t.Drop = Sprintf("DROP TABLE IF EXISTS %v;", t.Name);
  // An empty definition list still yields all three statements, with empty parentheses, and sets
  // Fields to nil.
  if (defs.empty()) {
    t.Fields.set_nil();
  } else {
    t.Fields = std::move(defs);
  }
  return {};
}

Error RunDDL(platform::sql::Database& db, std::string_view schema) { return db.Exec(schema); }

Error Load(std::shared_ptr<platform::sql::Database> db, std::string_view dataDir,
           const std::string& filename, std::vector<std::jthread>* watchers) {
  DBSchema schema;
  // If the schema file cannot be read or parsed, Load returns before touching Schema or starting
  // any watcher.
  if (Error err = vkcore::jsons::Load(filename, schema)) return err;
  std::vector<bool> usable;
  for (Table& t : schema.Tables) {
    // CreateDDL's error converts to true when set. usable[i] therefore pairs with schema.Tables[i]
    // in the loop below.
    usable.push_back(!CreateDDL(t));  // a table without usable definitions gets no watcher
    t.Filename = platform::text::JoinPath(dataDir, t.Filename);
  }
  // Published before the first watcher starts.
  Schema = schema;
  for (size_t i = 0; i < schema.Tables.size(); ++i) {
    if (!usable[i]) continue;
    if (watchers != nullptr) {
      // The watcher holds its own copies of the database handle and the table record. The jthread
      // supplies the stop token that its destruction requests.
      watchers->emplace_back([db, t = schema.Tables[i]](std::stop_token stop) {
        WatchLoad(db, "5s", t, stop);
      });
    } else {
      // Abandoned at exit like every background task of the service; nothing asks it to stop.
      std::thread([db, t = schema.Tables[i]] { WatchLoad(db, "5s", t); }).detach();
    }
  }
  return {};
}

void WatchLoad(std::shared_ptr<platform::sql::Database> db, std::string_view duration, Table table,
               std::stop_token stop) {
  // A duration that cannot be parsed stops the process before the file is ever looked at.
  auto interval = platform::text::ParseDuration(duration);
  if (!interval.ok()) vkcore::LogFatal("Could not parse duration " + std::string(duration));
  constexpr platform::text::Duration kSettle = std::chrono::seconds(1);

  bool firstPass = true;
  long long modTime = 0;  // 0: never loaded
  // firstPass is cleared only here, so only the first failed stat in the watcher's life is logged.
  auto reportMissing = [&](const Error& err) {
    if (firstPass) vkcore::LogInfof("Does file %v  exists: %v\n", table.Filename, err);
    firstPass = false;
  };

  // The sleep sits in the loop's step, so each continue below also waits a full interval. Its
  // result is ignored because the condition rechecks the token.
  for (; !stop.stop_requested(); sleepFor(stop, interval.value())) {
    auto status = statFile(table.Filename);
    if (!status.ok()) {
      reportMissing(status.error());
      continue;
    }
    long long seen = status.value().modTime;
    // The first pass compares against 0, so an existing file loads at once.
    if (seen == modTime) continue;

    // The first load skips the settle wait and reads the file as found.
    if (modTime != 0) {
      // A file being replaced is read only once its size holds still for a second. A file that
      // vanishes meanwhile is left for the next cycle, the table untouched.
      long long size = status.value().size;
      bool settled = false;
      // Example: sizes 100, 180, 180 settle at the second check. A stop ends the wait with settled
      // still false.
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
      // Records the time seen when the size settled, so a write made during the wait does not
      // reload the same content again.
      seen = status.value().modTime;
    }

    {
      std::lock_guard lock(dblock::Mutex);
      // Only a table loaded before is dropped. The first load relies on IF NOT EXISTS.
      if (modTime != 0) {
        if (Error err = RunDDL(*db, table.Drop)) vkcore::LogInfof("Could not drop table %v\n", err);
      }
      if (Error err = RunDDL(*db, table.Create)) {
        vkcore::LogInfof("Could not create table %v\n", err);
      } else if (Error err = LoadTable(*db, table.Filename, table.Columns, table.Insert)) {
        vkcore::LogInfof("Could not load table %v error %v\n", table, err);
      }
    }
    // Advanced even when a step above failed, so the next attempt comes only after the
    // modification time changes.
    modTime = seen;
  }
}

// Each statement is logged before it runs. The first failure returns with the table's name, and
// the later steps are not run.
Error ReloadTable(platform::sql::Database& db, const Table& table) {
  std::lock_guard lock(dblock::Mutex);
  vkcore::LogInfo("------------------------");
  vkcore::LogInfo(table.Drop);
  if (Error err = RunDDL(db, table.Drop)) {
    return Error(Sprintf("Could not drop table %v : %v", table.Name, err));
  }
  vkcore::LogInfo(table.Create);
  if (Error err = RunDDL(db, table.Create)) {
    return Error(Sprintf("Could not create table %v : %v", table.Name, err));
  }
  vkcore::LogInfo(table.Insert);
  vkcore::LogInfo(vkcore::jsons::View(table));
  if (Error err = LoadTable(db, table.Filename, table.Columns, table.Insert)) {
    return Error(Sprintf("Could not load table %v error %v", table.Name, err));
  }
  return {};
}

void DeleteTables(platform::sql::Database& db, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The name goes into the statement as given. A failed drop is logged with its statement, and
    // the loop moves on.
    std::string statement = "DROP TABLE IF EXISTS " + name;
    if (Error err = db.Exec(statement)) vkcore::LogInfof("query:%v\n%v\n", statement, err);
  }
}

}  // namespace filter::dal
