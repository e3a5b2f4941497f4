#include "platform/http/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <optional>

#include "platform/http/server.h"
#include "platform/http/test_support.h"

namespace platform::http {
namespace {

using testutil::ReadFile;
using testutil::RunCommand;
using testutil::RunningServer;
using testutil::TempDir;

constexpr int kStreamBytes = 8 << 20;

TLSConfig MustConfig(const std::string& dir, const std::string& name) {
  auto cert = Certificate::FromPEM(ReadFile(dir + "/" + name + ".pem"),
                                   ReadFile(dir + "/" + name + ".key"));
  if (!cert.ok()) throw std::runtime_error(cert.error().message());
  CertPool pool;
  pool.AppendCertsFromPEM(ReadFile(dir + "/ca.pem"));
  auto cfg = TLSConfig::NewServer(cert.value(), pool);
  if (!cfg.ok()) throw std::runtime_error(cfg.error().message());
  return cfg.value();
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testutil::MakeTestCerts(MAKE_CERTS_SCRIPT);
    auto handler = [](ResponseWriter& w, Request& r) {
      ++served_;
      if (r.path == "/stream" || r.path == "/kept") {
        // "/kept" does not wait for the client: what it does not take at once is kept below the
        // TLS layer, as encrypted records, and sent after the handler returns.
        std::optional<NoWait> noWait;
        if (r.path == "/kept") noWait.emplace(w);
        std::string block(1000, 's');
        for (int sent = 0; sent < kStreamBytes; sent += 1000) (void)w.Write(block);
        (void)w.Write(std::string(200000, 'S'));  // larger than the TLS path's join buffer
        return;
      }
      std::string names;
      for (const auto& n : r.peerCommonNames) names += (names.empty() ? "" : ",") + n;
      (void)w.Write(names + (r.tls ? " tls" : " plain"));
    };
    ServerOptions rsa;
    rsa.TLS = MustConfig(dir_->path(), "server");
    rsa.SpillMemoryBytes = 256 << 10;
    rsaServer_ = new RunningServer(handler, rsa);
    ServerOptions ec;
    ec.TLS = MustConfig(dir_->path(), "server-ec");
    ecServer_ = new RunningServer(handler, ec);
  }
  static void TearDownTestSuite() {
    delete rsaServer_;
    delete ecServer_;
    dir_.reset();
  }

  static std::string Cert(const std::string& name) { return dir_->File(name); }

  // curl as a client of the RSA server, presenting the named client certificate (none for "").
  static testutil::CommandResult Curl(const std::string& client, const std::string& path,
                                      const std::string& extra = "") {
    std::string cmd = "curl -sS --max-time 20 --cacert " + Cert("ca.pem") + " " + extra;
    if (!client.empty()) {
      cmd += " --cert " + Cert(client + ".pem") + " --key " + Cert(client + ".key");
    }
    return RunCommand(cmd + " " + rsaServer_->url(path, "https", "localhost"));
  }

  // openssl s_client against `server` with alice's certificate, sending one GET and reading
  // the answer to its end.
  static testutil::CommandResult SClient(const RunningServer& server, const std::string& args,
                                         const std::string& env = "") {
    std::string request =
        dir_->Write("request", "GET /who HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return RunCommand(
        env + " timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
        " -servername localhost -CAfile " + Cert("ca.pem") + " -cert " + Cert("alice.pem") +
        " -key " + Cert("alice.key") + " -ign_eof " + args + " < " + request);
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline RunningServer* rsaServer_ = nullptr;
  static inline RunningServer* ecServer_ = nullptr;
  static inline std::atomic<int> served_{0};
};

TEST_F(TLSTest, TrustedClientsGetInWithTheirCommonName) {
  for (const std::string client : {"alice", "bob"}) {
    SCOPED_TRACE(client);
    auto r = Curl(client, "/who");
    EXPECT_EQ(r.status, 0) << r.output;
    // The client's own certificate comes first; clients that send their chain along add the
    // CA's name after it.
    EXPECT_TRUE(r.output == client + " tls" || r.output == client + ",Metrics Filter Test CA tls")
        << r.output;
  }
}

TEST_F(TLSTest, UntrustedClientsAreRefusedAtTheHandshake) {
  struct Case {
    std::string client, why;
  };
  const Case cases[] = {
      {"", "no certificate"},
      {"mallory", "issued by a CA the server does not trust"},
      {"serveronly", "not allowed for client authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    size_t logged = rsaServer_->log().size();
    int before = served_;
    auto r = Curl(c.client, "/who", "-o /dev/null -w 'code=%{http_code}'");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("code=000"), std::string::npos) << r.output;
    EXPECT_EQ(served_, before);
    // The server's side of the story: one handshake failure, nothing else. The connection's
    // thread may log it after curl has already given up.
    auto log = rsaServer_->log();
    for (int i = 0; i < 200 && log.size() <= logged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log = rsaServer_->log();
    }
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_NE(log.back().find("TLS handshake error from 127.0.0.1:"), std::string::npos)
        << log.back();
  }
}

TEST_F(TLSTest, Tls11ClientIsRefused) {
  // The client side is freed of its own configuration and security level, so that a refusal can
  // only come from the server.
  std::string loose = "-cipher 'DEFAULT:@SECLEVEL=0'";
  auto old = SClient(*rsaServer_, "-tls1_1 " + loose, "OPENSSL_CONF=/dev/null");
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  auto ok = SClient(*rsaServer_, "-tls1_2 " + loose, "OPENSSL_CONF=/dev/null");
  EXPECT_NE(ok.output.find("HTTP/1.1 200 OK"), std::string::npos) << ok.output;
}

TEST_F(TLSTest, EachListedSuiteAloneIsAcceptedAndOthersAreNot) {
  struct Case {
    std::string suite;
    bool ecdsa;  // needs the server with the EC key
    bool accepted;
  };
  const Case cases[] = {
      {"AES128-SHA", false, true},
      {"AES256-SHA", false, true},
      {"ECDHE-ECDSA-AES128-SHA", true, true},
      {"ECDHE-ECDSA-AES256-SHA", true, true},
      {"ECDHE-RSA-AES128-SHA", false, true},
      {"ECDHE-RSA-AES256-SHA", false, true},
      {"ECDHE-RSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true, true},
      {"ECDHE-RSA-AES256-GCM-SHA384", false, false},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true, false},
      {"AES128-GCM-SHA256", false, false},
      {"ECDHE-RSA-CHACHA20-POLY1305", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    auto r = SClient(c.ecdsa ? *ecServer_ : *rsaServer_, "-tls1_2 -cipher " + c.suite);
    bool in = r.output.find("Cipher is " + c.suite) != std::string::npos &&
              r.output.find("HTTP/1.1 200 OK") != std::string::npos;
    EXPECT_EQ(in, c.accepted) << r.output;
  }
}

TEST_F(TLSTest, TheClientsSuitePreferenceDecides) {
  for (const std::string order :
       {"ECDHE-RSA-AES256-SHA:AES128-SHA", "AES128-SHA:ECDHE-RSA-AES256-SHA"}) {
    SCOPED_TRACE(order);
    auto r = SClient(*rsaServer_, "-tls1_2 -cipher " + order);
    std::string first = order.substr(0, order.find(':'));
    EXPECT_NE(r.output.find("Cipher is " + first), std::string::npos) << r.output;
  }
}

TEST_F(TLSTest, NoTicketsNoResumptionNoAlpn) {
  auto v12 = SClient(*rsaServer_, "-tls1_2");
  ASSERT_NE(v12.output.find("HTTP/1.1 200 OK"), std::string::npos) << v12.output;
  EXPECT_EQ(v12.output.find("session ticket"), std::string::npos) << v12.output;

  auto v13 = SClient(*rsaServer_, "-tls1_3 -alpn h2,http/1.1");
  ASSERT_NE(v13.output.find("HTTP/1.1 200 OK"), std::string::npos) << v13.output;
  EXPECT_NE(v13.output.find("New, TLSv1.3"), std::string::npos) << v13.output;
  EXPECT_EQ(v13.output.find("New Session Ticket"), std::string::npos) << v13.output;
  EXPECT_NE(v13.output.find("No ALPN negotiated"), std::string::npos) << v13.output;

  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto again = RunCommand(
        "timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(rsaServer_->port()) +
        " -CAfile " + Cert("ca.pem") + " -cert " + Cert("alice.pem") + " -key " +
        Cert("alice.key") + " -reconnect " + version);
    EXPECT_NE(again.output.find("New, TLSv1."), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("Reused, TLSv1."), std::string::npos) << again.output;
  }
}

TEST_F(TLSTest, LargeAnswerStreamsIntact) {
  std::string want;
  for (int sent = 0; sent < kStreamBytes; sent += 1000) want += std::string(1000, 's');
  want += std::string(200000, 'S');
  // A client slower than the handler makes the kept answer go through memory and file.
  for (const char* path : {"/stream", "/kept"}) {
    SCOPED_TRACE(path);
    std::string body = dir_->File("body");
    auto r = Curl("alice", path, "--limit-rate 8M -o " + body);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string got = ReadFile(body);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST_F(TLSTest, ContextCarriesTheSuiteListInOrder) {
  TLSConfig cfg = MustConfig(dir_->path(), "server");
  std::string names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(cfg.native_handle());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
    names += (names.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(c));
  }
  EXPECT_EQ(names, kTLS12CipherSuites);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cfg.native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(cfg.native_handle()), 0);
  EXPECT_EQ(SSL_CTX_get_options(cfg.native_handle()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
}

TEST_F(TLSTest, KeyPairFromPEM) {
  std::string alice = ReadFile(Cert("alice.pem")), aliceKey = ReadFile(Cert("alice.key"));
  std::string bobKey = ReadFile(Cert("bob.key")), ca = ReadFile(Cert("ca.pem"));
  struct Case {
    std::string name, cert, key;
    std::string error;  // part of the error; empty for success
    size_t chain = 0;
  };
  const Case cases[] = {
      {"leaf", alice, aliceKey, "", 1},
      {"leaf with its chain", alice + ca, aliceKey, "", 2},
      {"key before other text", alice, "junk\n" + aliceKey, "", 1},
      {"no certificate", "", aliceKey, "no certificate"},
      {"key of another certificate", alice, bobKey, "does not match"},
      {"no key", alice, alice, "no private key"},
      {"broken key", alice, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "parse"},
      {"broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       aliceKey, "parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Certificate::FromPEM(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value().chain().size(), c.chain);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST_F(TLSTest, PoolTakesTheCertificateBlocksThatParse) {
  std::string ca = ReadFile(Cert("ca.pem")), other = ReadFile(Cert("other-ca.pem"));
  std::string bad =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::string key = ReadFile(Cert("ca.key"));
  struct Case {
    std::string name, pem;
    size_t added;
  };
  const Case cases[] = {
      {"one", ca, 1},
      {"two with text around", "intro\n" + ca + "between\n" + other + "end\n", 2},
      {"bad block then good", bad + ca, 1},
      {"key and certificate", key + ca, 1},
      {"only a bad block", bad, 0},
      {"only a key", key, 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertPool pool;
    EXPECT_EQ(pool.AppendCertsFromPEM(c.pem), c.added > 0);
    EXPECT_EQ(pool.size(), c.added);
  }
}

}  // namespace
}  // namespace platform::http
