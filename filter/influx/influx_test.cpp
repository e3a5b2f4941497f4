#include "filter/influx/influx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/http/test_support.h"
#include "platform/json/json.h"
#include "tests/support/influxd.h"

namespace filter::influx {
namespace {

using platform::http::testutil::StandIn;
using testsupport::InfluxdEnvironment;
using namespace std::chrono_literals;

// Points the source at `url` with `timeout` for one test.
class Source : public ::testing::Test {
 protected:
  void SetUp() override {
    savedURL_ = URL;
    savedTimeout_ = Timeout;
  }
  void TearDown() override {
    URL = savedURL_;
    Timeout = savedTimeout_;
  }
  static void Use(const std::string& url, platform::text::Duration timeout = 30s) {
    URL = url;
    Timeout = timeout;
  }

 private:
  std::string savedURL_;
  platform::text::Duration savedTimeout_{};
};

using ExchangeTest = Source;

TEST_F(ExchangeTest, ServerErrorsComeBackAsTheServerWroteThem) {
  auto& server = InfluxdEnvironment::Server();
  server.Write("exErr,MemberID=1 v=1 1765800000000000000\n");
  Use(server.URL());
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      // Rejected by the parser: 400 with the error at the top.
      {"select v from exErr where time > now() - 3.5d",
       "error parsing query: found d, expected ; at line 1, char 45"},
      // Failing when run: 200 with the error in the statement's result.
      {"SELECT v FROM nope.autogen.exErr", "database not found: nope"},
      // The first result that has an error speaks, even after a good one.
      {"SELECT v FROM exErr; SELECT v FROM exErr GROUP BY time(1h)",
       "GROUP BY requires at least one aggregate function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Exchange(c.query);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // Byte for byte what the server itself sent.
    EXPECT_NE(server.Query(c.query).find(platform::json::Encode(std::string(c.error)).value()),
              std::string::npos);
  }
  auto good = Exchange("SELECT v FROM exErr");
  ASSERT_TRUE(good.ok()) << good.error().message();
  ASSERT_EQ(good.value().results.size(), 1u);
  EXPECT_EQ(good.value().results[0].series.at(0).RowCount(), 1u);
}

TEST_F(ExchangeTest, SendsTheQueryAsParametersOfAPost) {
  std::mutex mu;
  std::string head;
  StandIn srv([&](StandIn&, int fd) {
    std::string got = StandIn::ReadHead(fd);
    {
      std::lock_guard lock(mu);
      head = got;
    }
    StandIn::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"results\":[{\"statement_id\":0}]}\n");
  });
  Use(srv.url());
  auto r = Exchange("SELECT \"v\" FROM m WHERE a = 'x y'");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().results.size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(head.starts_with(
      "POST /query?db=revuziduz&params=%7B%7D&q=SELECT+%22v%22+FROM+m+WHERE+a+%3D+%27x+y%27 HTTP/1.1\r\n"))
      << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos);
}

// Faults of the transport and of answers that are not InfluxDB's, against a stand-in.
TEST_F(ExchangeTest, TransportFaults) {
  auto answer = [](std::string text) {
    return [text](StandIn&, int fd) {
      StandIn::ReadHead(fd);
      StandIn::SendAll(fd, text);
    };
  };
  struct Case {
    const char* name;
    StandIn::Script script;
    std::string want;  // P stands for the port
  } cases[] = {
      {"not JSON", answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>"),
       "influx answer is not JSON: syntax error at byte 0"},
      {"error status without JSON",
       answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 31\r\n\r\n<html>upstream is down</html>\r\n"),
       "influx server answered 502 Bad Gateway: <html>upstream is down</html>"},
      {"error status with JSON but no error text",
       answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}"),
       "influx server answered 500 Internal Server Error"},
      {"cut short",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"results\":[{\"statement_id\":0"),
       "http client: answer from 127.0.0.1:P cut short"},
      {"never answers",
       [](StandIn& s, int fd) {
         StandIn::ReadHead(fd);
         s.WaitForStop();
       },
       "http client: no complete answer from 127.0.0.1:P within 300ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn srv(c.script);
    Use(srv.url(), 300ms);
    auto r = Exchange("SELECT v FROM m");
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (auto p = want.find('P'); p != std::string::npos) want.replace(p, 1, std::to_string(srv.port()));
    EXPECT_EQ(r.error().message(), want);
  }

  int closed = [] {
    StandIn gone([](StandIn&, int) {});
    return gone.port();
  }();
  Use("http://127.0.0.1:" + std::to_string(closed));
  auto refused = Exchange("SELECT v FROM m");
  ASSERT_FALSE(refused.ok());
  std::string addr = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(refused.error().message(),
            "http client: cannot connect to " + addr + ": " + addr + " connection refused");
}

}  // namespace
}  // namespace filter::influx
