// Into against the same work done plainly: a 100,000-row, 3-column answer grouped by MemberID,
// fetched from a private influxd seeded here, copied into an in-memory table. The baseline uses
// the same client for the whole body, parses it with Boost.JSON into a document and inserts with
// one prepared statement, one autocommitted row at a time. Every measured run is a child process
// of its own; peak memory is the child's peak resident size above that of an idle child.
//
// usage: influx_bench [REPETITIONS]   (needs influxd: scripts/setup.sh installs it)
#include <sqlite3.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/benchutil.h"
#include "filter/dal/store.h"
#include "filter/influx/exchange.h"
#include "filter/influx/influx.h"
#include "platform/http/client.h"
#include "tests/support/influxd.h"

namespace {

constexpr int kMembers = 100;
constexpr int kPerMember = 1000;
const char* kQuery = "SELECT finished, total FROM benchRates GROUP BY MemberID";
const char* kDefinitions = "MemberID Integer, finished Real, total Real";

std::string Seed() {
  std::string lines;
  lines.reserve(kMembers * kPerMember * 64);
  const long long t0 = 1765800000000000000LL;
  for (int m = 0; m < kMembers; ++m) {
    for (int i = 0; i < kPerMember; ++i) {
      // Fractions as the task success rates hold them; whole totals.
      lines += "benchRates,MemberID=" + std::to_string(1000 + m) + " finished=" +
               std::to_string(i % 97) + "." + std::to_string(i % 10) + ",total=" +
               std::to_string(100 + i % 13) + "i " + std::to_string(t0 + i * 1000000000LL) + "\n";
    }
  }
  return lines;
}

filter::dal::Table BenchTable() {
  filter::dal::Table t;
  t.Name = "B";
  t.ColumnDefinitions = kDefinitions;
  t.Columns = std::vector<std::string>{"MemberID", "finished", "total"};
  return t;
}

platform::http::Client MakeClient() {
  return platform::http::Client::New(filter::influx::URL).value();
}

std::string Target() {
  return "/query?" + platform::http::EncodeQuery({{"db", "revuziduz"}, {"params", "{}"}, {"q", kQuery}});
}

int64_t WithInto() {
  auto db = platform::sql::Database::OpenMemory().value();
  filter::dal::Store store(db);
  auto answer = filter::influx::Exchange(kQuery);
  auto g = store.Lock();
  auto t = BenchTable();
  if (platform::Error err = filter::influx::Into(g, t, std::move(answer))) {
    std::fprintf(stderr, "Into: %s\n", err.message().c_str());
    std::exit(1);
  }
  return bench::CountRows(db->handle());
}

int64_t ExchangeOnly() {
  auto r = filter::influx::Exchange(kQuery);
  if (!r.ok()) std::exit(1);
  int64_t rows = 0;
  for (const auto& s : r.value().results.at(0).series) rows += static_cast<int64_t>(s.RowCount());
  return rows;
}

std::string Fetch() {
  auto r = MakeClient().Post(Target(), "", "");
  if (!r.ok() || r.value().status != 200) std::exit(1);
  return std::move(r.value().body);
}

// The plain way: whole body, a Boost.JSON document, one prepared insert.
int64_t Baseline(bool insert, int64_t* tableBytes = nullptr) {
  std::string body = Fetch();
  boost::json::value doc = boost::json::parse(body);
  if (!insert) return static_cast<int64_t>(doc.at("results").as_array().size());
  int64_t before = sqlite3_memory_used();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS B (MemberID Integer, finished Real, total Real);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO B (MemberID, finished, total) values (?, ?, ?);", -1, &st,
                     nullptr);
  for (const auto& s : doc.at("results").at(0).at("series").as_array()) {
    int64_t member = std::stoll(std::string(s.at("tags").at("MemberID").as_string()));
    for (const auto& row : s.at("values").as_array()) {
      const auto& v = row.as_array();
      sqlite3_bind_int64(st, 1, member);
      sqlite3_bind_double(st, 2, v.at(1).to_number<double>());
      sqlite3_bind_double(st, 3, v.at(2).to_number<double>());
      sqlite3_step(st);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  int64_t n = bench::CountRows(db);
  if (tableBytes) *tableBytes = sqlite3_memory_used() - before;
  sqlite3_close(db);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  vkcore::SetLogger(vkcore::Level::Info, std::make_shared<bench::Silent>());
  testsupport::Influxd server;
  server.Write(Seed());
  filter::influx::URL = server.URL();

  const int64_t bodyBytes = bench::RunInChild([] { return static_cast<int64_t>(Fetch().size()); }).result;
  const int64_t tableBytes = bench::RunInChild([] {
                               int64_t bytes = 0;
                               Baseline(true, &bytes);
                               return bytes;
                             }).result;
  int64_t rows = 0;
  auto runs = bench::Alternate(reps, {"Into", "baseline"},
                               {WithInto, [] { return Baseline(true); }}, rows);
  // Where the time goes, and the resident size of a child that does nothing.
  std::vector<double> tExchange, tFetch, tParse;
  std::vector<long> mIdle;
  for (int i = 0; i < reps; ++i) {
    mIdle.push_back(bench::RunInChild([] { return int64_t(0); }).peakKiB);
    tExchange.push_back(bench::RunInChild(ExchangeOnly).seconds);
    tFetch.push_back(bench::RunInChild([] { return static_cast<int64_t>(Fetch().size()); }).seconds);
    tParse.push_back(bench::RunInChild([] { return Baseline(false); }).seconds);
  }
  const auto& [tInto, mInto] = runs[0];
  const auto& [tBase, mBase] = runs[1];
  double ti = bench::Median(tInto), tb = bench::Median(tBase);
  double te = bench::Median(tExchange), tf = bench::Median(tFetch), tp = bench::Median(tParse);
  long idle = bench::Median(mIdle);
  long mi = bench::Median(mInto) - idle, mb = bench::Median(mBase) - idle;
  double budgetKiB = 1.5 * static_cast<double>(bodyBytes + tableBytes) / 1024;
  std::printf("rows %lld, answer %lld bytes, table %lld bytes, %d repetitions (medians)\n",
              static_cast<long long>(rows), static_cast<long long>(bodyBytes),
              static_cast<long long>(tableBytes), reps);
  std::printf("Into     %.3f s (exchange %.3f s, copy %.3f s), peak +%ld KiB\n", ti, te, ti - te, mi);
  std::printf("baseline %.3f s (fetch %.3f s, parse %.3f s, inserts %.3f s), peak +%ld KiB\n", tb, tf,
              tp - tf, tb - tp, mb);
  std::printf("time ratio %.3f (goal <= 1.15); Into's peak %.2f x (answer + table) (goal <= 1.5; "
              "%.0f KiB); baseline's %.2f x\n",
              ti / tb, static_cast<double>(mi) * 1024 / static_cast<double>(bodyBytes + tableBytes),
              budgetKiB, static_cast<double>(mb) * 1024 / static_cast<double>(bodyBytes + tableBytes));
  return 0;
}
