/*
 * Exercises Print's default forms for scalars, errors, durations, lists, maps and described
 * records. It also checks AppendFloat's layout under both exponent thresholds, pointer output, and
 * Sprintf and Sprintln, including missing and extra arguments.
 */
#include "platform/text/print.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace platform::text {
namespace {

struct Inner {
  int Index = 0;
  std::string Name;
};
// Describing Inner gives Print its fields and names; without it Inner would reach the opaque-class
// branch and print as an address.
BOOST_DESCRIBE_STRUCT(Inner, (), (Index, Name))

struct Base {
  std::string A;
};
BOOST_DESCRIBE_STRUCT(Base, (), (A))

struct Outer : Base {
  std::vector<std::string> List;
  Inner In;
  bool On = false;
};
// Base is described as a base, so its field A prints before List, In and On.
BOOST_DESCRIBE_STRUCT(Outer, (Base), (List, In, On))

TEST(Print, DefaultForms) {
  EXPECT_EQ(ToString("abc"), "abc");
  EXPECT_EQ(ToString(std::string("x y")), "x y");
  EXPECT_EQ(ToString(-42), "-42");
  EXPECT_EQ(ToString(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(ToString(true), "true");
  EXPECT_EQ(ToString(Error("boom")), "boom");
  EXPECT_EQ(ToString(Error()), "<nil>");
  // 1500 milliseconds is converted to nanoseconds and printed as "1.5s".
  EXPECT_EQ(ToString(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(ToString(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(ToString(std::vector<std::string>{}), "[]");
  // Keys print in the map's order, so "a" precedes "b" whatever the initializer order.
  EXPECT_EQ(ToString(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(ToString(std::vector<Inner>{{0, "SiteID"}, {2, "Name"}}), "[{0 SiteID} {2 Name}]");
}

TEST(Print, RecordsWithAndWithoutNames) {
  Outer o;
  o.A = "a";
  o.List = {"x", "y"};
  o.In = {3, "n"};
  EXPECT_EQ(ToString(o), "{a [x y] {3 n} false}");
  EXPECT_EQ(ToString(o, true), "{A:a List:[x y] In:{Index:3 Name:n} On:false}");
}

TEST(Print, Floats) {
  struct Case {
    double v;
    int expAt;
    const char* want;
  } cases[] = {
      {1500000.0, 6, "1.5e+06"}, {123456.0, 6, "123456"}, {0.00001, 6, "1e-05"},
      {0.0001, 6, "0.0001"},     {5.0, 6, "5"},           {2500000.0, 6, "2.5e+06"},
      {-0.5, 6, "-0.5"},         {1e21, 21, "1e+21"},     {1e20, 21, "100000000000000000000"},
      {0.1, 21, "0.1"},          {1e100, 6, "1e+100"},    {0.0, 6, "0"},
  };
  // The cases straddle both thresholds: 1e20 stays fixed under expAt 21 while 1e21 switches, and
  // 0.00001 (exponent -5) switches while 0.0001 does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string s;
    AppendFloat(s, c.v, c.expAt);
    EXPECT_EQ(s, c.want);
  }
}

TEST(Print, PointersAsAddresses) {
  int x = 0;
  std::string s = ToString(&x);
  // The address itself varies, so only the "0x" prefix and at least one following digit are
  // checked.
  EXPECT_EQ(s.rfind("0x", 0), 0u);
  EXPECT_GT(s.size(), 2u);
  EXPECT_EQ(ToString(static_cast<int*>(nullptr)), "<nil>");
}

TEST(Sprintf, FillsPlaceholders) {
  EXPECT_EQ(Sprintf("Could not reload table %v : %v", "T", Error("gone")),
            "Could not reload table T : gone");
  EXPECT_EQ(Sprintf("%v%%", 5), "5%");
  EXPECT_EQ(Sprintf("%+v", Inner{1, "a"}), "{Index:1 Name:a}");
  EXPECT_EQ(Sprintf("a %v b %v", 1), "a 1 b %!v(MISSING)");
  EXPECT_EQ(Sprintf("a", 1, "x"), "a%!(EXTRA 1, x)");
  // "%2" is neither %v, %+v nor %%, so the text is copied unchanged.
  EXPECT_EQ(Sprintf("/a%20b"), "/a%20b");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(Sprintln, BracketsAndBlanks) {
  // The first argument's trailing blank plus the separator gives two blanks.
  EXPECT_EQ(Sprintln("Request: ", "abc"), "[Request:  abc]");
  EXPECT_EQ(Sprintln("Exit"), "[Exit]");
  EXPECT_EQ(Sprintln(), "[]");
  EXPECT_EQ(Sprintln("Column filter:", std::vector<Inner>{}), "[Column filter: []]");
}

}  // namespace
}  // namespace platform::text
