// A thin RAII layer over the SQLite C API for the one in-memory database of the service: run
// statement texts, prepare statements with "?" placeholders, and step query results whose values
// are read as text by one fixed set of rules. Used by the table store, the InfluxDB source and the
// reports.
//
// Nothing here locks: a Database and everything made from it is used by one thread at a time
// (the service holds its database lock around every use). Statements and Rows must not outlive
// the Database they came from.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::sql {

class Statement;
class Rows;
class TimeLimit;
class Restricted;

class Database {
 public:
  // One connection to a new, private ":memory:" database. The connection cannot attach other
  // databases (so neither ATTACH nor VACUUM INTO reaches the file system), the two-argument
  // fts3_tokenizer() is off, and PRAGMA temp_store_directory is refused. A value or row is at most
  // kValueBytes long and a statement's text at most kStatementBytes ("string or blob too big").
  //
  // The connection is opened without SQLite's own per-connection mutex (SQLITE_OPEN_NOMUTEX,
  // multi-thread mode): the service reaches it only through the database lock
  // (filter/dblock), which already keeps it to one thread at a time, so SQLite's mutex, taken
  // and released on every API call (each column of each row read), bought nothing but time.
  // Whoever uses a Database from more than one thread must serialise every use, as the lock
  // does.
  static Result<std::shared_ptr<Database>> OpenMemory();
  static constexpr int kValueBytes = 16 << 20;
  static constexpr int kStatementBytes = 1 << 20;

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs every statement of `text`, in order, without arguments; stops at the first failure.
  Error Exec(std::string_view text);

  // Compiles the first statement of `text`; the rest is ignored.
  Result<Statement> Prepare(std::string_view text);

  // Compiles `text` statement by statement and answers with the rows of the last one; the
  // statements before it are compiled but not run. A text without any statement gives a result
  // without columns or rows.
  //
  // Inside a Restricted scope (the dashboard's SQL) a text of one read-only statement is kept
  // compiled when its rows are closed, and the next Query of the same text inside a scope reuses
  // it: dashboards send the same texts again and again, and compiling took longer than running
  // a small query. The kept statements (at most kKeptStatements) are dropped whenever a
  // statement that may write, or any PRAGMA, is compiled on the connection, so a kept statement
  // never meets a schema or a setting it was not compiled for: it answers, and fails, exactly as
  // a freshly compiled one would. (Every statement of the connection is compiled here.)
  Result<Rows> Query(std::string_view text);
  static constexpr size_t kKeptStatements = 16;

  sqlite3* handle() const { return db_; }

  // Names a table (letter case aside) that statements compiled inside a Restricted scope may
  // read but not change; the name stays protected for the life of the connection.
  void Protect(std::string_view table);
  bool IsProtected(std::string_view table) const;

 private:
  friend class Restricted;
  friend class Rows;
  friend class TimeLimit;
  explicit Database(sqlite3* db) : db_(db) {}
  Error lastError() const;
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char* db, const char*);
  // Compiles the first statement of `text` (`stmt` is null when there is only blank or comment);
  // `tail` is what follows it. Drops the kept statements when the one compiled may write or is
  // a PRAGMA; `keepable` says whether it could be kept.
  int compile(std::string_view text, sqlite3_stmt** stmt, std::string_view* tail, bool* keepable = nullptr);
  void dropKept();
  // Takes back a kept statement's rows: kept (reset) when nothing was dropped since it was
  // compiled or taken out, else finalized.
  void keep(std::string text, sqlite3_stmt* stmt, std::uint64_t generation);

  struct Kept {
    std::string text;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_;
  std::vector<std::string> protected_;  // lower case
  bool restricted_ = false;
  bool sawPragma_ = false;        // set by the authorizer while compiling
  TimeLimit* limit_ = nullptr;    // the one alive on the connection; it bounds compiling too
  bool compileExpired_ = false;   // the last compile was stopped by limit_
  std::vector<Kept> kept_;        // the most recently used last
  std::uint64_t generation_ = 0;  // counts the drops of kept_
};

// Names the service keeps for tables of its own: the reports' targets, aggregates, their indexes
// and staged points, the reloads' staging tables. Dashboard SQL (a Restricted scope) may not read,
// make, change or drop a table, view or index of such a name, in any schema; the service's own
// statements are not affected. The registry is process-wide and never shrinks; each name is
// registered once, where it is defined:
//
//   const std::string kTarget = platform::sql::Reserve("TempPartnerOverview2");
//
// Letter case does not matter, as in SQLite's own names. Thread-safe.
std::string Reserve(std::string_view name);
// Reserves every name that begins with `prefix`; returns the prefix.
std::string ReservePrefix(std::string_view prefix);
bool IsReserved(std::string_view name);

// While alive, statements compiled on the connection are held to what dashboard SQL may do, one
// table of rules in sql.cpp (kDashboardRules): read every table and view but sqlite_stmt and the
// reserved names; call functions; WITH and RECURSIVE; make, fill, change and drop tables, views
// and indexes of its own, temporary or not, under names neither protected nor reserved; a few
// PRAGMAs that only read. Everything else (ALTER TABLE, virtual tables, triggers, transactions and
// savepoints, ATTACH and DETACH, PRAGMAs that set something, indexes on protected tables, ANALYZE,
// REINDEX) fails to compile with the database's "not authorized". The check is made when a
// statement is compiled, so compile inside the scope. Not nested.
class Restricted {
 public:
  explicit Restricted(Database& db) : db_(db) { db_.restricted_ = true; }
  ~Restricted() { db_.restricted_ = false; }
  Restricted(const Restricted&) = delete;
  Restricted& operator=(const Restricted&) = delete;

 private:
  Database& db_;
};

// One typed argument of Statement::Exec: NULL, a 64-bit integer, a double or a text. A text is
// only viewed, and read only during Exec.
struct Arg {
  enum class Kind : unsigned char { Null, Int, Real, Text };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;

  static Arg Null() { return {}; }
  static Arg Int(std::int64_t v) { return {Kind::Int, v, 0, {}}; }
  static Arg Real(double v) { return {Kind::Real, 0, v, {}}; }
  static Arg Text(std::string_view v) { return {Kind::Text, 0, 0, v}; }
};

// A compiled statement, run once per row of arguments. Finalized on Close or destruction.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement() { Close(); }

  // Binds `args` as texts to the placeholders (their count must match), runs the statement to
  // its end and makes it ready to run again. The texts are read only during the call.
  Error Exec(std::span<const std::string_view> args);
  Error Exec(std::initializer_list<std::string_view> args) {
    return Exec(std::span<const std::string_view>(args.begin(), args.size()));
  }
  // The same with typed arguments: integers and doubles are stored as such, not as texts.
  Error Exec(std::span<const Arg> args);
  int NumInput() const;
  void Close();

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// An open query result. Step with Next(); read the current row with Scan(). Closed on Close or
// destruction; after Close, Next() is false.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows() { Close(); }

  // Result column names and declared types (lower case, "" for expressions), in order.
  const std::vector<std::string>& Columns() const { return names_; }
  const std::vector<std::string>& DeclTypes() const { return declTypes_; }

  // Steps to the next row: false at the end or on an error (then Err() holds it).
  bool Next();

  // Counts the time spent stepping these rows against `limit` (which must outlive the stepping);
  // time between steps, spent on the rows by the caller, is not counted.
  void Limit(TimeLimit* limit) { limit_ = limit; }
  Error Err() const { return err_; }

  // Reads every value of the current row as text into `values` (resized to the column count;
  // reusing one vector across rows avoids allocations):
  //   NULL: an error; INTEGER in a "boolean" column: true when > 0, else false;
  //   INTEGER in a "date"/"datetime"/"timestamp" column: seconds since the epoch (milliseconds
  //   beyond +-1e12) as an RFC 3339 time in UTC; other INTEGER: decimal;
  //   REAL: shortest round-trip text, exponent form below 1e-4 and from 1e6 on (1.5e+06);
  //   TEXT in a date column: read as a date/time (see ParseSQLTime), written as RFC 3339;
  //   other TEXT and BLOB: the bytes themselves.
  Error Scan(std::vector<std::string>& values);

  void Close();

 private:
  friend class Database;
  enum class Kind : unsigned char { Plain, Boolean, Time };
  Rows(sqlite3* db, sqlite3_stmt* stmt);
  // Rows of a statement that goes back to `keeper` (see Database::Query) when closed.
  Rows(Database& keeper, sqlite3_stmt* stmt, std::string text);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Database* keeper_ = nullptr;
  std::string keptText_;
  std::uint64_t generation_ = 0;
  std::vector<std::string> names_;
  std::vector<std::string> declTypes_;
  std::vector<Kind> kinds_;
  Error err_;
  TimeLimit* limit_ = nullptr;
};

// A bound on the time the database spends on a statement: counted while statements are compiled
// on the connection (for the life of this object) and while rows attached with Rows::Limit step.
// Once it is spent, the statement fails with the database's "interrupted": a running statement is
// interrupted by the connection's progress handler, set for the life of this object; a compile,
// which the progress handler does not reach, is stopped at its next allocation (compiling is
// mostly allocating: a statement over deeply nested views spends seconds copying them). One
// TimeLimit at a time per connection. A zero limit bounds nothing. The time is read from the
// kernel's tick clock (CLOCK_MONOTONIC_COARSE), so a limit holds to within one tick (1 to 10 ms).
class TimeLimit {
 public:
  TimeLimit(Database& db, std::chrono::nanoseconds limit);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  // Whether the statement was interrupted because the time was spent.
  bool Expired() const { return expired_; }
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  friend class Rows;
  friend class Database;
  void start();
  void stop();
  static int onProgress(void* self);

  Database& owner_;
  sqlite3* db_;
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds spent_{0};
  std::chrono::nanoseconds since_{0};  // tick clock at the start of the running step
  bool running_ = false;
  bool expired_ = false;
};

// The memory of every database of the process (SQLite's own allocations, counted as they are
// made). Past the ceiling an allocation fails, and with it the statement that asked, with the
// database's "out of memory"; the connection stays usable. Zero (the start) is no ceiling. Takes
// effect when SQLite is first used through OpenMemory; before that, or when something else started
// SQLite first, nothing is counted.
void SetMemoryLimit(std::uint64_t bytes);
std::uint64_t MemoryLimit();
std::uint64_t MemoryUsed();

// Appends the RFC 3339 text of a date held as TEXT: after one trailing "Z" is removed, the forms
// "YYYY-MM-DD hh:mm:ss[.f][+hh:mm]", "YYYY-MM-DD hh:mm", "YYYY-MM-DD" (a "T" may stand for the
// blank); without an offset the time is UTC; any other text is 0001-01-01T00:00:00Z.
void AppendSQLTime(std::string& out, std::string_view text);

}  // namespace platform::sql
