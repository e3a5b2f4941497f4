// Fuzzes the rewriting of dashboard pattern lists: a statement through the brace-list and
// regex-list rewrites in the order Query applies them, and the same text as a list argument of
// a report through Inlist.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/dal/query.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string statement = filter::dal::UnQuoteRegEx(filter::dal::rewriteBraceList(text));
  // Every bar of a rewritten statement has become a separator of an SQL list.
  if (text.starts_with("!")) FUZZ_CHECK(statement.find('|') == std::string::npos);
  (void)filter::dal::Inlist(text);
  return 0;
}
