#include "platform/sql/sql.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/text/print.h"
#include "platform/text/time.h"

namespace platform::sql {

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string lower(const char* s) { return lower(std::string_view(s ? s : "")); }

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

// ---- reserved names ----

namespace {

struct Registry {
  std::mutex m;
  std::vector<std::string> names;     // lower case
  std::vector<std::string> prefixes;  // lower case
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

namespace {

// Adds `name`, lower-cased, to one of the registry's lists unless it is there; returns it as given.
std::string addOnce(std::vector<std::string> Registry::*list, std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  std::vector<std::string>& names = r.*list;
  std::string l = lower(name);
  if (std::find(names.begin(), names.end(), l) == names.end()) names.push_back(std::move(l));
  return std::string(name);
}

}  // namespace

std::string Reserve(std::string_view name) { return addOnce(&Registry::names, name); }
std::string ReservePrefix(std::string_view prefix) { return addOnce(&Registry::prefixes, prefix); }

bool IsReserved(std::string_view name) {
  std::string l = lower(name);
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (std::find(r.names.begin(), r.names.end(), l) != r.names.end()) return true;
  return std::any_of(r.prefixes.begin(), r.prefixes.end(),
                     [&](const std::string& p) { return std::string_view(l).substr(0, p.size()) == p; });
}

// ---- memory and the compile deadline ----

namespace {

// The kernel's tick clock: a few nanoseconds to read against some forty for the precise one. It
// is read twice per row stepped under a time limit, and at each allocation of a bounded compile.
std::chrono::nanoseconds ticks() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::atomic<std::uint64_t> memoryUsed{0};
std::atomic<std::uint64_t> memoryLimit{0};

// A compile under a time limit, on this thread: past `at`, SQLite's allocations fail, which ends
// the compile with "out of memory" (reported as the limit's "interrupted").
struct CompileDeadline {
  bool armed = false;
  bool passed = false;
  std::chrono::nanoseconds at{0};
};
thread_local CompileDeadline compileDeadline;

// Whether an allocation that grows the total by `more` must fail. The total is read and then
// added to without a lock: the database is used by one thread at a time, and an overshoot by
// another database's allocation in between is a few bytes.
inline bool refuse(std::uint64_t more) {
  if (compileDeadline.armed) [[unlikely]] {
    if (ticks() >= compileDeadline.at) {
      compileDeadline.passed = true;
      return true;
    }
  }
  std::uint64_t limit = memoryLimit.load(std::memory_order_relaxed);
  return limit != 0 && memoryUsed.load(std::memory_order_relaxed) + more > limit;
}

// Each allocation carries its size in front of it (8 bytes, which keeps SQLite's 8-byte
// alignment): cheaper to read back at free than asking the C library for the block's size.
using Header = std::uint64_t;

void* countedMalloc(int n) {
  const auto size = static_cast<std::uint64_t>(n);
  if (refuse(size)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(size + sizeof(Header)));
  if (h == nullptr) return nullptr;
  *h = size;
  memoryUsed.fetch_add(size, std::memory_order_relaxed);
  return h + 1;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  memoryUsed.fetch_sub(*h, std::memory_order_relaxed);
  std::free(h);
}

void* countedRealloc(void* p, int n) {
  Header* h = static_cast<Header*>(p) - 1;
  const std::uint64_t old = *h, size = static_cast<std::uint64_t>(n);
  if (size > old && refuse(size - old)) return nullptr;
  auto* grown = static_cast<Header*>(std::realloc(h, size + sizeof(Header)));
  if (grown == nullptr) return nullptr;
  *grown = size;
  memoryUsed.fetch_add(size, std::memory_order_relaxed);
  memoryUsed.fetch_sub(old, std::memory_order_relaxed);
  return grown + 1;
}

int countedSize(void* p) { return p == nullptr ? 0 : static_cast<int>(*(static_cast<Header*>(p) - 1)); }
int roundUp(int n) { return (n + 7) & ~7; }
int noInit(void*) { return SQLITE_OK; }
void noShutdown(void*) {}

// Before SQLite's first use in the process: allocations counted by the functions above (one
// relaxed atomic add each; 4% more instructions in a bare insert loop, against 22% for SQLite's
// own statistics, which its heap limit needs), and no memory statistics of SQLite's own, which take a process-wide
// mutex on every allocation the database makes (a row loaded makes several). Too late, when
// something else has started SQLite first: then nothing is counted and no ceiling holds.
void configureOnce() {
  static const bool configured = [] {
    static const sqlite3_mem_methods methods = {countedMalloc, countedFree, countedRealloc, countedSize,
                                                roundUp,       noInit,      noShutdown,     nullptr};
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

void SetMemoryLimit(std::uint64_t bytes) { memoryLimit.store(bytes, std::memory_order_relaxed); }
std::uint64_t MemoryLimit() { return memoryLimit.load(std::memory_order_relaxed); }
std::uint64_t MemoryUsed() { return memoryUsed.load(std::memory_order_relaxed); }

// ---- Database ----

Result<std::shared_ptr<Database>> Database::OpenMemory() {
  configureOnce();
  sqlite3* db = nullptr;
  // No SQLite mutex: the callers serialise every use (see the header).
  int rc = sqlite3_open_v2(":memory:", &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  std::shared_ptr<Database> handle(new Database(db));
  // Dashboard SQL runs as written, so the connection itself must keep it off the file system
  // and away from the known crash: no attached databases (ATTACH, VACUUM INTO), no
  // two-argument fts3_tokenizer() (it takes a raw pointer), no temp_store_directory.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // One value can no longer take the process's memory (randomblob(900000000)); CSV lines and
  // InfluxDB values are far below both bounds.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kStatementBytes);
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK ||
      sqlite3_set_authorizer(db, &Database::authorize, handle.get()) != SQLITE_OK) {
    return Error(sqlite3_errmsg(db));
  }
  return handle;
}

Database::~Database() {
  dropKept();
  sqlite3_close_v2(db_);
}

int Database::compile(std::string_view text, sqlite3_stmt** stmt, std::string_view* tail, bool* keepable) {
  const char* end = nullptr;
  sawPragma_ = false;
  compileExpired_ = false;
  const bool bounded = limit_ != nullptr && limit_->limit_.count() > 0;
  std::chrono::nanoseconds started{0};
  if (bounded) {
    started = ticks();
    compileDeadline = {true, false, started + (limit_->limit_ - limit_->spent_)};
  }
  int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), stmt, &end);
  if (bounded) {
    limit_->spent_ += ticks() - started;
    if (compileDeadline.passed) {
      limit_->expired_ = true;
      compileExpired_ = rc != SQLITE_OK;
    }
    compileDeadline = {};
  }
  // A compile that failed for memory may have left parts of the schema to be read again: nothing
  // kept may outlive it.
  if (rc == SQLITE_NOMEM) dropKept();
  *tail = rc == SQLITE_OK && end != nullptr
              ? text.substr(static_cast<size_t>(end - text.data()))
              : std::string_view();
  bool readOnly = *stmt != nullptr && sqlite3_stmt_readonly(*stmt) && !sawPragma_;
  if (*stmt != nullptr && !readOnly) dropKept();
  if (keepable != nullptr) *keepable = readOnly;
  return rc;
}

void Database::dropKept() {
  for (Kept& k : kept_) sqlite3_finalize(k.stmt);
  kept_.clear();
  ++generation_;
}

void Database::keep(std::string text, sqlite3_stmt* stmt, std::uint64_t generation) {
  bool twice = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.text == text; });
  if (generation != generation_ || twice) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);  // its error, if any, was the rows' own
  if (kept_.size() >= kKeptStatements) {
    sqlite3_finalize(kept_.front().stmt);
    kept_.erase(kept_.begin());
  }
  kept_.push_back({std::move(text), stmt});
}

// ---- what dashboard SQL may do ----

namespace {

enum class Allow : unsigned char {
  Never,
  Always,
  Read,        // arg1 (a table) is not reserved and not sqlite_stmt (other callers' statement texts)
  Own,         // arg1 (a table or view) is the dashboard's own: neither protected nor reserved
  OwnIndex,    // arg1 (an index) and arg2 (its table) are the dashboard's own
  OwnRows,     // arg1 is the dashboard's own table, or the schema table that its own DDL writes
  ReadPragma,  // arg1 is on kReadingPragmas; a setting only in its reading form (no value)
};

struct Rule {
  int action;
  Allow allow;
};

// The one table of what dashboard SQL may do; an action not listed is refused.
constexpr Rule kDashboardRules[] = {
    {SQLITE_SELECT, Allow::Always},
    {SQLITE_FUNCTION, Allow::Always},  // the two-argument fts3_tokenizer() is off for everyone
    {SQLITE_RECURSIVE, Allow::Always},
    {SQLITE_READ, Allow::Read},
    {SQLITE_CREATE_TABLE, Allow::Own},
    {SQLITE_CREATE_TEMP_TABLE, Allow::Own},
    {SQLITE_CREATE_VIEW, Allow::Own},
    {SQLITE_CREATE_TEMP_VIEW, Allow::Own},
    {SQLITE_DROP_TABLE, Allow::Own},
    {SQLITE_DROP_TEMP_TABLE, Allow::Own},
    {SQLITE_DROP_VIEW, Allow::Own},
    {SQLITE_DROP_TEMP_VIEW, Allow::Own},
    {SQLITE_CREATE_INDEX, Allow::OwnIndex},
    {SQLITE_CREATE_TEMP_INDEX, Allow::OwnIndex},
    {SQLITE_DROP_INDEX, Allow::OwnIndex},
    {SQLITE_DROP_TEMP_INDEX, Allow::OwnIndex},
    {SQLITE_REINDEX, Allow::Own},  // asked by every CREATE INDEX, for the index it makes
    {SQLITE_INSERT, Allow::OwnRows},
    {SQLITE_UPDATE, Allow::OwnRows},
    {SQLITE_DELETE, Allow::OwnRows},
    {SQLITE_PRAGMA, Allow::ReadPragma},
};

struct ReadingPragma {
  const char* name;
  bool takesName;  // reads about the table or index it names (refused for a reserved one)
};

// PRAGMAs that only read: the schema-reading ones, and the reading form (without a value) of a
// few settings. A PRAGMA not listed is refused even without a value: some act without one
// (optimize, shrink_memory, incremental_vacuum).
constexpr ReadingPragma kReadingPragmas[] = {
    {"table_info", true},     {"table_xinfo", true},     {"table_list", true},     {"index_list", true},
    {"index_info", true},     {"index_xinfo", true},     {"foreign_key_list", true}, {"collation_list", false},
    {"function_list", false}, {"module_list", false},    {"pragma_list", false},   {"database_list", false},
    {"compile_options", false}, {"encoding", false},     {"foreign_keys", false},  {"page_size", false},
    {"page_count", false},    {"freelist_count", false}, {"schema_version", false}, {"user_version", false},
    {"data_version", false},  {"query_only", false},     {"max_page_count", false},
};

bool isSchemaTable(const char* name) {
  for (const char* s : {"sqlite_master", "sqlite_temp_master", "sqlite_schema", "sqlite_temp_schema"}) {
    if (sqlite3_stricmp(name, s) == 0) return true;
  }
  return false;
}

}  // namespace

// SQLite keeps one authorizer per connection: this one. Always: no PRAGMA temp_store_directory,
// which would let a query point the process's temporary files at any writable place. Inside a
// Restricted scope: kDashboardRules.
int Database::authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
  if (action == SQLITE_PRAGMA && arg1 != nullptr && sqlite3_stricmp(arg1, "temp_store_directory") == 0) {
    return SQLITE_DENY;
  }
  auto* d = static_cast<Database*>(self);
  if (action == SQLITE_PRAGMA) d->sawPragma_ = true;
  if (!d->restricted_) return SQLITE_OK;

  Allow allow = Allow::Never;
  for (const Rule& r : kDashboardRules) {
    if (r.action == action) allow = r.allow;
  }
  auto own = [&](const char* name) { return name != nullptr && !d->IsProtected(name) && !IsReserved(name); };
  bool ok = false;
  switch (allow) {
    case Allow::Never: break;
    case Allow::Always: ok = true; break;
    case Allow::Read: ok = arg1 != nullptr && !IsReserved(arg1) && sqlite3_stricmp(arg1, "sqlite_stmt") != 0; break;
    case Allow::Own: ok = own(arg1); break;
    case Allow::OwnIndex: ok = own(arg1) && own(arg2); break;
    // A statement of its own that makes or drops something writes the schema table; writing it
    // directly is refused by the database itself (writable_schema stays off: no PRAGMA sets).
    case Allow::OwnRows: ok = arg1 != nullptr && (isSchemaTable(arg1) || own(arg1)); break;
    case Allow::ReadPragma:
      for (const ReadingPragma& p : kReadingPragmas) {
        if (arg1 == nullptr || sqlite3_stricmp(arg1, p.name) != 0) continue;
        ok = p.takesName ? arg2 == nullptr || !IsReserved(arg2) : arg2 == nullptr;
      }
      break;
  }
  return ok ? SQLITE_OK : SQLITE_DENY;
}

void Database::Protect(std::string_view table) {
  std::string name = lower(table);
  if (!IsProtected(name)) protected_.push_back(std::move(name));
}

bool Database::IsProtected(std::string_view table) const {
  std::string name = lower(table);
  return std::find(protected_.begin(), protected_.end(), name) != protected_.end();
}

Error Database::lastError() const {
  // A compile stopped by the time limit fails as a statement stopped by it does.
  if (compileExpired_) return Error(sqlite3_errstr(SQLITE_INTERRUPT));
  return Error(sqlite3_errmsg(db_));
}

Error Database::Exec(std::string_view text) {
  while (!isBlank(text)) {
    sqlite3_stmt* stmt = nullptr;
    std::string_view tail;
    if (compile(text, &stmt, &tail) != SQLITE_OK) return lastError();
    if (stmt == nullptr) break;  // only comments were left
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    Error err = rc == SQLITE_DONE ? Error() : lastError();
    sqlite3_finalize(stmt);
    if (err) return err;
    text = tail;
  }
  return {};
}

Result<Statement> Database::Prepare(std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  std::string_view tail;
  if (compile(text, &stmt, &tail) != SQLITE_OK) return lastError();
  if (stmt == nullptr) return Error("no statement in \"" + std::string(text) + "\"");
  return Statement(db_, stmt);
}

Result<Rows> Database::Query(std::string_view text) {
  if (restricted_) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->text != text) continue;
      sqlite3_stmt* stmt = it->stmt;
      kept_.erase(it);
      return Rows(*this, stmt, std::string(text));
    }
  }
  const std::string_view whole = text;
  sqlite3_stmt* last = nullptr;
  int compiled = 0;
  bool keepable = false;
  while (!isBlank(text)) {
    sqlite3_stmt* stmt = nullptr;
    std::string_view tail;
    if (compile(text, &stmt, &tail, &keepable) != SQLITE_OK) {
      Error err = lastError();
      sqlite3_finalize(last);
      return err;
    }
    if (stmt == nullptr) break;
    // Only the last statement is answered; the ones before are never stepped.
    sqlite3_finalize(last);
    last = stmt;
    ++compiled;
    text = tail;
  }
  if (restricted_ && compiled == 1 && keepable) return Rows(*this, last, std::string(whole));
  return Rows(db_, last);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

int Statement::NumInput() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

namespace {

// Binds argument i (0-based) with `bind`, for each of the `n` that the statement must have, runs
// the statement to its end and resets it for the next run.
template <class Bind>
Error ExecBound(sqlite3* db, sqlite3_stmt* stmt, size_t n, Bind bind) {
  if (stmt == nullptr) return Error("sql: statement is closed");
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != n) {
    return Error(text::Sprintf("sql: expected %v arguments, got %v", want, n));
  }
  for (size_t i = 0; i < n; ++i) {
    if (bind(static_cast<int>(i + 1), i) != SQLITE_OK) {
      Error err(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
      return err;
    }
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  Error err = rc == SQLITE_DONE ? Error() : Error(sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  return err;
}

// SQLITE_STATIC: the caller's texts outlive the step, so SQLite need not copy them. An empty
// view may have no storage at all; a null pointer would bind NULL, not "".
int BindText(sqlite3_stmt* stmt, int at, std::string_view s) {
  return sqlite3_bind_text(stmt, at, s.data() != nullptr ? s.data() : "",
                           static_cast<int>(s.size()), SQLITE_STATIC);
}

}  // namespace

Error Statement::Exec(std::span<const std::string_view> args) {
  return ExecBound(db_, stmt_, args.size(),
                   [&](int at, size_t i) { return BindText(stmt_, at, args[i]); });
}

Error Statement::Exec(std::span<const Arg> args) {
  return ExecBound(db_, stmt_, args.size(), [&](int at, size_t i) {
    const Arg& a = args[i];
    switch (a.kind) {
      case Arg::Kind::Int: return sqlite3_bind_int64(stmt_, at, a.integer);
      case Arg::Kind::Real: return sqlite3_bind_double(stmt_, at, a.real);
      case Arg::Kind::Text: return BindText(stmt_, at, a.text);
      case Arg::Kind::Null: break;
    }
    return sqlite3_bind_null(stmt_, at);
  });
}

void Statement::Close() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

// ---- Rows ----

Rows::Rows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
  int n = stmt ? sqlite3_column_count(stmt) : 0;
  names_.reserve(n);
  declTypes_.reserve(n);
  kinds_.reserve(n);
  for (int i = 0; i < n; ++i) {
    names_.emplace_back(sqlite3_column_name(stmt, i));
    declTypes_.push_back(lower(sqlite3_column_decltype(stmt, i)));
    const std::string& t = declTypes_.back();
    kinds_.push_back(t == "boolean"                                           ? Kind::Boolean
                     : (t == "date" || t == "datetime" || t == "timestamp") ? Kind::Time
                                                                              : Kind::Plain);
  }
}

Rows::Rows(Database& keeper, sqlite3_stmt* stmt, std::string text) : Rows(keeper.db_, stmt) {
  keeper_ = &keeper;
  keptText_ = std::move(text);
  generation_ = keeper.generation_;
}

Rows::Rows(Rows&& o) noexcept
    : db_(o.db_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      keeper_(o.keeper_),
      keptText_(std::move(o.keptText_)),
      generation_(o.generation_),
      names_(std::move(o.names_)),
      declTypes_(std::move(o.declTypes_)),
      kinds_(std::move(o.kinds_)),
      err_(std::move(o.err_)),
      limit_(o.limit_) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    keeper_ = o.keeper_;
    keptText_ = std::move(o.keptText_);
    generation_ = o.generation_;
    names_ = std::move(o.names_);
    declTypes_ = std::move(o.declTypes_);
    kinds_ = std::move(o.kinds_);
    err_ = std::move(o.err_);
    limit_ = o.limit_;
  }
  return *this;
}

bool Rows::Next() {
  if (stmt_ == nullptr) return false;
  if (limit_ != nullptr) limit_->start();
  int rc = sqlite3_step(stmt_);
  if (limit_ != nullptr) limit_->stop();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = Error(sqlite3_errmsg(db_));
  return false;
}

Error Rows::Scan(std::vector<std::string>& values) {
  if (stmt_ == nullptr) return Error("sql: Rows are closed");
  const size_t n = names_.size();
  values.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int col = static_cast<int>(i);
    std::string& out = values[i];
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_NULL:
        return Error(text::Sprintf(
            "sql: Scan error on column index %v, name \"%v\": converting NULL to string is "
            "unsupported",
            i, names_[i]));
      case SQLITE_INTEGER: {
        int64_t v = sqlite3_column_int64(stmt_, col);
        out.clear();
        if (kinds_[i] == Kind::Boolean) {
          out = v > 0 ? "true" : "false";
        } else if (kinds_[i] == Kind::Time) {
          // Thirteen digits and more cannot be a sensible number of seconds: milliseconds.
          text::Time t = v > 1000000000000 || v < -1000000000000 ? text::Time::FromUnixMillis(v)
                                                                 : text::Time{v, 0, 0, true};
          text::AppendRFC3339Nano(out, t);
        } else {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          out.assign(buf, r.ptr);
        }
        break;
      }
      case SQLITE_FLOAT:
        out.clear();
        text::AppendFloat(out, sqlite3_column_double(stmt_, col), 6);
        break;
      case SQLITE_TEXT: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        size_t len = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
        if (kinds_[i] == Kind::Time) {
          out.clear();
          AppendSQLTime(out, std::string_view(p, len));
        } else {
          out.assign(p, len);
        }
        break;
      }
      default: {  // SQLITE_BLOB
        const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        size_t len = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
        out.assign(p ? p : "", len);
        break;
      }
    }
  }
  return {};
}

void Rows::Close() {
  if (stmt_ == nullptr) return;
  if (keeper_ != nullptr) {
    keeper_->keep(std::move(keptText_), stmt_, generation_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// ---- time limit ----

// Counting in whole ticks loses nothing over the many steps of a statement: a step is counted a
// tick when a tick falls inside it, which happens in proportion to its length.
TimeLimit::TimeLimit(Database& db, std::chrono::nanoseconds limit) : owner_(db), db_(db.handle()), limit_(limit) {
  owner_.limit_ = this;
  // Looked at every thousand virtual-machine steps: a few microseconds apart, so the clock is
  // read rarely and the limit is kept to within a tick of the clock.
  if (limit_.count() > 0) sqlite3_progress_handler(db_, 1000, &TimeLimit::onProgress, this);
}

TimeLimit::~TimeLimit() {
  owner_.limit_ = nullptr;
  if (limit_.count() > 0) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

void TimeLimit::start() {
  since_ = ticks();
  running_ = true;
}

void TimeLimit::stop() {
  spent_ += ticks() - since_;
  running_ = false;
}

int TimeLimit::onProgress(void* self) {
  auto* t = static_cast<TimeLimit*>(self);
  if (!t->running_) return 0;  // a statement not attached to the limit
  if (t->spent_ + (ticks() - t->since_) < t->limit_) return 0;
  t->expired_ = true;
  return 1;  // interrupts the statement
}

// ---- dates held as text ----

void AppendSQLTime(std::string& out, std::string_view s) {
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  text::Time t = text::Time::Zero();
  int64_t days;
  std::string_view r = s;
  if (text::ParseDate(r, days)) {
    int64_t sod = 0;
    int32_t nanos = 0, offset = 0;
    bool ok = r.empty();
    if (!ok && (r[0] == ' ' || r[0] == 'T')) {
      r.remove_prefix(1);
      std::string_view withSeconds = r;
      if (text::ParseClock(withSeconds, true, sod, nanos)) {
        ok = withSeconds.empty() || (text::ParseOffset(withSeconds, offset) && withSeconds.empty());
      } else {
        ok = text::ParseClock(r, false, sod, nanos) && r.empty();
      }
    }
    if (ok) t = text::Time{days * 86400 + sod - offset, nanos, offset, offset == 0};
  }
  text::AppendRFC3339Nano(out, t);
}

}  // namespace platform::sql
