// LoadTable against the plainest loader that does the same work: read lines, split at commas,
// bind and step one prepared insert per row with autocommit. Each run is a fresh process with a
// fresh in-memory database; the variants alternate so that drift hits both alike.
//
// usage: loadtable_bench FILE.csv [REPETITIONS]   (make FILE.csv with bench/gen_csv.py)
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "filter/dal/csvfile.h"
#include "filter/dal/store.h"
#include "vkcore/log.h"

namespace {

using bench::kCreate;
using bench::kInsert;
using bench::Silent;

// Runs inside the forked child, so the silent logger is set per run; the table is created first
// because LoadTable is handed only the insert statement, and the returned row count is what main
// compares against the baseline.
int64_t withLoadTable(const std::string& file) {
  vkcore::SetLogger(vkcore::Level::Info, std::make_shared<Silent>());
  auto db = platform::sql::Database::OpenMemory().value();
  if (db->Exec(kCreate)) std::abort();
  filter::dal::Store store(db);
  // The guard is held for the whole load, so its locking cost is part of the measured time.
  filter::dblock::Guard g = store.Lock();
  if (platform::Error err = filter::dal::LoadTable(g, file, {}, kInsert)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  return bench::CountRows(db->handle());
}

int64_t baseline(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  std::ifstream in(file);
  std::string line;
  // The first line is the header and is discarded unread.
  std::getline(in, line);  // header
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    // Blank lines, such as one after a trailing newline, add no row.
    if (line.empty()) continue;
    fields.clear();
    size_t from = 0;
    for (;;) {
      // On the last field `comma` is npos, so substr takes the rest of the line: "1,ab,2" gives
      // "1", "ab", "2".
      size_t comma = line.find(',', from);
      fields.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      // Every field is bound as text, leaving conversion to the column affinity; SQLITE_TRANSIENT
      // makes SQLite copy it, since `fields` is refilled for the next line.
      sqlite3_bind_text(insert, static_cast<int>(i + 1), fields[i].c_str(),
                        static_cast<int>(fields[i].size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  int64_t n = bench::CountRows(db);
  sqlite3_close(db);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.csv [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> tLoad, tBase;
  std::vector<long> mLoad, mBase;
  // -1 marks that no run has reported yet, so the first result is taken as the reference.
  int64_t rows = -1;
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 2; ++k) {
      // Alternates the order: repetition 1 runs LoadTable then baseline, repetition 2 baseline
      // then LoadTable, and so on.
      bool load = (i + k) % 2 == 0;
      bench::Run r = bench::RunInChild([&] { return load ? withLoadTable(file) : baseline(file); });
      // Both loaders must count the same rows, or the timings compare different work.
      if (rows >= 0 && r.result != rows) {
        std::fprintf(stderr, "row counts differ: %lld and %lld\n", static_cast<long long>(rows),
                     static_cast<long long>(r.result));
        return 1;
      }
      rows = r.result;
      (load ? tLoad : tBase).push_back(r.seconds);
      (load ? mLoad : mBase).push_back(r.peakKiB);
      std::printf("run %d %-9s %.3f s  peak %ld KiB\n", i + 1, load ? "LoadTable" : "baseline", r.seconds,
                  r.peakKiB);
    }
  }
  double lt = bench::Median(tLoad), bt = bench::Median(tBase);
  long lm = bench::Median(mLoad), bm = bench::Median(mBase);
  std::printf("rows %lld, %d repetitions (medians)\n", static_cast<long long>(rows), reps);
  std::printf("LoadTable %.3f s, peak %ld KiB\n", lt, lm);
  std::printf("baseline  %.3f s, peak %ld KiB\n", bt, bm);
  // A ratio above 1 means LoadTable was slower or used more memory than the baseline.
  std::printf("time ratio %.3f (goal <= 1.15), memory ratio %.3f (goal <= 1.2)\n", lt / bt,
              static_cast<double>(lm) / static_cast<double>(bm));
  return 0;
}
