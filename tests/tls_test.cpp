// HTTPS with client certificates: the real binary with an HTTP and an HTTPS listener at once,
// real TLS handshakes with curl and openssl s_client, certificates made by the test script.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using testsupport::Curl;
using testsupport::Exit;
using testsupport::Filter;
using testsupport::FreePort;
using testsupport::TempDir;

// One certificate directory serves the whole suite; each test gets a fresh home, two free ports
// and a running service.
class TlsService : public ::testing::Test {
 protected:
  // The certificate script runs once per suite. Its directory is a heap object so it outlives each
  // test until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    certs = new TempDir();
    Exit e = testsupport::RunProcess({"sh", MAKE_CERTS_SCRIPT, certs->path()});
    ASSERT_EQ(e.status, 0) << e.err;
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  // The configuration has an http and an https connector on the two ports. The https connector
  // names the server's certificate and key and the CA used to check client certificates.
  void SetUp() override {
    httpPort = FreePort();
    httpsPort = FreePort();
    const std::string c = certs->path();
    home.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [
      {"Type": "http", "BindHost": "127.0.0.1", "Port": )" + std::to_string(httpPort) + R"(},
      {"Type": "https", "BindHost": "127.0.0.1", "Port": )" + std::to_string(httpsPort) + R"(,
       "CertPath": ")" + c + R"(/server.pem", "KeyPath": ")" + c + R"(/server.key", "CaPath": ")" + c + R"(/ca.pem"}]}})");
    home.Write("config/schema.json", "{}");
    filter = std::make_unique<Filter>(home.path());
    // The https connector is created last, so once its "Created Listener" line appears both
    // routers exist; the Listening checks then wait for both ports to accept.
    ASSERT_TRUE(filter->WaitFor("Created Listener https://127.0.0.1:" + std::to_string(httpsPort)));
    ASSERT_TRUE(testsupport::Listening(httpsPort));
    ASSERT_TRUE(testsupport::Listening(httpPort));
  }
  // curl over HTTPS to /filter with the named client certificate ("" for none).
  Exit get(const std::string& client, std::vector<std::string> extra = {}) {
    // -i puts the status line into out, and --cacert lets curl trust the test CA's server
    // certificate. The certificate and key pair is added only for a non-empty name, so "" sends no
    // client certificate.
    const std::string c = certs->path();
    std::vector<std::string> args{"-i", "--cacert", c + "/ca.pem"};
    if (!client.empty()) {
      args.insert(args.end(), {"--cert", c + "/" + client + ".pem", "--key", c + "/" + client + ".key"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://localhost:" + std::to_string(httpsPort) + "/filter");
    return Curl(args);
  }

  // The suite-wide certificate directory: set in SetUpTestSuite, deleted and nulled in
  // TearDownTestSuite.
  static TempDir* certs;
  TempDir home;
  int httpPort = 0, httpsPort = 0;
  std::unique_ptr<Filter> filter;
};

TempDir* TlsService::certs = nullptr;

// A refused client shows as a non-zero curl exit and no HTTP status line at all, because the
// handshake fails before any request is sent.
TEST_F(TlsService, TrustedClientsGetInOthersAreRefusedAtTheHandshake) {
  Exit alice = get("alice");
  EXPECT_EQ(alice.status, 0) << alice.err;
  EXPECT_NE(alice.out.find("HTTP/1.1 200 OK"), std::string::npos) << alice.out;
  // The plain listener serves at the same time.
  EXPECT_NE(Curl({"-i", "http://127.0.0.1:" + std::to_string(httpPort) + "/filter"}).out.find("200 OK"),
            std::string::npos);
  for (const char* client : {"", "mallory", "serveronly"}) {
    SCOPED_TRACE(client);
    Exit e = get(client);
    EXPECT_NE(e.status, 0);
    EXPECT_EQ(e.out.find("HTTP/1.1"), std::string::npos) << e.out;
  }
  // No request of the refused clients reached the router.
  EXPECT_EQ(filter->process().Out().find("Rejecting"), std::string::npos);
  // Neither output stream of the service may hold "Rejecting", in addition to the stream checked
  // above.
  EXPECT_EQ(filter->process().Err().find("Rejecting"), std::string::npos);
}

// TLS 1.1 must be refused with a protocol version alert and no cipher. TLS 1.2 must be negotiated
// without a session ticket or ALPN, and TLS 1.3 must be accepted.
TEST_F(TlsService, ProtocolVersions) {
  const std::string c = certs->path();
  // Piping from echo closes s_client's input so it exits after the handshake; 2>&1 puts its report
  // into out.
  auto sClient = [&](const std::string& version) {
    return testsupport::RunProcess({"sh", "-c",
                                    "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) + " " +
                                        version + " -cert " + c + "/alice.pem -key " + c + "/alice.key -CAfile " + c +
                                        "/ca.pem 2>&1"});
  };
  Exit old = sClient("-tls1_1");
  EXPECT_NE(old.out.find("alert protocol version"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
  Exit v12 = sClient("-tls1_2");
  EXPECT_NE(v12.out.find("Protocol  : TLSv1.2"), std::string::npos) << v12.out;
  EXPECT_EQ(v12.out.find("TLS session ticket:"), std::string::npos) << "no tickets are issued";
  EXPECT_NE(v12.out.find("No ALPN negotiated"), std::string::npos);
  Exit v13 = sClient("-tls1_3");
  EXPECT_NE(v13.out.find("TLSv1.3"), std::string::npos) << v13.out;
}

}  // namespace
