// Fuzzes the loading of a delimited file into a table. Input: a byte that picks the columns to
// load (how many, and whether by header name or every header column), a byte that can ask for
// padding after the first line, then the file. The padding reaches what the fuzzer would not
// write itself: line feeds past the reader's 256 KiB buffer (so that lines cross its refills), or
// blanks that make the next line about as long as the 64 KiB line limit. The file is a memory
// file loaded through LoadTable by its /proc path, as a watcher would.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/dal/csvfile.h"
#include "filter/dal/store.h"
#include "fuzz/fuzz.h"
#include "platform/io/io.h"

namespace {

constexpr const char* kColumns[] = {"a", "b", "c", "d"};

filter::dal::Store& TheStore() {
  static filter::dal::Store* store = [] {
    auto db = platform::sql::Database::OpenMemory();
    FUZZ_CHECK(db.ok());
    FUZZ_CHECK(!db.value()->Exec("CREATE TABLE t (a, b, c, d)"));
    return new filter::dal::Store(db.value());
  }();
  return *store;
}

long long RowCount(filter::dblock::Guard& g) {
  auto rows = g.db().Query("SELECT count(*) FROM t");
  FUZZ_CHECK(rows.ok() && rows.value().Next());
  std::vector<std::string> values;
  FUZZ_CHECK(!rows.value().Scan(values) && values.size() == 1);
  return std::stoll(values[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned pick = data[0];
  std::string text(fuzz::Text(data + 2, size - 2));
  if (data[1] >= 0xf0) {
    const size_t kib = data[1] < 0xf8 ? 192 + 16 * (data[1] - 0xf0) : 60 + (data[1] - 0xf8);
    const size_t lf = text.find('\n');
    text.insert(lf == std::string::npos ? text.size() : lf + 1, kib * 1024, data[1] < 0xf8 ? '\n' : ' ');
  }

  const size_t width = (pick & 3) + 1;
  std::vector<std::string> names;
  std::string statement = "INSERT INTO t (";
  for (size_t i = 0; i < width; ++i) {
    // By name: `width` distinct header names in an order taken from the input; else every
    // header column, which fails the load when the header is not `width` wide.
    if (pick & 4) names.emplace_back(kColumns[((pick >> 3) + i) % 4]);
    statement += i ? ", " : "";
    statement += kColumns[i];
  }
  statement += ") VALUES (?";
  for (size_t i = 1; i < width; ++i) statement += ", ?";
  statement += ")";

  platform::io::Fd file(::memfd_create("table.csv", MFD_CLOEXEC));
  FUZZ_CHECK(file.get() >= 0);
  FUZZ_CHECK(!platform::io::WriteAll(file.get(), text));
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());

  filter::dblock::Guard g = TheStore().Lock();
  FUZZ_CHECK(!g.db().Exec("DELETE FROM t"));
  (void)filter::dal::LoadTable(g, path, names, statement);
  // At most one row for each line after the header.
  const auto lineEnds = std::count(text.begin(), text.end(), '\n');
  FUZZ_CHECK(RowCount(g) <= lineEnds);
  return 0;
}
