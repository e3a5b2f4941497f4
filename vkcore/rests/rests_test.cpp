#include "vkcore/rests/rests.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

namespace model {
struct Probe {
  int N = 0;
  std::string S;
};
BOOST_DESCRIBE_STRUCT(Probe, (), (N, S))
}  // namespace model

namespace vkcore::rests {
namespace {

TEST(BodyToObject, DecodesOrAnswers400) {
  platform::http::Request r;
  r.body = R"({"n": 3, "S": "x"})";
  model::Probe p;
  EXPECT_FALSE(BodyToObject(r, p));
  EXPECT_EQ(p.N, 3);
  EXPECT_EQ(p.S, "x");

  struct Case {
    const char* body;
    const char* cause;
  } bad[] = {
      {"", "Error parsing json:"},
      {R"({"n": 3.5})", "N"},
      {R"({"n": 1} {"n": 2})", "Error parsing json:"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    r.body = c.body;
    auto e = BodyToObject(r, p);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, 400);
    EXPECT_EQ(e->Message, "Could not parse body to *model.Probe");
    EXPECT_NE(e->Err.message().find(c.cause), std::string::npos) << e->Err.message();
  }
  // An empty body: the decoding error, a colon, and nothing more.
  r.body = "";
  auto e = BodyToObject(r, p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Err.message().back(), ':');

  // A body that stopped early: its read error as it is, even when what arrived would decode.
  r.body = R"({"n": 4})";
  r.bodyError = platform::Error("unexpected EOF");
  p = {};
  auto cut = BodyToObject(r, p);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Code, 400);
  EXPECT_EQ(cut->Message, "Could not parse body to *model.Probe");
  EXPECT_EQ(cut->Err.message(), "unexpected EOF");
  EXPECT_EQ(p.N, 0);
}

}  // namespace
}  // namespace vkcore::rests
