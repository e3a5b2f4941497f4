/*
 * Runs Trim with a byte set that leaves tabs in place and with the ASCII set that leaves a
 * no-break space. It also runs the Unicode set on mixed spaces, on a text that is a single space
 * character, and on a cut sequence that must stay.
 */
#include "platform/text/trim.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Trim, RemovesOnlyTheNamedCharactersFromBothEnds) {
  struct Case {
    std::string_view in;
    TrimSet set;
    std::string_view want;
  };
  const Case cases[] = {
      {"  a b  ", kBlanks, "a b"},
      {"\t a \t", kBlanks, "\t a \t"},  // blanks only
      {"\t\n a b\r\v\f ", kASCIISpace, "a b"},
      {"//x/y//", "/", "x/y"},
      {"\"\"v\"", "\"", "v"},
      {"    ", kBlanks, ""},
      {"", kASCIISpace, ""},
      {"\xC2\xA0\xE3\x80\x80 x\xE2\x80\xA8\t", TrimSet::UnicodeSpace(), "x"},
      {"\xC2\xA0x", kASCIISpace, "\xC2\xA0x"},  // a no-break space is no ASCII space
      {"\xE2\x80\xA8", TrimSet::UnicodeSpace(), ""},
      {"x\xE2\x80", TrimSet::UnicodeSpace(), "x\xE2\x80"},  // a cut sequence stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Trim(c.in, c.set), c.want);
  }
}

}  // namespace
}  // namespace platform::text
