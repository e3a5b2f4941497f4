/*
 * Checks the request records against dashboard-shaped JSON, using the same decode and view calls
 * the routes use.
 */
#include "filter/model/model.h"

#include <gtest/gtest.h>

#include "vkcore/jsons/jsons.h"

namespace filter::model {
namespace {

TEST(QueryRequest, DecodesTheDashboardBody) {
  QueryRequest q;
  // The capitalised "Targets" key is still read into Targets, and the unknown extra key is skipped
  // without error.
  auto err = vkcore::jsons::ReaderToObject(R"({
    "panelId": 3, "range": {"from": "2020-05-01T00:00:00.000Z", "to": "2020-05-02T10:00:00.5+02:00",
    "raw": {"from": "now-1d", "to": "now"}}, "rangeRaw": {"from": "now-1d", "to": "now"},
    "interval": "1m", "intervalMs": 60000, "Targets": [{"target": "select 1", "refId": "A",
    "hide": false, "type": "table"}, {"target": "x"}], "format": "json", "maxDataPoints": 500,
    "extra": {"ignored": true}})", q);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(q.PanelID, 3);
  ASSERT_EQ(q.Targets.size(), 2u);
  EXPECT_EQ(q.Targets[0].Target, "select 1");
  EXPECT_EQ(q.Targets[0].RefID, "A");
  EXPECT_EQ(q.Range.Raw.From, "now-1d");
  EXPECT_EQ(q.MaxDataPoints, 500);
  std::string view = vkcore::jsons::View(q);
  // The from time prints again without its .000 fraction, while the to time keeps its .5 fraction
  // and its +02:00 offset.
  EXPECT_NE(view.find("\"from\": \"2020-05-01T00:00:00Z\""), std::string::npos) << view;
  EXPECT_NE(view.find("\"to\": \"2020-05-02T10:00:00.5+02:00\""), std::string::npos) << view;
  // Fields print in the declared order: panelId before range, and targets before format.
  EXPECT_LT(view.find("\"panelId\""), view.find("\"range\""));
  EXPECT_LT(view.find("\"targets\""), view.find("\"format\""));
}

TEST(QueryRequest, AbsentFieldsPrintAsTheirEmptyForms) {
  QueryRequest q;
  // An empty object is accepted, and every field keeps its default.
  ASSERT_FALSE(vkcore::jsons::ReaderToObject("{}", q));
  std::string view = vkcore::jsons::View(q);
  EXPECT_NE(view.find("\"from\": \"0001-01-01T00:00:00Z\""), std::string::npos) << view;
  EXPECT_NE(view.find("\"targets\": null"), std::string::npos) << view;
}

TEST(QueryRequest, RefusesWrongKinds) {
  for (const char* body : {R"({"panelId": 3.5})", R"({"range": {"from": "yesterday"}})",
                           R"({"range": {"from": 5}})", R"({"targets": {}})", R"({"targets": [{"target": 1}]})"}) {
    SCOPED_TRACE(body);
    QueryRequest q;
    // A returned error means refusal: a fraction for an integer, a time that is not RFC 3339 or
    // not a string, an object for the list, or a number for a text.
    EXPECT_TRUE(vkcore::jsons::ReaderToObject(body, q));
  }
}

}  // namespace
}  // namespace filter::model
