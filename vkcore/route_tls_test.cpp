// Client-certificate name lists over real TLS: a router served by TestServer, curl as client.
#include <gtest/gtest.h>

#include "platform/http/test_support.h"
#include "vkcore/log_testing.h"
#include "vkcore/listener.h"

namespace vkcore {
namespace {

using platform::http::testutil::MakeTestCerts;
using platform::http::testutil::RunCommand;
using vkcore::testing::LevelCapture;

// Two routes share one handler. "allow" admits only CN alice and "deny" refuses only CN alice;
// each list is checked once for a name it admits and once for a name it refuses, and the two
// refusals must be logged.
TEST(RouterTls, NameListsDecideOverValidatedCertificates) {
  auto certs = MakeTestCerts(MAKE_CERTS_SCRIPT);
  std::string dir = certs->path();
  // Server certificate and key, and the CA pool that client certificates must chain to.
  auto made = NewSSLRouter("/", "127.0.0.1:0", dir + "/server.pem", dir + "/server.key", dir + "/ca.pem");
  ASSERT_TRUE(made.ok()) << made.error().message();
  Router& router = *made.value();
  // GetRequestCN(r).value() relies on every request carrying a verified client certificate, which
  // the TLS settings require.
  auto ok = [](platform::http::ResponseWriter& w, platform::http::Request& r, const Params&) {
    (void)w.Write("hello " + GetRequestCN(r).value());
    return std::optional<rstatus::Error>();
  };
  // From what the requests below show, the fifth argument lists the only CNs admitted and the
  // sixth lists the CNs refused.
  router.AddRouteWithCNs("GET", "allow", {"allow"}, ok, {"alice"}, {});
  router.AddRouteWithCNs("GET", "deny", {"deny"}, ok, {}, {"alice"});
  auto server = router.TestServer();
  ASSERT_TRUE(server);

  auto get = [&](const std::string& who, const std::string& path) {
    // -w appends a space and the status code to the body, so "hello alice 200" is the body "hello
    // alice" followed by " 200".
    return RunCommand("curl -sS --cacert " + dir + "/ca.pem --cert " + dir + "/" + who + ".pem --key " + dir + "/" +
                      who + ".key -w ' %{http_code}' https://localhost:" + std::to_string(server->Port()) + path);
  };
  // Error lines are captured so the two rejections can be checked, in request order.
  LevelCapture err(Level::Error);
  LevelCapture info(Level::Info);
  EXPECT_EQ(get("alice", "/allow").output, "hello alice 200");
  EXPECT_EQ(get("bob", "/deny").output, "hello bob 200");
  // A refused request gets status 403 with the body "403 Forbidden\n", before curl's appended
  // code.
  EXPECT_EQ(get("bob", "/allow").output, "403 Forbidden\n 403");
  EXPECT_EQ(get("alice", "/deny").output, "403 Forbidden\n 403");
  auto m = err.messages();
  // Admitted requests log no errors, so the only two entries are the two refusals.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[0].rfind("[Rejecting request from 127.0.0.1:", 0) == 0) << m[0];
  EXPECT_NE(m[0].find(" with CN bob for route: allow]\n"), std::string::npos) << m[0];
  EXPECT_NE(m[1].find(" with CN alice for route: deny]\n"), std::string::npos) << m[1];
}

TEST(RouterTls, BadFilesAreReportedWithTheirCause) {
  auto certs = MakeTestCerts(MAKE_CERTS_SCRIPT);
  std::string dir = certs->path();
  auto missing = NewSSLRouter("/", ":1", dir + "/none.pem", dir + "/server.key", dir + "/ca.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("Failed to create TLS configuration: ", 0), 0u);
  EXPECT_NE(missing.error().message().find("none.pem"), std::string::npos);
  // The key file holds no certificate block, so building the CA pool fails with the fixed text and
  // no file name.
  auto noCAs = NewSSLRouter("/", ":1", dir + "/server.pem", dir + "/server.key", dir + "/server.key");
  ASSERT_FALSE(noCAs.ok());
  EXPECT_EQ(noCAs.error().message(), "Failed to create TLS configuration: Failed appending certs");
}

}  // namespace
}  // namespace vkcore
