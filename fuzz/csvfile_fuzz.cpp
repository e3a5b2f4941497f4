// Fuzzes the loading of a delimited file into a table. Input: a byte that picks the columns to
// load (how many, and whether by header name or every header column), a byte that says how many
// times the rest is repeated (from 0xf0 on, many times, up to 1 MiB of file: the reader's buffer
// refills and its line limit lie beyond what the fuzzer writes itself), then the file. The file is a memory file loaded through LoadTable by its /proc path, as a watcher would.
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
  const std::string_view body = fuzz::Text(data + 2, size - 2);
  // Most inputs are loaded as they are, so that each run is quick.
  const size_t repeat =
      data[1] < 0xf0 ? 1 : std::min<size_t>(64 * (data[1] - 0xef), (1 << 20) / (body.size() + 1) + 1);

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
  for (size_t i = 0; i < repeat; ++i) FUZZ_CHECK(!platform::io::WriteAll(file.get(), body));
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());

  filter::dblock::Guard g = TheStore().Lock();
  FUZZ_CHECK(!g.db().Exec("DELETE FROM t"));
  (void)filter::dal::LoadTable(g, path, names, statement);
  // At most one row for each line after the header.
  const auto lineEnds = static_cast<long long>(std::count(body.begin(), body.end(), '\n') * repeat);
  FUZZ_CHECK(RowCount(g) <= lineEnds);
  return 0;
}
