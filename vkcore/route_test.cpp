// Dispatch without sockets: requests in, recorded answers and log lines out.
#include "vkcore/route.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "vkcore/listener.h"
#include "vkcore/log_testing.h"

namespace vkcore {
namespace {

using platform::http::Recorder;
using platform::http::Request;
using platform::http::ResponseWriter;
using testing::LevelCapture;

// The decoded path defaults to the raw one. The fixed peer address appears in every expected log
// line.
Request makeRequest(std::string method, std::string rawPath, std::string path = "") {
  Request r;
  r.method = std::move(method);
  r.rawPath = rawPath;
  r.path = path.empty() ? rawPath : path;
  r.target = rawPath;
  r.remoteAddr = "127.0.0.1:4000";
  return r;
}

// A router with the context path "/" and the three datasource-like routes.
class RouterTest : public ::testing::Test {
 protected:
  // Registration order is match order: routes[0] is "filter", routes[1] "filter/query", then
  // "items/:id", "fail" and "throw".
  void SetUp() override {
    router.base = "/";
    router.defaultRoute = newRoute("*", router.base, {}, handler404);
    LevelCapture quiet(Level::Info);
    router.AddRoute("GET", "/filter", [this](ResponseWriter&, Request&, const Params&) {
      ++tested;
      return std::optional<rstatus::Error>();
    });
    // Writes part of an answer before failing, so a test can show that the sent status stays while
    // the message is appended.
    router.AddRoute("POST", "/filter/query", [](ResponseWriter& w, Request&, const Params&) {
      (void)w.Write("partial");
      return std::optional<rstatus::Error>(rstatus::New(500, platform::Error("no such table: x"),
                                                        "error execution query"));
    });
    router.AddRoute("GET", "items/:id", [this](ResponseWriter&, Request&, const Params& p) {
      params = p;
      return std::optional<rstatus::Error>();
    });
    router.AddRoute("POST", "fail", [](ResponseWriter&, Request&, const Params&) {
      return std::optional<rstatus::Error>(rstatus::New(500, platform::Error("boom"), "it went boom"));
    });
    router.AddRoute("GET", "throw", [](ResponseWriter&, Request&, const Params&) -> std::optional<rstatus::Error> {
      throw std::runtime_error("handler bug");
    });
  }

  Recorder serve(Request r) {
    Recorder w;
    HandleRoute(w, r, router);
    return w;
  }

  Router router;
  int tested = 0;
  Params params;
};

// A separate router checks trimming and the log line. The last check reads the fixture's second
// route, whose base "/" trims away entirely.
TEST_F(RouterTest, RegistrationJoinsTheContextPathAndLogs) {
  LevelCapture info(Level::Info);
  Router api;
  api.base = "/api/";
  api.AddRoute("POST", "/filter/query/", nullptr);
  ASSERT_EQ(api.routes.size(), 1u);
  EXPECT_EQ(api.routes[0].pattern, "api/filter/query");
  EXPECT_EQ(api.routes[0].tokens, (std::vector<std::string>{"api", "filter", "query"}));
  EXPECT_EQ(info.messages(), (std::vector<std::string>{"[POST api/filter/query]\n"}));
  EXPECT_EQ(router.routes[1].pattern, "filter/query");
}

TEST_F(RouterTest, PathsAndMethods) {
  // HEAD on a GET route and a trailing slash both fit. Different letter case in the path or
  // method, a method the pattern lacks, or an extra segment all fall to the not-found route.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    int tested;
  } cases[] = {
      {"GET", "/filter", 200, "", 1},
      {"HEAD", "/filter", 200, "", 1},
      {"GET", "/filter/", 200, "", 1},
      {"GET", "/Filter", 404, "404 Not Found - GET /Filter\n", 0},
      {"GET", "/filter/query", 404, "404 Not Found - GET /filter/query\n", 0},
      {"POST", "/filter", 404, "404 Not Found - POST /filter\n", 0},
      {"get", "/filter", 404, "404 Not Found - get /filter\n", 0},
      {"GET", "/items/42/x", 404, "404 Not Found - GET /items/42/x\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    tested = 0;
    LevelCapture info(Level::Info);
    Recorder w = serve(makeRequest(c.method, c.path));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(tested, c.tested);
    auto m = info.messages();
    ASSERT_FALSE(m.empty());
    // Any duration unit is accepted. A 404 adds a second line with only the message, because
    // logRouteError omits the cause for 404.
    std::regex logLine("127\\.0\\.0\\.1:4000 - \\[\\]\\[\\]\\[\\] - " + std::to_string(c.status) +
                       " - [0-9.]+(ns|µs|ms|s) - " + c.method + " " + c.path + "\n");
    EXPECT_TRUE(std::regex_match(m[0], logLine)) << m[0];
    if (c.status == 404) {
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[1], std::string("127.0.0.1:4000 - [][][] - apperr=404 Not Found - ") + c.method + " " +
                          c.path + "\n");
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, EscapedPathIsAnsweredLiterally) {
  LevelCapture info(Level::Info);
  // Matching uses the decoded "/a b", while the not-found text quotes the raw path.
  Recorder w = serve(makeRequest("GET", "/a%20b", "/a b"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 Not Found - GET /a%20b\n");
}

TEST_F(RouterTest, PathParameters) {
  LevelCapture info(Level::Info);
  serve(makeRequest("GET", "/items/42"));
  EXPECT_EQ(params, (Params{{"id", "42"}}));
}

TEST_F(RouterTest, HandlerErrorsBecomeAnswersAndLogLines) {
  LevelCapture info(Level::Info);
  Request r = makeRequest("POST", "/filter/query");
  r.header.Add("TIP", "10.1.1.1");
  r.header.Add("TUSER", "u");
  r.header.Add("TACTION", "a");
  r.query = "x=1";
  Recorder w = serve(r);
  // The handler had begun its answer: the status stays, the message is appended.
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "partialerror execution query\n");
  Recorder f = serve(makeRequest("POST", "/fail"));
  EXPECT_EQ(f.status(), 500);
  EXPECT_EQ(f.body(), "it went boom\n");
  EXPECT_EQ(f.header().Get("Content-Type"), "text/plain; charset=utf-8");
  // Two lines per request, access then error; m[2], the access line for /fail, is not checked.
  auto m = info.messages();
  ASSERT_EQ(m.size(), 4u);
  // The access line shows 500 although the recorder kept 200, and the query follows a question
  // mark.
  EXPECT_TRUE(std::regex_match(m[0], std::regex(R"(127\.0\.0\.1:4000 - \[10\.1\.1\.1\]\[u\]\[a\] - 500 - \S+ - POST /filter/query\?x=1\n)")))
      << m[0];
  EXPECT_EQ(m[1], "127.0.0.1:4000 - [10.1.1.1][u][a] - apperr=error execution query,err=error execution query (no such table: x)\n");
  EXPECT_EQ(m[3], "127.0.0.1:4000 - [][][] - apperr=it went boom,err=it went boom\n");
}

TEST_F(RouterTest, ThrowingHandlerStillLogsItsRequest) {
  LevelCapture info(Level::Info);
  Recorder w;
  Request r = makeRequest("GET", "/throw");
  // The exception leaves HandleRoute, yet LogOnExit still writes the access line, with code 200
  // because no error was returned.
  EXPECT_THROW(HandleRoute(w, r, router), std::runtime_error);
  auto m = info.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find(" - 200 - "), std::string::npos) << m[0];
}

TEST(VerifyCN, AllowAndDenyLists) {
  // Rows show that the allow list beats the deny list, comparison is exact and case-sensitive, and
  // "a*" matches only itself.
  struct Case {
    std::vector<std::string> allow, deny;
    std::string cn;
    bool want;
  } cases[] = {
      {{}, {}, "anyone", true},   {{"a"}, {}, "a", true},     {{"a"}, {}, "b", false},
      {{"a"}, {"a"}, "a", true},  {{}, {"b"}, "b", false},    {{}, {"b"}, "a", true},
      {{"a*"}, {}, "ab", false},  {{"A"}, {}, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    urlRoute r;
    r.cnAllow = c.allow;
    r.cnDeny = c.deny;
    EXPECT_EQ(r.verifyCN(c.cn), c.want);
  }
}

TEST(Dispatch, NameListsRefuseAndLog) {
  Router router;
  router.base = "/";
  router.defaultRoute = newRoute("*", "/", {}, handler404);
  int ran = 0;
  router.AddRouteWithCNs("GET", "secret", {"secret"},
                         [&](ResponseWriter&, Request&, const Params&) {
                           ++ran;
                           return std::optional<rstatus::Error>();
                         },
                         {"a"}, {});
  // The refusal writes one error line whose name is empty, hence the double space, and no access
  // line because runRoute never runs.
  LevelCapture err(Level::Error);
  LevelCapture info(Level::Info);
  // On a plain listener there is no validated certificate: refused.
  Request plain = makeRequest("GET", "/secret");
  plain.peerCommonNames = {"a"};  // not validated without TLS settings
  // Neither r.tls nor the router's TLS settings are set, so the request's names are never read and
  // the allow list meets no name.
  Recorder w1;
  HandleRoute(w1, plain, router);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(w1.status(), 403);
  auto m = err.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "[Rejecting request from 127.0.0.1:4000 with CN  for route: secret]\n");
  EXPECT_TRUE(info.messages().empty());
}

TEST(GetRequestCN, FirstCertificateOrError) {
  Request r;
  auto none = GetRequestCN(r);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "The request did not have any certificates in the certificate chain");
  // Only the first entry of the chain counts.
  r.peerCommonNames = {"leaf", "ca"};
  EXPECT_EQ(GetRequestCN(r).value(), "leaf");
}

TEST(LogInfoR, PeerTrackingAndText) {
  LevelCapture info(Level::Info);
  platform::http::Request plain;
  plain.remoteAddr = "127.0.0.1:5000";
  LogInfoR(plain, "hello");
  platform::http::Request tracked;
  tracked.remoteAddr = "10.0.0.2:1";
  tracked.header.Add("tip", "10.1.1.1");  // any letter case
  tracked.header.Add("TUSER", "u");
  tracked.header.Add("TUSER", "second");  // the first value counts
  tracked.header.Add("TAction", "a");
  LogInfoR(tracked, "x");
  auto lines = info.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(testing::Message(lines[0]), "127.0.0.1:5000 - [][][] - hello\n");
  EXPECT_EQ(testing::Message(lines[1]), "10.0.0.2:1 - [10.1.1.1][u][a] - x\n");
}

// Each connection may hold its socket and a spill file; the reserve stays for the rest.
TEST(ConnectionCapTest, KeepsConnectionsWithinTheDescriptors) {
  // Per the row notes, each expected cap is the descriptor limit minus a reserve, halved and
  // shared between listeners, then held to the server's own cap and to at least one.
  struct Case {
    std::size_t limit, listeners, most, want;
  } cases[] = {
      {1024, 1, 1024, 448},        // (1024 - 128) / 2
      {1024, 2, 1024, 224},        // shared between the listeners
      {20000, 1, 1024, 1024},      // the server's own cap below what descriptors allow
      {20000, 3, 4096, 2916},      // (20000 - 2500) / 2 / 3
      {100, 1, 1024, 1},           // less than the reserve: one at a time, never none
      {SIZE_MAX, 1, 1024, 1024},   // no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " descriptors, " + std::to_string(c.listeners) + " listeners");
    EXPECT_EQ(ConnectionCap(c.limit, c.listeners, c.most), c.want);
  }
}

}  // namespace
}  // namespace vkcore
