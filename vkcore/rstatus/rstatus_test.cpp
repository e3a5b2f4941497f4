/*
 * Table test of the error record's text rules: each case builds a record with status 500 and
 * checks that GetErrorString, error() and ToError() all give the same expected text, for every mix
 * of present, absent and empty message and cause.
 */
#include "vkcore/rstatus/rstatus.h"

#include <gtest/gtest.h>

namespace vkcore::rstatus {
namespace {

TEST(RstatusError, TextRules) {
  struct Case {
    const char* name;
    platform::Error err;
    std::string msg;
    std::string want;
  } cases[] = {
      {"cause only", platform::Error("no such table: x"), "", "no such table: x"},
      {"message only", platform::Error(), "Search failed", "Search failed"},
      {"neither", platform::Error(), "", ""},
      {"message holds cause", platform::Error("boom"), "it went boom here", "it went boom here"},
      {"both", platform::Error("no such table: x"), "error execution query",
       "error execution query (no such table: x)"},
      {"empty cause text", platform::Error(""), "m", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status code is passed through unchanged; only the text differs from case to case.
    Error e = New(500, c.err, c.msg);
    EXPECT_EQ(e.Code, 500);
    EXPECT_EQ(e.GetErrorString(), c.want);
    EXPECT_EQ(e.error(), c.want);
    EXPECT_EQ(e.ToError().message(), c.want);
  }
}

}  // namespace
}  // namespace vkcore::rstatus
