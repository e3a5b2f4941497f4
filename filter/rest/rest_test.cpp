// The datasource handlers over a real in-memory database, answers recorded without sockets.
#include "filter/rest/rest.h"

#include <gtest/gtest.h>

#include "vkcore/log_testing.h"

namespace filter::rest {
namespace {

using platform::http::Recorder;
using platform::http::Request;
using vkcore::testing::LevelCapture;

// Each test gets a new in-memory database with a three-row Sites table, a store over it, and a
// recorder `w` that collects what the handlers write.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db->Exec("CREATE TABLE Sites (Partner TEXT, Name TEXT); "
                          "INSERT INTO Sites VALUES ('Acme','a1'),('Beta','b1'),('','none');"));
  }
  std::optional<vkcore::rstatus::Error> query(const std::string& body) {
    Request r;
    r.body = body;
    return Query(store, w, r, {});
  }
  // The test sets tables up through db directly: nothing else runs while it does.
  std::shared_ptr<platform::sql::Database> db = platform::sql::Database::OpenMemory().value();
  // Declared after `db` so that the store is built on the database already opened; swapping the
  // two members would hand it a null pointer.
  dal::Store store{db};
  Recorder w;
};

// Expected text of one table answer with a single text column, matched byte for byte, blanks and
// tab included.
std::string table(const std::string& column, const std::string& rows) {
  return "[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n{ \"text\": \"" + column +
         "\",\"type\":\"text\" }\n ],\n    \"rows\": [\n\t" + rows + "\n\t ]\n  }\n]\n";
}

// The second target would fail if it ran, so success shows it is ignored, though the first log
// line still holds the whole request.
TEST_F(RestTest, QueryAnswersTheFirstTargetOnly) {
  LevelCapture info(vkcore::Level::Info);
  ASSERT_FALSE(query(R"({"targets": [{"target": "select 1 as one"}, {"target": "select nonsense"}]})"));
  EXPECT_EQ(w.body(), table("one", "[\"1\"]"));
  auto m = info.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0].front(), '[');  // the whole request, indented, in brackets
  EXPECT_NE(m[0].find("\"target\": \"select nonsense\""), std::string::npos);
  EXPECT_EQ(m[1], "Request:select 1 as one\n");
}

TEST_F(RestTest, SemicolonsWithoutCallsGoToTheStoreAsOneText) {
  LevelCapture info(vkcore::Level::Info);
  ASSERT_FALSE(query(R"({"targets": [{"target": "select 1 as a; select 2 as b"}]})"));
  EXPECT_EQ(w.body(), table("b", "[\"2\"]"));
}

// With a call present the target is split at semicolons, empty pieces are skipped, and each piece
// appends its own table; the undefined call stops the run with 500, so `select 3` never runs and
// the two earlier tables stay in the body.
TEST_F(RestTest, TargetsWithCallsRunPieceByPiece) {
  LevelCapture info(vkcore::Level::Info);
  vkcore::testing::StdoutCapture out;
  auto err = query(R"({"targets": [{"target": "select 1 as a;  ; ;select 2 as b; !<<Nope(1)>>; select 3 as c"}]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, 500);
  EXPECT_EQ(err->Message, "error execution query");
  EXPECT_EQ(err->Err.message(), "Nope is undefine");
  EXPECT_EQ(w.body(), table("a", "[\"1\"]") + table("b", "[\"2\"]"));
}

// An empty body, a fractional panel id and a time that is not RFC 3339 fail decoding with 400; an
// empty target list decodes but answers 500 and writes nothing.
TEST_F(RestTest, BadBodiesAndMissingTargets) {
  LevelCapture info(vkcore::Level::Info);
  for (const char* body : {"", R"({"panelId": 3.5})", R"({"range": {"from": "yesterday"}})"}) {
    SCOPED_TRACE(body);
    auto err = query(body);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, 400);
    EXPECT_EQ(err->Message, "Could not parse body to *model.QueryRequest");
  }
  auto none = query(R"({"Targets": []})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Code, 500);
  EXPECT_EQ(none->Message, "error execution query");
  EXPECT_EQ(w.body(), "");
}

TEST_F(RestTest, LongTargetsAreSquashedInTheLog) {
  LevelCapture info(vkcore::Level::Info);
  std::string target = "select '" + std::string(290, 'x') + "' as v";
  ASSERT_EQ(target.size(), 304u);
  ASSERT_FALSE(query(R"({"targets": [{"target": ")" + target + R"("}]})"));
  // 304 characters log as the first 150, "..." and the last 147.
  EXPECT_EQ(info.messages()[1], "Request:" + target.substr(0, 150) + "..." + target.substr(304 - 147) + "\n");
}

// The regex list `(Acme|Beta|)` counts three items, the empty one included; the answer leaves out
// the row whose Partner is empty, although the where clause matches it.
TEST_F(RestTest, SearchCountsItemsAndAnswers) {
  LevelCapture info(vkcore::Level::Info);
  Request r;
  r.body = R"({"target": "!select Partner, Name from Sites where Partner in /(Acme|Beta|)/ or Partner = ''"})";
  ASSERT_FALSE(Search(store, w, r, {}));
  EXPECT_EQ(w.body(), R"([{ "text" :"Acme", "value": "a1"},{ "text" :"Beta", "value": "b1"}])");
  auto m = info.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "[Request:  " + std::string("!select Partner, Name from Sites where Partner in /(Acme|Beta|)/ or Partner = ''") + "]\n");
  EXPECT_EQ(m[1], "3 items in clause \n");
  Recorder w2;
  r.body = R"({"target": "select nope from Sites"})";
  auto err = Search(store, w2, r, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "Search failed");
  r.body = "[1]";
  err = Search(store, w2, r, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "Could not parse body to *model.SearchRequest");
}

}  // namespace
}  // namespace filter::rest
