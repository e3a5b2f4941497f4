/*
 * One table checks JoinPath with absolute and relative prefixes, slashes on either side, ".."
 * climbing out of b, and "." as a prefix. Three direct CleanPath checks cover the empty path, ".."
 * at the root and a path that cancels to nothing.
 */
#include "platform/text/path.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"/home/x/", "config", "/home/x/config"},
      {"/home/x", "filter.json", "/home/x/filter.json"},
      {"/cfg", "/filter.json", "/cfg/filter.json"},  // a leading slash stays inside
      {"/cfg", "a//b/./c/../d", "/cfg/a/b/d"},
      {"data", "/x/a.csv", "data/x/a.csv"},
      {"", "./x//a.csv", "x/a.csv"},
      {"/cfg", "../../etc/passwd", "/etc/passwd"},
      {"rel", "../../up", "../up"},
      {".", "config", "config"},
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

}  // namespace
}  // namespace platform::text
