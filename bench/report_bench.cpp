// The partner reports' latency through Call against the sum of their parts, measured in the same
// run on one generated data set: the report's InfluxQL texts sent again with the same client
// (Exchange), their answers copied again into the same tables under the guard (Copy), and the
// report's SQL statements run again directly on the same connection. Which texts those are is
// recorded from one call of each report: a forwarder in front of influxd notes every InfluxQL
// text, a statement trace on the connection every SQL statement, in one ordered list. The SQL
// part holds the final select (each value read in its own type) and the drops of the report's
// tables; what the report spends beyond the parts is its own: parsing the call, making the
// statement texts, turning the rows into the answer.
//
// usage: report_bench [REPETITIONS]   (default 5; needs influxd: scripts/setup.sh installs it)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "filter/dal/schema.h"
#include "filter/dal/store.h"
#include "filter/function/function.h"
#include "filter/influx/exchange.h"
#include "filter/influx/influx.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/text/print.h"
#include "tests/support/influxd.h"
#include "tests/support/tempdir.h"

namespace {

using filter::dal::Store;
using platform::text::Sprintf;

// The data set. Site s belongs to member s % kMembers + 1; server id to site (id - 1) % kSites.
constexpr int kMembers = 2000;
constexpr int kSites = 20000;
constexpr int kServers = 100000;
constexpr int kRatesPerDay = 4;  // siteRates points a site has per task type in the day read
constexpr int kCountDays = 30;   // partnerOverviewCounts: one point a day and member
constexpr int kLost = 1000;      // servers recorded on the first of the month and gone since
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;
constexpr const char* kTypes[] = {"Server", "VM", "ServerPlus"};
constexpr const char* kLocations[] = {"US", "EU", "APAC"};
constexpr const char* kLoaded[] = {"customers", "SiteServerAttributes", "ServerAttributes2", "AllHXDInfo"};

int MemberOfSite(int s) { return s % kMembers + 1; }
int SiteOfServer(int id) { return (id - 1) % kSites; }
std::string SiteID(int s) { return "S" + std::to_string(100000 + s); }
// Names do not sort like the ids, so the reports' "order by MemberName" has work to do. No text
// of the data set holds a bracket (see AnswerRows).
std::string MemberName(int m) { return "Partner " + std::to_string(m * 7919 % kMembers); }

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// The four tables of the store as CSV files, and their schema; answers the schema's path.
std::string WriteTables(const testsupport::TempDir& dir) {
  std::string customers = "MemberID,MemberName,SiteName,LicenseKey,LicenseType,IsBilled,Activated\n";
  std::string hxd =
      "SiteID,ActiveAgentCount,hxdVersion,processorCount,totalphysicalMemory,usedDiskspace,totalDiskspace\n";
  for (int s = 0; s < kSites; ++s) {
    int m = MemberOfSite(s);
    // Some members are not billed, some not activated: the overview and the churn leave them out.
    customers += Sprintf("%v,%v,Site %v,%v,%v,%v,%v\n", m, MemberName(m), s, SiteID(s), kTypes[s % 3],
                         m % 40 ? "TRUE" : "FALSE", m % 97 ? "TRUE" : "FALSE");
    // Every tenth site has no agent information. Agents against a site's 5 servers: 3 to 7.
    if (s % 10 != 9) {
      hxd += Sprintf("%v,%v,7.%v,%v,%v,%v,1000\n", SiteID(s), 3 + s % 5, s % 4, 2 << (s % 3), 4096 << (s % 4),
                     100 + s % 400);
    }
  }
  std::string siteServers = "SiteID,ServerID\n";
  std::string servers = "ServerID,MemberID,SiteID,LicenseType,Location\n";
  for (int id = 1; id <= kServers; ++id) {
    int s = SiteOfServer(id);
    siteServers += Sprintf("%v,%v\n", SiteID(s), id);
    servers += Sprintf("%v,%v,%v,%v,%v\n", id, MemberOfSite(s), SiteID(s), kTypes[s % 3], kLocations[id % 3]);
  }
  dir.Write("data/customers.csv", customers);
  dir.Write("data/SiteServerAttributes.csv", siteServers);
  dir.Write("data/ServerAttributes2.csv", servers);
  dir.Write("data/AllHXDInfo.csv", hxd);
  return dir.Write("schema.json", R"({"Tables": [
  {"Name": "customers", "Filename": "customers.csv", "ColumnDefinitions":
   "MemberID Integer, MemberName Text, SiteName Text, LicenseKey Text, LicenseType Text, IsBilled Text, Activated Text"},
  {"Name": "SiteServerAttributes", "Filename": "SiteServerAttributes.csv",
   "ColumnDefinitions": "SiteID Text, ServerID Integer"},
  {"Name": "ServerAttributes2", "Filename": "ServerAttributes2.csv", "ColumnDefinitions":
   "ServerID Integer PRIMARY KEY, MemberID Integer, SiteID Text, LicenseType Text, Location Text"},
  {"Name": "AllHXDInfo", "Filename": "AllHXDInfo.csv", "ColumnDefinitions":
   "SiteID Text, ActiveAgentCount Integer, hxdVersion Text, processorCount Integer, totalphysicalMemory Integer, usedDiskspace Integer, totalDiskspace Integer"}],
 "NumberColumns": ["count", "memberid", "serverid", "success", "cpus", "ram", "diskspace", "processor", "memory"]})");
}

// Line protocol written to the server in batches of a size its write endpoint takes at once.
class Points {
 public:
  Points(const testsupport::Influxd& server, std::string rp) : server_(server), rp_(std::move(rp)) {}
  ~Points() noexcept(false) { Flush(); }
  void Add(const std::string& line) {
    lines_ += line;
    if (++count_ == 20000) Flush();
  }

 private:
  void Flush() {
    if (count_ > 0) server_.Write(lines_, rp_);
    lines_.clear();
    count_ = 0;
  }
  const testsupport::Influxd& server_;
  std::string rp_;
  std::string lines_;
  int count_ = 0;
};

// The points of the data set, in the windows the reports read today.
void Seed(const testsupport::Influxd& server) {
  {
    Points rates(server, "yearly");
    auto [day, dayEnd] = filter::influx::DayRange(1);
    for (int s = 0; s < kSites; ++s) {
      for (const char* task : {"VmVerificationTask", "DataProtectionPolicyTask"}) {
        for (int k = 0; k < kRatesPerDay; ++k) {
          std::int64_t t = day + k * (kDay / kRatesPerDay) + (s % 3600) * kSecond;
          rates.Add(Sprintf("siteRates,taskType=%v,id=%v finished=%v,total=10 %v\n", task, SiteID(s), (s + k) % 11, t));
        }
      }
    }
  }
  {
    Points counts(server, "forever");
    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (int m = 1; m <= kMembers; ++m) {
      for (int d = 0; d < kCountDays; ++d) {
        counts.Add(Sprintf("partnerOverviewCounts,MemberID=%v ServerCount=%vi %v\n", m,
                           kServers / kMembers + (m + d) % 7 - 3, now - d * kDay - 3600 * kSecond));
      }
    }
  }
  // The first of the month: every 50th server is new since (gained), every 50th but 25 was then
  // the next member's (moved: neither lost nor gained), and kLost servers are gone since.
  Points first(server, "");
  auto [start, end] = filter::influx::FirstDayOfMonthRange();
  std::int64_t t = start;
  auto add = [&](const char* type, const char* location, int member, int id) {
    first.Add(Sprintf("serverAttributes,LicenseType=%v,Location=%v MemberID=%vi,ServerID=%vi,iLicenseType=1i %v\n",
                      type, location, member, id, t));
    t += kSecond / 10;
  };
  for (int id = 1; id <= kServers; ++id) {
    if (id % 50 == 0) continue;
    int s = SiteOfServer(id);
    int m = MemberOfSite(s);
    add(kTypes[s % 3], kLocations[id % 3], id % 50 == 25 ? m % kMembers + 1 : m, id);
  }
  for (int j = 0; j < kLost; ++j) add(kTypes[j % 3], kLocations[j % 3], j % kMembers + 1, kServers + 1 + j);
  if (t >= end) Fail("the first of the month's points do not fit in its day");
}

// Rows of `table`, or -1 when there is no such table.
std::int64_t CountRows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, ("select count(*) from " + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

// Waits until the watchers have loaded every row of the four files.
void WaitLoaded(Store& store) {
  const std::int64_t want[] = {kSites, kServers, kServers, kSites - kSites / 10};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    bool done = true;
    {
      auto g = store.Lock();
      for (int i = 0; i < 4; ++i) done = done && CountRows(g.db().handle(), kLoaded[i]) == want[i];
    }
    if (done) return;
    if (std::chrono::steady_clock::now() > deadline) Fail("the tables did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- recording what a report does ----

// One thing a report did: an SQL statement, an InfluxQL text sent, or a run of executions of one
// statement with bound values (the copy's insert).
struct Event {
  enum Kind { Statement, Exchange, Insert } kind;
  std::string text;
  std::int64_t times = 1;
};

class Trace {
 public:
  void Add(Event::Kind kind, std::string_view text) {
    std::lock_guard lock(mu_);
    if (kind == Event::Insert && !events_.empty() && events_.back().kind == kind && events_.back().text == text) {
      ++events_.back().times;
      return;
    }
    events_.push_back({kind, std::string(text)});
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // sqlite3_trace_v2's callback: statements that take values are the copy's inserts.
  static int OnStatement(unsigned type, void* self, void* p, void* x) {
    const char* sql = static_cast<const char*>(x);
    if (type != SQLITE_TRACE_STMT || sql == nullptr || std::string_view(sql).starts_with("--")) return 0;
    bool insert = sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(p)) > 0;
    static_cast<Trace*>(self)->Add(insert ? Event::Insert : Event::Statement, sql);
    return 0;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// The value of `name` in a query string.
std::string QueryValue(std::string_view query, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (size_t from = 0; from <= query.size();) {
    size_t amp = std::min(query.find('&', from), query.size());
    std::string_view pair = query.substr(from, amp - from);
    from = amp + 1;
    if (!pair.starts_with(prefix)) continue;
    std::string out;
    for (size_t i = prefix.size(); i < pair.size(); ++i) {
      if (pair[i] == '+') {
        out += ' ';
      } else if (pair[i] == '%' && i + 2 < pair.size()) {
        out += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += pair[i];
      }
    }
    return out;
  }
  return {};
}

// Passes every request on to influxd, noting the InfluxQL text in the trace first.
class Forwarder {
 public:
  Forwarder(std::string upstream, Trace& trace)
      : server_([upstream, &trace](platform::http::ResponseWriter& w, platform::http::Request& r) {
          trace.Add(Event::Exchange, QueryValue(r.query, "q"));
          auto answer = platform::http::Client::New(upstream).value().Post(r.target, "", r.body);
          if (!answer.ok()) {
            w.WriteHeader(502);
            return;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(answer.value().status);
          (void)w.Write(answer.value().body);
        }) {
    if (platform::Error err = server_.Listen("127.0.0.1:0")) Fail("forwarder: " + err.message());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Forwarder() {
    server_.Stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  platform::http::Server server_;
  std::thread thread_;
};

// What one call of a report did, in order.
struct Step {
  std::string text;                // an SQL statement; for a copy, the InfluxQL
  bool copy = false;               // Exchange, then Copy into `table`
  filter::dal::Table table;        // a copy's Name, Create, Insert and Columns
  std::int64_t rows = 0;           // rows the copy inserted
};

struct Recording {
  std::vector<Step> steps;
  std::int64_t answerRows = 0;
};

// Rows of a table answer: each row opens with a bracket, and nothing else in the rows does.
std::int64_t AnswerRows(const std::string& body) {
  size_t at = body.find("\"rows\": [");
  if (at == std::string::npos) Fail("not a table answer: " + body.substr(0, 200));
  std::int64_t n = 0;
  for (size_t i = at + 9; i < body.size(); ++i) n += body[i] == '[';
  return n;
}

// "(a, b)" after the table's name in "INSERT ... INTO T (a, b) values (?, ?);": the answer's
// columns the copy takes (the staging tables name their columns after them).
std::vector<std::string> InsertColumns(const std::string& insert) {
  size_t open = insert.find('('), close = insert.find(')');
  std::vector<std::string> columns;
  std::string_view list = std::string_view(insert).substr(open + 1, close - open - 1);
  for (size_t from = 0; from <= list.size();) {
    size_t comma = std::min(list.find(',', from), list.size());
    std::string_view c = list.substr(from, comma - from);
    while (c.starts_with(' ')) c.remove_prefix(1);
    columns.emplace_back(c);
    from = comma + 1;
  }
  return columns;
}

// Runs `call` once with the trace on and the forwarder in front of influxd.
Recording Record(Store& store, const std::string& call, const std::string& influxURL) {
  Trace trace;
  platform::http::Recorder w;
  platform::Error err;
  {
    Forwarder forwarder(influxURL, trace);
    filter::influx::URL = forwarder.URL();
    {
      auto g = store.Lock();
      sqlite3_trace_v2(g.db().handle(), SQLITE_TRACE_STMT, &Trace::OnStatement, &trace);
    }
    err = filter::function::Call(store, call, w);
    auto g = store.Lock();
    sqlite3_trace_v2(g.db().handle(), 0, nullptr, nullptr);
    filter::influx::URL = influxURL;
  }
  if (err) Fail(call.substr(0, 40) + "...: " + err.message());

  Recording rec;
  rec.answerRows = AnswerRows(w.body());
  std::vector<Event> events = trace.Events();
  // The report asks InfluxDB first, all its queries at once (so they are noted in any order); a
  // copy then runs its table's create, and its insert once per row, and is matched to the query
  // that names every column it inserts.
  std::deque<std::string> asked;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.kind == Event::Exchange) {
      asked.push_back(e.text);
      continue;
    }
    bool copy = e.kind == Event::Statement && !asked.empty() && e.text.starts_with("CREATE TABLE IF NOT EXISTS ") &&
                i + 1 < events.size() && events[i + 1].kind == Event::Insert;
    if (e.kind == Event::Insert) Fail("inserts without their create: " + e.text);
    if (!copy) {
      Step statement;
      statement.text = e.text;
      rec.steps.push_back(std::move(statement));
      continue;
    }
    Step s;
    s.copy = true;
    s.table.Create = e.text;
    s.table.Insert = events[i + 1].text;
    s.table.Columns = InsertColumns(s.table.Insert);
    auto asking = std::find_if(asked.begin(), asked.end(), [&](const std::string& q) {
      return std::all_of(s.table.Columns.begin(), s.table.Columns.end(),
                         [&](const std::string& c) { return q.find(c) != std::string::npos; });
    });
    if (asking == asked.end()) Fail("no InfluxQL text names the columns of " + s.table.Insert);
    s.text = *asking;
    asked.erase(asking);
    size_t into = s.table.Insert.find(" INTO ") + 6;
    s.table.Name = s.table.Insert.substr(into, s.table.Insert.find(' ', into) - into);
    s.rows = events[i + 1].times;
    rec.steps.push_back(std::move(s));
    i += 1;
  }
  if (!asked.empty()) Fail("an InfluxDB answer that was never copied: " + asked.front());
  return rec;
}

// ---- measuring ----

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts what it is given and keeps nothing.
class Discard : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header_; }
  void WriteHeader(int) override { started_ = true; }
  platform::Error Write(std::string_view data) override {
    started_ = true;
    bytes_ += data.size();
    return {};
  }
  bool Started() const override { return started_; }
  size_t bytes() const { return bytes_; }

 private:
  platform::http::Headers header_;
  bool started_ = false;
  size_t bytes_ = 0;
};

double TimeCall(Store& store, const std::string& call) {
  Discard w;
  auto start = std::chrono::steady_clock::now();
  platform::Error err = filter::function::Call(store, call, w);
  double seconds = Since(start);
  if (err || w.bytes() == 0) Fail("report failed: " + err.message());
  return seconds;
}

// Runs one statement to its end, reading every value of every row in its own type; answers the
// rows.
std::int64_t RunStatement(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db) + (": " + sql));
  std::int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: (void)sqlite3_column_int64(st, c); break;
        case SQLITE_FLOAT: (void)sqlite3_column_double(st, c); break;
        case SQLITE_TEXT: (void)sqlite3_column_text(st, c); break;
        default: break;
      }
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) Fail(sqlite3_errmsg(db) + (": " + sql));
  return rows;
}

// The tables besides the loaded ones, main and temporary.
std::int64_t Leftovers(sqlite3* db) {
  std::string loaded;
  for (const char* t : kLoaded) loaded += std::string(loaded.empty() ? "'" : ",'") + t + "'";
  return RunStatement(db, "select name from sqlite_master where type = 'table' and name not in (" + loaded +
                              ") union all select name from sqlite_temp_master");
}

struct Parts {
  double influx = 0, copy = 0, sql = 0;
  std::vector<double> steps;  // each step's time, exchange and copy together
  double Sum() const { return influx + copy + sql; }
};

// The recorded steps done by hand, in their order, under one hold of the lock. `check` also
// compares each copy's rows with the report's.
Parts Replay(Store& store, const Recording& rec, bool check) {
  Parts p;
  std::int64_t rows = 0;
  auto g = store.Lock();
  sqlite3* db = g.db().handle();
  for (const Step& s : rec.steps) {
    auto start = std::chrono::steady_clock::now();
    if (!s.copy) {
      rows += RunStatement(db, s.text);
      p.steps.push_back(Since(start));
      p.sql += p.steps.back();
      continue;
    }
    auto answer = filter::influx::Exchange(s.text);
    double exchange = Since(start);
    if (!answer.ok()) Fail(answer.error().message());
    start = std::chrono::steady_clock::now();
    platform::Error err = filter::influx::Copy(g, s.table, std::move(answer).value());
    double copy = Since(start);
    if (err) Fail(err.message());
    p.influx += exchange;
    p.copy += copy;
    p.steps.push_back(exchange + copy);
    if (check && CountRows(db, s.table.Name) != s.rows) {
      Fail(Sprintf("the copy into %v made %v rows, the report's %v", s.table.Name, CountRows(db, s.table.Name),
                   s.rows));
    }
  }
  if (rows != rec.answerRows) Fail(Sprintf("the statements gave %v rows, the report %v", rows, rec.answerRows));
  if (std::int64_t n = Leftovers(db)) Fail(Sprintf("%v tables left after the statements", n));
  return p;
}

struct Report {
  const char* name;
  std::string call;
};

int Run(int reps) {
  testsupport::TempDir dir;
  std::string schema = WriteTables(dir);
  testsupport::Influxd server;
  Seed(server);
  filter::influx::URL = server.URL();

  Store store(platform::sql::Database::OpenMemory().value());
  std::vector<std::jthread> watchers;
  auto loaded = filter::dal::Load(store, dir / "data", schema, &watchers);
  if (!loaded.ok()) Fail(loaded.error().message());
  WaitLoaded(store);

  std::string members = "i:(";
  for (int m = 1; m <= kMembers; ++m) members += (m > 1 ? "|" : "") + std::to_string(m);
  members += ")";
  const Report reports[] = {
      {"PartnerOverview", "!<<PartnerOverview(" + members + ", 30)>>"},
      {"PartnerLicenseChurn", "!<<PartnerLicenseChurn(" + members + ", (Server|VM|ServerPlus), (US|EU|APAC))>>"},
      {"PartnerSites", "!<<PartnerSites(1, " + members + ")>>"},
  };

  std::printf("%d members, %d sites, %d servers; siteRates %d a day per site and task type, "
              "partnerOverviewCounts %d days; every call names all members as an i: list\n",
              kMembers, kSites, kServers, kRatesPerDay, kCountDays);
  struct Row {
    std::vector<double> call, influx, copy, sql, sum;
  };
  std::vector<Recording> recordings;
  std::vector<Row> rows(std::size(reports));
  for (const Report& r : reports) {
    // The recording call and a first replay also warm up both sides.
    recordings.push_back(Record(store, r.call, server.URL()));
    const Recording& rec = recordings.back();
    Parts first = Replay(store, rec, true);
    int exchanges = 0, statements = 0;
    std::int64_t copied = 0;
    for (const Step& s : rec.steps) {
      exchanges += s.copy;
      statements += !s.copy;
      copied += s.rows;
    }
    std::printf("%-20s %d InfluxQL texts (%lld rows copied), %d SQL statements, answer %lld rows\n", r.name,
                exchanges, static_cast<long long>(copied), statements, static_cast<long long>(rec.answerRows));
    // Where the parts' time goes, in the first replay: the three slowest steps.
    std::vector<size_t> order(rec.steps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first.steps[a] > first.steps[b]; });
    for (size_t i = 0; i < std::min<size_t>(3, order.size()); ++i) {
      const Step& s = rec.steps[order[i]];
      std::printf("  %8.1f ms  %s%.110s\n", first.steps[order[i]] * 1e3, s.copy ? "InfluxQL and copy: " : "",
                  s.text.c_str());
    }
  }
  for (int i = 0; i < reps; ++i) {
    for (size_t k = 0; k < std::size(reports); ++k) {
      // Which side goes first alternates between repetitions.
      for (int side = 0; side < 2; ++side) {
        if ((side + i) % 2 == 0) {
          rows[k].call.push_back(TimeCall(store, reports[k].call));
          std::printf("run %d %-20s report %9.1f ms\n", i + 1, reports[k].name, rows[k].call.back() * 1e3);
        } else {
          Parts p = Replay(store, recordings[k], false);
          std::printf("run %d %-20s parts  %9.1f ms\n", i + 1, reports[k].name, p.Sum() * 1e3);
          rows[k].influx.push_back(p.influx);
          rows[k].copy.push_back(p.copy);
          rows[k].sql.push_back(p.sql);
          rows[k].sum.push_back(p.Sum());
        }
      }
    }
  }

  std::printf("\n%d repetitions, medians in ms; parts = InfluxDB (Exchange) + copy (Copy) + SQL; outside = "
              "(report - parts) / report\n",
              reps);
  std::printf("%-20s %9s %9s %9s %9s %9s %6s %8s\n", "report", "report", "parts", "InfluxDB", "copy", "SQL", "ratio",
              "outside");
  for (size_t k = 0; k < std::size(reports); ++k) {
    double call = bench::Median(rows[k].call), sum = bench::Median(rows[k].sum);
    std::printf("%-20s %9.1f %9.1f %9.1f %9.1f %9.1f %6.3f %7.1f%%\n", reports[k].name, call * 1e3, sum * 1e3,
                bench::Median(rows[k].influx) * 1e3, bench::Median(rows[k].copy) * 1e3,
                bench::Median(rows[k].sql) * 1e3, call / sum, 100 * (call - sum) / call);
  }
  std::printf("goal: ratio <= 1.2 for each report\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  if (reps < 1) {
    std::fprintf(stderr, "usage: report_bench [REPETITIONS]\n");
    return 2;
  }
  for (auto level : {vkcore::Level::Debug, vkcore::Level::Info, vkcore::Level::Warn}) {
    vkcore::SetLogger(level, std::make_shared<bench::Silent>());
  }
  // The reports' timing lines and the churn's InfluxQL line.
  vkcore::SetStdout(std::make_shared<bench::Silent>());
  try {
    return Run(reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "report_bench: %s\n", e.what());
    return 1;
  }
}
