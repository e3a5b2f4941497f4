// Fuzzes the call grammar of targets: !<<Name(arg, (a|b), i:(1|2))>>.
#include <cstddef>
#include <cstdint>

#include "filter/function/function.h"
#include "fuzz/fuzz.h"
#include "platform/text/trim.h"

namespace {

bool Trimmed(std::string_view s) {
  return platform::text::Trim(s, platform::text::TrimSet::UnicodeSpace()) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = filter::function::Parse(fuzz::Text(data, size));
  if (!parsed.ok()) return 0;
  const filter::function::FuncStruct& f = parsed.value();
  FUZZ_CHECK(Trimmed(f.Name));
  FUZZ_CHECK(f.TempTables.empty());
  // Arguments are split at every comma; each is a trimmed word, or a list kept from its "("
  // to its ")" (after "i:" for a number list), or empty.
  for (const std::string& arg : f.Args) {
    FUZZ_CHECK(arg.find(',') == std::string::npos);
    std::string_view list = arg;
    if (list.starts_with("i:(")) list.remove_prefix(2);
    if (list.starts_with("(")) {
      FUZZ_CHECK(list.ends_with(")"));
    } else {
      FUZZ_CHECK(arg.find('(') == std::string::npos);
      FUZZ_CHECK(Trimmed(arg));
    }
  }
  return 0;
}
