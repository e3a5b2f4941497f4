/*
 * Tests the certificate helpers against files the certificate script makes once per suite. A table
 * of cases checks GetCertFromFile's successes, counting the key pair's chain and the CA pool, and
 * its failures, which GetTLSConfigFromFiles must repeat word for word. A last test serves HTTPS
 * with the resulting settings and reaches it with curl.
 */
#include "vkcore/ssl/ssl.h"

#include <gtest/gtest.h>

#include "platform/http/test_support.h"

// GCC 12 with the sanitizers takes the empty optional TLS settings copied with ServerOptions
// for uninitialized; a false alarm about the standard library's code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vkcore::ssl {
namespace {

using platform::http::testutil::ReadFile;
using platform::http::testutil::RunCommand;
using platform::http::testutil::TempDir;

// One temporary directory is shared by every test of the suite, so files a test writes there stay
// visible to later tests.
class SSLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = platform::http::testutil::MakeTestCerts(MAKE_CERTS_SCRIPT);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Full path of a named file inside the shared directory.
  static std::string F(const std::string& name) { return dir_->File(name); }

  static inline std::unique_ptr<TempDir> dir_;
};

TEST_F(SSLTest, GetCertFromFile) {
  // A block with certificate markers whose body does not parse as a certificate: skipped when a
  // good CA follows it, and an error when it is the file's only block.
  const std::string bad =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::string badThenGood = dir_->Write("bad-then-good.pem", bad + ReadFile(F("ca.pem")));
  std::string onlyBad = dir_->Write("only-bad.pem", bad);
  std::string empty = dir_->Write("empty.pem", "");
  // Leaf followed by the CA, so the key pair's chain holds 2 certificates.
  std::string chain = dir_->Write("chain.pem", ReadFile(F("server.pem")) + ReadFile(F("ca.pem")));
  std::string twoCAs = dir_->Write("two.pem", ReadFile(F("ca.pem")) + ReadFile(F("other-ca.pem")));
  struct Case {
    std::string name, cert, key, ca;
    std::string error;  // the whole error, or a part of it after "~"; empty for success
    // The expected chain and pool sizes are checked only for cases that succeed.
    size_t chain = 0, pool = 0;
  };
  const Case cases[] = {
      {"server", F("server.pem"), F("server.key"), F("ca.pem"), "", 1, 1},
      {"chain and two CAs", chain, F("server.key"), twoCAs, "", 2, 2},
      {"a bad CA block is skipped", F("server.pem"), F("server.key"), badThenGood, "", 1, 1},
      {"missing certificate", F("nope.pem"), F("server.key"), F("ca.pem"),
       "open " + F("nope.pem") + ": no such file or directory"},
      {"missing key", F("server.pem"), F("nope.key"), F("ca.pem"),
       "open " + F("nope.key") + ": no such file or directory"},
      {"missing CA", F("server.pem"), F("server.key"), F("nope-ca.pem"),
       "open " + F("nope-ca.pem") + ": no such file or directory"},
      // The key is checked before the CA file is read.
      {"key of another certificate", F("server.pem"), F("alice.key"), F("nope-ca.pem"),
       "~does not match"},
      {"key file is a certificate", F("server.pem"), F("server.pem"), F("ca.pem"),
       "~no private key"},
      {"CA file with a bad block only", F("server.pem"), F("server.key"), onlyBad,
       "Failed appending certs"},
      {"CA file with a key only", F("server.pem"), F("server.key"), F("ca.key"),
       "Failed appending certs"},
      {"empty CA file", F("server.pem"), F("server.key"), empty, "Failed appending certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetCertFromFile(c.cert, c.key, c.ca);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value().cert.chain().size(), c.chain);
      EXPECT_EQ(got.value().pool.size(), c.pool);
      // Every pair that loads must also yield TLS settings.
      EXPECT_TRUE(GetTLSConfigForCerts(got.value().cert, got.value().pool).ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    // A leading '~' turns the expected text into a substring, for errors matched only in part.
    if (c.error.front() == '~') {
      EXPECT_NE(got.error().message().find(c.error.substr(1)), std::string::npos)
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
    // The combined helper fails with the same text.
    auto cfg = GetTLSConfigFromFiles(c.cert, c.key, c.ca);
    // Each failing case must fail the combined helper as well.
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), got.error().message());
  }
}

// The server requires client certificates: with bob's certificate the handler echoes his CN, and
// without one curl cannot complete the request and exits with a non-zero status.
TEST_F(SSLTest, GetTLSConfigFromFilesServesTrustedClients) {
  auto cfg = GetTLSConfigFromFiles(F("server.pem"), F("server.key"), F("ca.pem"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  platform::http::ServerOptions opts;
  opts.TLS = cfg.value();
  platform::http::testutil::RunningServer server(
      [](platform::http::ResponseWriter& w, platform::http::Request& r) {
        (void)w.Write(r.peerCommonNames.empty() ? "none" : r.peerCommonNames.front());
      },
      opts);
  // --max-time bounds each curl run, so a stalled handshake fails the test instead of hanging it.
  std::string curl = "curl -sS --max-time 20 --cacert " + F("ca.pem") + " ";
  std::string url = server.url("/", "https", "localhost");
  EXPECT_EQ(
      RunCommand(curl + "--cert " + F("bob.pem") + " --key " + F("bob.key") + " " + url).output,
      "bob");
  EXPECT_NE(RunCommand(curl + url).status, 0);
}

}  // namespace
}  // namespace vkcore::ssl
