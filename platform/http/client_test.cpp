/*
 * Tests the client against a real Server run on a thread and against a StandIn whose script works
 * the raw accepted socket. One test echoes the request back to check a whole answer. Others stream
 * a large chunked body through a sink, reach a server bound to only one of localhost's addresses,
 * and check New's address parsing from a table. The last two check that each transport fault and
 * connect failure gives its exact error text.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/test_support.h"

namespace platform::http {
namespace {

using testutil::RunningServer;
using testutil::StandIn;
using namespace std::chrono_literals;

// A bad base throws, so a test fails at once instead of running with no client.
Client MakeClient(const std::string& base, ClientOptions o = {}) {
  auto c = Client::New(base, std::move(o));
  if (!c.ok()) throw std::runtime_error(c.error().message());
  return c.value();
}

// Answers with what it received, so that the test sees the request as the server did.
void Echo(ResponseWriter& w, Request& r) {
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Target", r.target);
  w.Header().Set("X-Agent", r.header.Get("User-Agent"));
  w.Header().Set("X-Type", r.header.Get("Content-Type"));
  w.WriteHeader(r.path == "/missing" ? 404 : 200);
  (void)w.Write(r.body);
}

TEST(Client, SendsThePostAndReturnsTheWholeAnswer) {
  RunningServer srv(Echo);
  Client c = MakeClient("http://127.0.0.1:" + std::to_string(srv.port()) + "/");
  std::string target = "/query?" + EncodeQuery({{"q", "SELECT \"a\" FROM m; x=1&y"}, {"db", "d"}});
  EXPECT_EQ(target, "/query?q=SELECT+%22a%22+FROM+m%3B+x%3D1%26y&db=d");
  auto r = c.Post(target, "text/plain", "payload");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().header.Get("X-Method"), "POST");
  // The target goes out byte for byte as built by EncodeQuery.
  EXPECT_EQ(r.value().header.Get("X-Target"), target);
  EXPECT_EQ(r.value().header.Get("X-Agent"), "metrics-filter");
  EXPECT_EQ(r.value().header.Get("X-Type"), "text/plain");
  EXPECT_EQ(r.value().body, "payload");

  // An error status is an answer like any other.
  auto missing = c.Post("/missing", "", "gone");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_EQ(missing.value().body, "gone");
}

TEST(Client, SinkGetsALargeChunkedBodyInPieces) {
  // Larger than the server's buffer, so it travels chunked, and than the client's piece.
  std::string big;
  // At least 3 << 20 bytes (3145728), far more than one 64 KiB piece, so the sink must be called
  // several times.
  for (int i = 0; big.size() < (3 << 20); ++i) big += std::to_string(i) + ",";
  RunningServer srv([&](ResponseWriter& w, Request&) {
    for (size_t at = 0; at < big.size(); at += 100000) (void)w.Write(std::string_view(big).substr(at, 100000));
  });
  Client c = MakeClient("http://127.0.0.1:" + std::to_string(srv.port()));
  std::string got;
  int pieces = 0, status = 0;
  auto r = c.Post("/", "", "", [&](const ClientResponse& head, std::string_view piece) {
    status = head.status;
    got.append(piece);
    ++pieces;
    return Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().header.Get("Transfer-Encoding"), "chunked");
  // With a sink, the body never lands in the response.
  EXPECT_TRUE(r.value().body.empty());
  EXPECT_EQ(status, 200);
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(got == big) << got.size() << " bytes instead of " << big.size();

  // A sink that has had enough ends the exchange with its own error, without the rest.
  got.clear();
  // The first piece holds at most 65536 bytes, so the sink stops on a later piece, before the body
  // is done.
  auto cut = c.Post("/", "", "", [&](const ClientResponse&, std::string_view piece) {
    got.append(piece);
    return got.size() > 100000 ? Error("enough") : Error();
  });
  ASSERT_FALSE(cut.ok());
  // The sink's error comes back without any "http client: " prefix.
  EXPECT_EQ(cut.error().message(), "enough");
  EXPECT_LT(got.size(), big.size());
}

TEST(Client, TriesEveryAddressOfTheName) {
  // localhost stands for ::1 and 127.0.0.1 on a usual machine (only 127.0.0.1 on some): a server
  // that listens on one of them only must be reached whichever the resolver lists first.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The resolver's own list for localhost decides which loopback addresses get a server, one at a
  // time.
  ASSERT_EQ(::getaddrinfo("localhost", "80", &hints, &list), 0);
  std::vector<std::string> binds;
  for (addrinfo* a = list; a; a = a->ai_next) {
    binds.push_back(a->ai_family == AF_INET6 ? "[::1]:0" : "127.0.0.1:0");
  }
  ::freeaddrinfo(list);
  for (const std::string& bind : binds) {
    SCOPED_TRACE(bind);
    Server srv(Echo);
    ASSERT_FALSE(srv.Listen(bind, Network::kTCP));
    std::thread t([&] { (void)srv.Serve(); });
    auto r = MakeClient("http://localhost:" + std::to_string(srv.Port())).Post("/x", "", "hi");
    // Stop and join come before any assertion, so the serving thread never outlives srv when a
    // check fails.
    srv.Stop();
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().body, "hi");
  }
}

TEST(Client, Addresses) {
  struct Case {
    const char* base;
    // The expected Address(), which keeps the brackets of an IPv6 host and adds 80 when no port is
    // given.
    const char* address;  // empty: refused
  } cases[] = {
      {"http://localhost:8086", "localhost:8086"},
      {"http://localhost:8086/", "localhost:8086"},
      {"http://example.org", "example.org:80"},
      {"http://[::1]:9", "[::1]:9"},
      {"https://localhost:8086", ""},
      {"localhost:8086", ""},
      {"http://localhost:8086/query", ""},
      {"http://user@localhost:8086", ""},
      {"http://:8086", ""},
      {"http://localhost:", ""},
      {"http://localhost:0", ""},
      {"http://localhost:65536", ""},
      {"http://localhost:80x", ""},
      {"http://::1:9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = Client::New(c.base);
    if (*c.address) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value().Address(), c.address);
    } else {
      ASSERT_FALSE(r.ok());
      // Every refusal must begin with the quoted base as given.
      EXPECT_TRUE(r.error().message().starts_with(std::string("http client: bad server address \"") +
                                                  c.base + "\": "))
          << r.error().message();
    }
  }
}

int ClosedPort() {
  StandIn gone([](StandIn&, int) {});
  return gone.port();
}

// Each fault a server can commit, against the stand-in, with the text the caller gets.
TEST(Client, TransportFaults) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    StandIn::Script script;
    std::string want;  // with P for the port
  } cases[] = {
      {"cut short (length)",
       [&](StandIn&, int fd) {
         StandIn::ReadHead(fd);
         // The head promises 100 body bytes, but far fewer are sent.
         StandIn::SendAll(fd, head + "Content-Length: 100\r\n\r\n{\"results\":");
       },
       "http client: answer from 127.0.0.1:P cut short"},
      {"cut short (chunked)",
       [&](StandIn&, int fd) {
         StandIn::ReadHead(fd);
         StandIn::SendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"res");
       },
       "http client: answer from 127.0.0.1:P cut short"},
      {"closed without answer", [](StandIn&, int fd) { StandIn::ReadHead(fd); },
       "http client: 127.0.0.1:P closed the connection without answering"},
      {"not HTTP",
       [](StandIn&, int fd) {
         StandIn::ReadHead(fd);
         StandIn::SendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
       },
       "http client: malformed answer from 127.0.0.1:P: bad version"},
      {"never answers",
       [](StandIn& s, int fd) {
         StandIn::ReadHead(fd);
         // The request is read but never answered, so only the 300 ms Timeout can end the
         // exchange.
         s.WaitForStop();
       },
       "http client: no complete answer from 127.0.0.1:P within 300ms"},
      {"answers too slowly",
       [&](StandIn& s, int fd) {
         StandIn::ReadHead(fd);
         StandIn::SendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
         // A byte now and then keeps every single read short: only the whole-exchange limit ends it.
         for (int i = 0; i < 200; ++i) {
           StandIn::SendAll(fd, "1\r\n \r\n");
           pollfd p{fd, POLLIN, 0};
           if (::poll(&p, 1, 20) != 0) return;
         }
         s.WaitForStop();
       },
       "http client: no complete answer from 127.0.0.1:P within 300ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn srv(c.script);
    ClientOptions o;
    o.Timeout = 300ms;
    // Both read paths, whole body and sink, must give the same text for each fault.
    for (bool sink : {false, true}) {
      SCOPED_TRACE(sink ? "with sink" : "whole body");
      auto r = MakeClient(srv.url(), o).Post("/query", "", "",
                                             sink ? BodySink([](auto&, auto) { return Error(); }) : BodySink());
      ASSERT_FALSE(r.ok());
      std::string want = c.want;
      want.replace(want.find('P'), 1, std::to_string(srv.port()));
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

TEST(Client, ConnectFailures) {
  int port = ClosedPort();
  auto refused = MakeClient("http://127.0.0.1:" + std::to_string(port)).Post("/", "", "");
  ASSERT_FALSE(refused.ok());
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The address appears twice: once for the server as a whole and once for the single endpoint
  // tried.
  EXPECT_EQ(refused.error().message(),
            "http client: cannot connect to " + addr + ": " + addr + " connection refused");

  // Names under .invalid never resolve. Only the prefix is checked, because the rest may be a
  // system message.
  auto unknown = MakeClient("http://nosuch.invalid:8086").Post("/", "", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message().starts_with("http client: cannot resolve nosuch.invalid: "))
      << unknown.error().message();
}

}  // namespace
}  // namespace platform::http
