// WriteRows2 against plain code that steps the same rows and writes the same bytes, both into a
// writer that discards what it gets (one call per piece, like a response). The table is loaded
// once; both variants answer "select *" over it, alternating, and the bytes are compared first.
//
// usage: writerows_bench FILE.csv [REPETITIONS]   (make FILE.csv with bench/gen_csv.py)
#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "filter/dal/csvfile.h"
#include "filter/dal/response.h"
#include "filter/dal/store.h"
#include "platform/text/print.h"
#include "vkcore/log.h"

namespace {

// baseline treats a column as a number when its lowercased name contains any of these. The same
// list is given to the Store, whose NumberColumns() WriteRows2 receives, and the comparison in
// main confirms that both variants agree.
const std::vector<std::string> kNumberColumns{"serverid", "memberid", "count", "rate"};

using bench::kCreate;
using bench::kInsert;
using bench::Silent;

// Both variants run this same query, so columns arrive in table order for each.
const char* kSelect = "select * from B";

// Counts the bytes and, when asked, folds them into a hash to compare the two answers.
class Discard : public platform::http::ResponseWriter {
 public:
  // Hashing is off by default, so timed runs only count bytes.
  explicit Discard(bool hash = false) : hash_(hash) {}
  platform::http::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  platform::Error Write(std::string_view data) override {
    bytes += data.size();
    if (hash_) {
      // Each byte is xored into the digest, which is then multiplied modulo 2^64. The result
      // depends only on the byte sequence, not on how the bytes were split across Write calls.
      for (unsigned char c : data) digest = (digest ^ c) * 1099511628211ull;
    }
    return {};
  }
  // Started reports true once at least one byte has been written; an empty Write does not count.
  bool Started() const override { return bytes > 0; }
  uint64_t bytes = 0;
  uint64_t digest = 1469598103934665603ull;

 private:
  platform::http::Headers header_;
  bool hash_;
};

void escapeQuoted(std::string& out, const char* p, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The same answer as plain as it gets: column types decided once, values taken straight from
// the statement.
void baseline(sqlite3* db, platform::http::ResponseWriter& w) {
  sqlite3_stmt* st = nullptr;
  // A length of -1 makes SQLite read kSelect up to its terminating NUL.
  sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
  int n = sqlite3_column_count(st);
  (void)w.Write("[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n");
  std::vector<bool> quoted;
  for (int i = 0; i < n; ++i) {
    std::string name = sqlite3_column_name(st, i);
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool number = false;
    for (const auto& f : kNumberColumns) number = number || lower.find(f) != std::string::npos;
    // A column is a number when its lowercased name contains any entry of kNumberColumns; for
    // example, "ServerID" lowers to "serverid". "DateCreated" is matched exactly, case included,
    // and is typed "time". Only columns that are neither number nor time are quoted.
    quoted.push_back(!number && name != "DateCreated");
    if (i > 0) (void)w.Write(",");
    (void)w.Write("{ \"text\": \"" + name + "\",\"type\":\"" +
            (name == "DateCreated" ? "time" : number ? "number" : "text") + (i == 0 ? "\" }" : "\"  }"));
  }
  (void)w.Write("\n ],\n    \"rows\": [\n\t");
  // v and q are reused for every cell, so their capacity grows only a few times.
  std::string v, q;
  bool first = true;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!first) (void)w.Write(",");
    first = false;
    (void)w.Write("[");
    for (int i = 0; i < n; ++i) {
      if (i > 0) (void)w.Write(",");
      v.clear();
      // The storage class is read for each cell, because SQLite may store a different type in each
      // row of the same column.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: {
          char buf[24];
          // 24 bytes hold any int64 in decimal, which is at most 20 characters with its sign.
          auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, i));
          v.assign(buf, r.ptr);
          break;
        }
        case SQLITE_FLOAT:
          // A float is formatted into v through the platform's AppendFloat.
          platform::text::AppendFloat(v, sqlite3_column_double(st, i), 6);
          break;
        default:
          v.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                   static_cast<size_t>(sqlite3_column_bytes(st, i)));
      }
      // quoted was decided per column in the header loop. Quoted values are escaped into q, the
      // others are written as they are.
      if (quoted[i]) {
        q.clear();
        escapeQuoted(q, v.data(), v.size());
        (void)w.Write(q);
        continue;
      }
      (void)w.Write(v);
    }
    (void)w.Write("]");
  }
  (void)w.Write("\n\t ]\n  }\n]\n");
  sqlite3_finalize(st);
}

void withWriteRows2(filter::dal::Store& store, platform::http::ResponseWriter& w) {
  // The store's lock is held for the whole query and write, and is released when the Guard goes
  // out of scope.
  filter::dblock::Guard g = store.Lock();
  auto rows = g.db().Query(kSelect);
  // Any error aborts the program, because timing a failed answer would mean nothing.
  if (platform::Error err = filter::dal::WriteRows2(g, rows.value(), store.NumberColumns(), w)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

// A steady clock is used so that adjustments to the system clock cannot distort a run's time.
double timed(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.csv [REPETITIONS]\n", argv[0]);
    return 2;
  }
  // Defaults to 7 repetitions; each repetition times both variants once.
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  vkcore::SetLogger(vkcore::Level::Info, std::make_shared<Silent>());
  auto db = platform::sql::Database::OpenMemory().value();
  filter::dal::Store store(db, kNumberColumns);
  // Exec's error is false on success, so loaded starts true only when the table was created.
  bool loaded = !db->Exec(kCreate);
  if (loaded) {
    filter::dblock::Guard g = store.Lock();
    // Empty field names load every header column in file order, under the store's lock.
    loaded = !filter::dal::LoadTable(g, argv[1], {}, kInsert);
  }
  if (!loaded) {
    std::fprintf(stderr, "could not load %s\n", argv[1]);
    return 1;
  }

  // Only these two writers hash, so the comparison pays for hashing and the timed runs do not.
  Discard a(true), b(true);
  withWriteRows2(store, a);
  baseline(db->handle(), b);
  // Both the byte count and the digest must match before anything is timed; otherwise the two
  // variants would be producing different answers.
  if (a.bytes != b.bytes || a.digest != b.digest) {
    std::fprintf(stderr, "the answers differ: %llu and %llu bytes\n",
                 static_cast<unsigned long long>(a.bytes), static_cast<unsigned long long>(b.bytes));
    return 1;
  }

  std::vector<double> tw, tb;
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 2; ++k) {
      // The variant that runs first alternates each repetition: i=0 runs WriteRows2 then baseline,
      // i=1 runs baseline then WriteRows2. This way neither variant always pays for running first.
      bool ours = (i + k) % 2 == 0;
      // A fresh non-hashing writer is used for each timed run, so only byte counting adds to the
      // cost.
      Discard w;
      double s = timed([&] { ours ? withWriteRows2(store, w) : baseline(db->handle(), w); });
      (ours ? tw : tb).push_back(s);
      std::printf("run %d %-10s %.3f s  %llu bytes\n", i + 1, ours ? "WriteRows2" : "baseline", s,
                  static_cast<unsigned long long>(w.bytes));
    }
  }
  // Medians keep a single slow run from deciding the result.
  double mw = bench::Median(tw), mb = bench::Median(tb);
  std::printf("%llu bytes per answer, %d repetitions (medians)\n",
              static_cast<unsigned long long>(a.bytes), reps);
  // The ratio is median WriteRows2 time over median baseline time. The goal is only printed, and
  // the program returns 0 whatever the ratio.
  std::printf("WriteRows2 %.3f s\nbaseline   %.3f s\ntime ratio %.3f (goal <= 1.2)\n", mw, mb, mw / mb);
  return 0;
}
