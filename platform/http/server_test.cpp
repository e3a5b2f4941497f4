#include "platform/http/server.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/http/test_support.h"

// GCC 12 with the sanitizers takes the empty optional TLS settings copied with ServerOptions
// for uninitialized; a false alarm about the standard library's code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace platform::http {
namespace {

using testutil::RawClient;
using testutil::ReadFile;
using testutil::RunCommand;
using testutil::RunningServer;
using testutil::TempDir;

// Rows of varying length, like a table answer: written one Write per row, with an occasional
// block larger than the response buffer.
std::string StreamRow(int i) {
  if (i % 5000 == 4999) return std::string(100000 + i % 7, static_cast<char>('a' + i % 26));
  return "row " + std::to_string(i) + std::string(static_cast<size_t>(i % 53), 'x') + "\n";
}
constexpr int kStreamRows = 400000;

std::string ExpectedStream() {
  std::string all;
  for (int i = 0; i < kStreamRows; ++i) all += StreamRow(i);
  return all;
}

// A handler for the paths the tests below use.
void TestHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/small") {
    (void)w.Write("hello");
  } else if (r.path == "/empty") {
  } else if (r.path == "/created") {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(201);
    (void)w.Write("{}");
  } else if (r.path == "/big") {
    (void)w.Write(std::string(100000, 'b'));
  } else if (r.path == "/stream") {
    for (int i = 0; i < kStreamRows; ++i) {
      if (w.Write(StreamRow(i))) return;
    }
  } else if (r.path == "/peer") {
    (void)w.Write(r.remoteAddr);
  } else if (r.path.starts_with("/echo")) {
    (void)w.Write(r.method + "|" + r.path + "|" + r.rawPath + "|" + r.query + "|" + r.host + "|" +
            r.header.Get("x-test") + "|" + r.body + "|" + (r.tls ? "tls" : "plain") + "|" +
            std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor));
  } else if (r.path == "/boom-early") {
    throw std::runtime_error("early failure");
  } else if (r.path == "/boom-late") {
    (void)w.Write(std::string(100000, 'z'));
    throw std::runtime_error("late failure");
  } else {
    NotFound(w, r);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  std::string Curl(const std::string& args) {
    return RunCommand("curl -sS --max-time 20 " + args).output;
  }
  RunningServer server_{TestHandler};
  TempDir dir_;
};

TEST_F(ServerTest, AnswerFramingAndDefaultHeaders) {
  struct Case {
    std::string path;
    std::vector<std::string> present, absent;
    std::string body;
  };
  const Case cases[] = {
      {"/small",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n",
        "Content-Type: text/plain; charset=utf-8\r\n", "Date: "},
       {"Transfer-Encoding"},
       "hello"},
      {"/empty", {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}, {"Content-Type"}, ""},
      {"/created",
       {"HTTP/1.1 201 Created\r\n", "Content-Type: application/json\r\n", "Content-Length: 2\r\n"},
       {"text/plain"},
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string headers = dir_.File("headers");
    std::string body = Curl("-D " + headers + " " + server_.url(c.path));
    std::string head = ReadFile(headers);
    for (const std::string& s : c.present) EXPECT_NE(head.find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(head.find(s), std::string::npos) << s;
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // The peer address includes the client's port: equal answers mean one connection.
  auto r = RunCommand("curl -sS -v --max-time 20 " + server_.url("/peer") + " -o " +
                      dir_.File("1") + " " + server_.url("/peer") + " -o " + dir_.File("2") + " " +
                      server_.url("/peer") + " -o " + dir_.File("3"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string first = ReadFile(dir_.File("1"));
  EXPECT_TRUE(first.starts_with("127.0.0.1:")) << first;
  EXPECT_EQ(ReadFile(dir_.File("2")), first);
  EXPECT_EQ(ReadFile(dir_.File("3")), first);
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos);
}

TEST_F(ServerTest, HeadAnswersWithoutBody) {
  RawClient c(server_.port());
  // Pipelined: any body bytes after the HEAD answer would show up before the second status line.
  c.Send(
      "HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n"
      "HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string all = c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  size_t second = all.find("\r\n\r\n") + 4;
  size_t third = all.find("\r\n\r\n", second) + 4;
  std::string head1 = all.substr(0, second), head2 = all.substr(second, third - second);
  EXPECT_TRUE(head1.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_NE(head1.find("Content-Length: 100000\r\n"), std::string::npos) << head1;
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_EQ(head2.find("Content-Length"), std::string::npos) << head2;
  std::string rest = all.substr(third);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nhello")) << rest;
}

TEST_F(ServerTest, LargeAnswerStreamsChunkedAndIntact) {
  std::string headers = dir_.File("headers"), body = dir_.File("body");
  auto r = RunCommand("curl -sS --max-time 60 -D " + headers + " -o " + body + " " +
                      server_.url("/stream"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string head = ReadFile(headers);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  std::string got = ReadFile(body);
  std::string want = ExpectedStream();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(ServerTest, Http10ClientGetsCloseDelimitedStream) {
  RawClient c(server_.port());
  c.Send("GET /stream HTTP/1.0\r\n\r\n");
  bool closed = false;
  std::string all = c.ReadAll(&closed);
  ASSERT_TRUE(closed);
  size_t bodyStart = all.find("\r\n\r\n") + 4;
  std::string head = all.substr(0, bodyStart);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(all.substr(bodyStart) == ExpectedStream());
}

TEST_F(ServerTest, RequestReachesHandlerWhole) {
  std::string body =
      Curl("-H 'X-Test: yes' --data-binary 'a=1&b' '" + server_.url("/echo/a%20b?x=%201&y") + "'");
  EXPECT_EQ(body, "POST|/echo/a b|/echo/a%20b|x=%201&y|127.0.0.1:" +
                      std::to_string(server_.port()) + "|yes|a=1&b|plain|1.1");
}

TEST_F(ServerTest, HandlerFailureEndsOnlyItsOwnRequest) {
  // A second, kept-alive connection is open while the handlers fail.
  RawClient other(server_.port());
  other.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(other.ReadUntil("hello").ends_with("hello"));

  // Nothing sent yet: the client gets an empty reply (curl exit 52).
  auto early = RunCommand("curl -sS --max-time 20 " + server_.url("/boom-early"));
  EXPECT_EQ(early.status, 52) << early.output;
  // Part of a chunked answer sent: the client sees it cut short, no final chunk (curl exit 18).
  auto late = RunCommand("curl -sS --max-time 20 -o /dev/null " + server_.url("/boom-late"));
  EXPECT_EQ(late.status, 18) << late.output;

  other.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(other.ReadUntil("hello").ends_with("hello"));
  EXPECT_EQ(Curl(server_.url("/small")), "hello");

  auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("early failure"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("late failure"), std::string::npos) << log[1];
  EXPECT_NE(log[0].find("127.0.0.1:"), std::string::npos) << log[0];
}

TEST_F(ServerTest, HeaderSizeLimit) {
  std::string file = dir_.Write("header", "X-Big: " + std::string(900 * 1024, 'h') + "\n");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H @" + file + " " + server_.url("/small")),
            "200");

  // curl will not send more than 1 MiB of header, so the refused case goes by hand. The answer
  // must arrive although the server stops reading half-way.
  RawClient c(server_.port());
  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: t\r\nX-Big: " +
                     std::string(2 * 1024 * 1024, 'h') + "\r\n\r\n"));
  bool closed = false;
  std::string answer = c.ReadAll(&closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large")) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string want =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /small HTTP/1.1\r\n\r\n",                        // HTTP/1.1 without Host
      "GET /small HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",              // bad escape
      "GET /small HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
  };
  for (const std::string& req : requests) {
    SCOPED_TRACE(req);
    bool closed = false;
    EXPECT_EQ(RawClient::RoundTrip(server_.port(), req, &closed), want);
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerTest, WriteReportsTheTransportErrorOnceTheClientLeft) {
  std::promise<std::pair<std::string, std::string>> seen;
  RunningServer s([&](ResponseWriter& w, Request&) {
    Error first;
    for (int i = 0; i < 100000 && !first; ++i) first = w.Write(std::string(65536, 'x'));
    Error again = w.Write("more");
    seen.set_value({first.message(), again.message()});
  });
  {
    RawClient c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    c.ReadUntil("\r\n\r\n");
  }
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [first, again] = result.get();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(again, first);
}

// Writes the stream under NoWait and returns the first write error, if any.
Error WriteStreamWithoutWaiting(ResponseWriter& w) {
  NoWait noWait(w);
  for (int i = 0; i < kStreamRows; ++i) {
    if (Error err = w.Write(StreamRow(i))) return err;
  }
  return {};
}

// A server whose handler writes the stream under NoWait and then `tail` with waiting on, and a
// client that has asked for the answer and reads nothing until the test says so.
class NoWaitStream {
 public:
  NoWaitStream(const ServerOptions& opts, std::string tail)
      : tail_(std::move(tail)),
        server_(
            [this](ResponseWriter& w, Request&) {
              Error err = WriteStreamWithoutWaiting(w);
              written_.set_value(err.message());
              if (!tail_.empty()) (void)w.Write(tail_);
            },
            opts),
        client_(server_.port()) {
    client_.Send("GET / HTTP/1.0\r\nHost: t\r\n\r\n");
  }
  // The stream's first write error ("" for none), once the handler has written all of it.
  std::future<std::string>& written() { return done_; }
  RawClient& client() { return client_; }
  const RunningServer& server() const { return server_; }

 private:
  std::string tail_;
  std::promise<std::string> written_;
  std::future<std::string> done_ = written_.get_future();
  RunningServer server_;
  RawClient client_;
};

// Whether some line of `log` contains `part`.
bool Logged(const std::vector<std::string>& log, std::string_view part) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// When the rest of an answer cannot be kept, the handler is not made to wait for the client:
// its write fails at once, the client sees a cut answer, and a line says why.
TEST(ServerNoWaitTest, AnAnswerWhoseRestCannotBeKeptIsCut) {
  struct Case {
    const char* name;
    std::size_t fileBytes;
    const char* tmpdir;  // under the test's temporary directory
    std::size_t budgetMemory, budgetFile;
    const char* why;
  } cases[] = {
      {"the file at its bound", 2 << 20, "", SIZE_MAX, SIZE_MAX, "spill file full: "},
      {"no file to be had", SIZE_MAX, "/missing", SIZE_MAX, SIZE_MAX, "open "},
      {"the server's disk budget spent", SIZE_MAX, "", 0, 3 << 20, "spill budget spent: "},
  };
  ASSERT_GT(ExpectedStream().size(), 8u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TmpdirOverride tmp;
    ::setenv("TMPDIR", (tmp.path() + c.tmpdir).c_str(), 1);
    ServerOptions opts;
    opts.SpillMemoryBytes = 1 << 20;
    opts.SpillFileBytes = c.fileBytes;
    opts.Spills = std::make_shared<SpillBudget>(c.budgetMemory, c.budgetFile);
    std::optional<NoWaitStream> stream(std::in_place, opts, "tail");
    auto& done = stream->written();
    // The client has read nothing: a handler that waited for it would never get here.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(done.get(), "");
    bool closed = false;
    std::string all = stream->client().ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(all.size(), ExpectedStream().size());
    EXPECT_TRUE(Logged(stream->server().log(), std::string("cut: no room to keep what the client has not taken: ") + c.why));
    stream.reset();
    EXPECT_EQ(testutil::DeletedFilesIn(tmp.path()), 0);
    EXPECT_EQ(opts.Spills->MemoryUsed(), 0u);
    EXPECT_EQ(opts.Spills->FileUsed(), 0u);
  }
}

// The budget is shared: what one slow client keeps is not there for another, while each
// connection's own bounds would let both keep their whole answer.
TEST(ServerNoWaitTest, ConnectionsShareTheBudgetForKeptBytes) {
  testutil::TmpdirOverride tmp;
  const std::size_t stream = ExpectedStream().size();
  ServerOptions opts;
  opts.SpillMemoryBytes = 4 << 20;
  opts.Spills = std::make_shared<SpillBudget>(4 << 20, stream);
  NoWaitStream first(opts, "");
  ASSERT_EQ(first.written().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(first.written().get(), "");
  EXPECT_GT(opts.Spills->MemoryUsed() + opts.Spills->FileUsed(), stream / 2);

  NoWaitStream second(opts, "");
  ASSERT_EQ(second.written().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(second.written().get(), "");
  bool closed = false;
  EXPECT_LT(second.client().ReadAll(&closed).size(), stream);
  EXPECT_TRUE(closed);

  // The first client still gets its whole answer; then the budget is whole again.
  std::string all = first.client().ReadAll(&closed);
  EXPECT_TRUE(closed);
  size_t body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(all.substr(body + 4) == ExpectedStream());
  EXPECT_EQ(opts.Spills->MemoryUsed(), 0u);
  EXPECT_EQ(opts.Spills->FileUsed(), 0u);
}

TEST(ServerNoWaitTest, WritesDoNotWaitForTheClientAndArriveWholeAndInOrder) {
  testutil::TmpdirOverride tmp;
  ServerOptions opts;
  opts.SpillMemoryBytes = 1 << 20;
  NoWaitStream stream(opts, "tail");
  // The client has read nothing, yet every row of the stream has been written: what the
  // socket did not take was kept, beyond the memory bound in an unlinked file under TMPDIR.
  auto& done = stream.written();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), "");
  EXPECT_EQ(testutil::DeletedFilesIn(tmp.path()), 1);
  bool closed = false;
  std::string all = stream.client().ReadAll(&closed);
  EXPECT_TRUE(closed);
  size_t body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string got = all.substr(body + 4);
  std::string want = ExpectedStream() + "tail";
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(testutil::DeletedFilesIn(tmp.path()), 0);
}

TEST(ServerNoWaitTest, KeptBytesThatDoNotMoveCutTheClientOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds writeTimeout, writeStall;
  } cases[] = {
      {"whole-answer write timeout", std::chrono::milliseconds(300), std::chrono::seconds(60)},
      {"stall timeout", std::chrono::milliseconds(0), std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TmpdirOverride tmp;
    ServerOptions opts;
    opts.SpillMemoryBytes = 1 << 20;
    opts.WriteTimeout = c.writeTimeout;
    opts.WriteStallTimeout = c.writeStall;
    std::promise<std::string> failed;
    RunningServer s(
        [&](ResponseWriter& w, Request&) {
          Error err = WriteStreamWithoutWaiting(w);
          NoWait noWait(w);
          // Keeps writing, a piece that reaches the socket every 10 ms, until the writer gives
          // the client up.
          const std::string more(64 << 10, 'm');
          for (int i = 0; i < 3000 && !err; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            err = w.Write(more);
          }
          failed.set_value(err.message());
        },
        opts);
    RawClient client(s.port());
    client.Send("GET / HTTP/1.0\r\nHost: t\r\n\r\n");
    auto result = failed.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(result.get(), "");
    // What was kept is dropped with the connection.
    EXPECT_EQ(testutil::DeletedFilesIn(tmp.path()), 0);
    bool closed = false;
    std::string all = client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(all.size(), ExpectedStream().size());
  }
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ServerWorkersTest, ConnectionsBetweenRequestsHoldNoThread) {
  ServerOptions opts;
  opts.Workers = 2;
  RunningServer s(TestHandler, opts);
  size_t before = ThreadsOfThisProcess();
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) {
      if (round == 0) clients.push_back(std::make_unique<RawClient>(s.port()));
      RawClient& c = *clients[i];
      ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
      std::string answer = c.ReadUntil("hello");
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << "client " << i << " round " << round << ": " << answer;
    }
    // Every connection is open and waiting for its next request; only the workers (and at
    // most a few started while they were busy) have threads.
    EXPECT_LT(ThreadsOfThisProcess(), before + 20) << "round " << round;
  }
}

TEST(ServerWorkersTest, HeldWorkersDoNotKeepOthersWaiting) {
  ServerOptions opts;
  opts.Workers = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  RunningServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          released.wait();
        }
        (void)w.Write("done");
      },
      opts);
  // More held handlers than standing workers.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (int i = 0; i < 500 && holding < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(holding.load(), 4);
  // A new client, and one that was already connected, are answered while all of those wait.
  RawClient fresh(s.port());
  ASSERT_TRUE(fresh.Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(fresh.ReadUntil("done").starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(fresh.Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(fresh.ReadUntil("done").starts_with("HTTP/1.1 200 OK"));
  release.set_value();
  for (auto& c : held) {
    EXPECT_TRUE(c->ReadUntil("done").starts_with("HTTP/1.1 200 OK"));
  }
}

// Clients that send their request heads a byte at a time hold no worker while the heads are
// incomplete: other clients are answered and the threads stay near the standing workers. Each
// head is parsed when it is whole, and pipelined heads that arrive in pieces are served in order.
TEST(ServerWorkersTest, HeadsThatTrickleInHoldNoThread) {
  ServerOptions opts;
  opts.Workers = 2;
  RunningServer s(TestHandler, opts);
  size_t before = ThreadsOfThisProcess();
  const std::string head = "GET /small HTTP/1.1\r\nHost: t\r\n\r\n";
  constexpr int kClients = 100;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(s.port()));
  // Every client has begun its head; a worker that waited for one would be held by it.
  for (size_t at = 0; at + 4 < head.size(); ++at) {
    for (auto& c : clients) ASSERT_TRUE(c->Send(head.substr(at, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RawClient other(s.port());
  ASSERT_TRUE(other.Send(head));
  EXPECT_TRUE(other.ReadUntil("hello").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(ThreadsOfThisProcess(), before + 20);
  for (auto& c : clients) ASSERT_TRUE(c->Send(head.substr(head.size() - 4)));
  for (int i = 0; i < kClients; ++i) {
    std::string answer = clients[i]->ReadUntil("hello");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << "client " << i << ": " << answer;
  }
  // Two requests in one send, the second's head cut in the middle, then its rest.
  RawClient piped(s.port());
  ASSERT_TRUE(piped.Send(head + "GET /echo HTTP/1.1\r\nHo"));
  EXPECT_TRUE(piped.ReadUntil("hello").starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(piped.Send("st: h2\r\nX-Test: two\r\n\r\n"));
  EXPECT_NE(piped.ReadUntil("plain|1.1").find("|h2|two||plain|1.1"), std::string::npos);
}

// The header deadline counts from the head's first byte: a client that keeps sending header
// lines is cut when it passes, without an answer.
TEST(ServerLimitsTest, AHeadThatKeepsTricklingIsCutAtTheHeaderDeadline) {
  ServerOptions opts;
  opts.HeaderTimeout = std::chrono::milliseconds(300);
  RunningServer s(TestHandler, opts);
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\n"));
  bool cut = false;
  for (int i = 0; i < 300 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pollfd p{c.fd(), POLLIN, 0};
    cut = ::poll(&p, 1, 0) == 1 || !c.Send("X-Slow: " + std::to_string(i) + "\r\n");
  }
  EXPECT_TRUE(cut);
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(ServerLimitsTest, SlowOrIdleClientsAreCut) {
  ServerOptions opts;
  opts.ReadTimeout = std::chrono::milliseconds(300);
  opts.IdleTimeout = std::chrono::milliseconds(300);
  RunningServer s(TestHandler, opts);
  // A request whose header never completes is dropped without an answer (a body that stalls
  // is handed to the handler, below).
  bool cut = false;
  EXPECT_EQ(RawClient::RoundTrip(s.port(), "GET /small HTTP/1.1\r\nHost: t\r\n", &cut), "");
  EXPECT_TRUE(cut);
  // A kept-alive connection that stays idle is closed after its answer.
  RawClient c(s.port());
  c.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  bool closed = false;
  std::string all = c.ReadAll(&closed);
  EXPECT_TRUE(all.ends_with("hello")) << all;
  EXPECT_TRUE(closed);
}

TEST(ServerLimitsTest, BodyCutShortReachesTheHandlerWithTheReadError) {
  ServerOptions opts;
  opts.ReadTimeout = std::chrono::milliseconds(500);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // body and read error per request
  RunningServer s(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          seen.emplace_back(r.body, r.bodyError.message());
        }
        WriteError(w, r.bodyError ? "cut short" : "whole", 400);
      },
      opts);
  struct Case {
    const char* name;
    std::string request;
    bool halfClose;  // the client stops sending; otherwise it stalls
    std::string body, error;
  } cases[] = {
      {"shorter than Content-Length",
       "POST /q HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf", true, "half",
       "unexpected EOF"},
      {"chunked, ended inside a chunk",
       "POST /q HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nab", true,
       "helloab", "unexpected EOF"},
      {"chunked, ended before the last chunk",
       "POST /q HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
       "hello", "unexpected EOF"},
      {"stalled past the read timeout",
       "POST /q HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf", false, "half",
       "read tcp 127.0.0.1:" + std::to_string(s.port()) + "->127.0.0.1:\\d+: i/o timeout"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    ASSERT_TRUE(client.Send(c.request));
    if (c.halfClose) ::shutdown(client.fd(), SHUT_WR);
    // The handler's answer still reaches a client that can read, and the connection ends.
    bool closed = false;
    std::string answer = client.ReadAll(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ncut short\n")) << answer;
    EXPECT_TRUE(closed);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].first, c.body);
    EXPECT_TRUE(std::regex_match(seen[i].second, std::regex(c.error))) << seen[i].second;
  }
}

TEST(ServerLimitsTest, BodyLimitAnswers413) {
  ServerOptions opts;
  opts.MaxBodyBytes = 1024;
  RunningServer s(TestHandler, opts);
  TempDir dir;
  struct Case {
    size_t bytes;
    std::string extra, code;
  };
  const Case cases[] = {
      {1024, "", "200"},
      {1025, "", "413"},
      {1024, "-H 'Transfer-Encoding: chunked'", "200"},
      {4096, "-H 'Transfer-Encoding: chunked'", "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " " + c.extra);
    std::string body(c.bytes, 'b');
    std::string file = dir.Write("body", body);
    auto r = RunCommand("curl -sS --max-time 20 -o " + dir.File("answer") + " -w '%{http_code}' " +
                        c.extra + " --data-binary @" + file + " " + s.url("/echo"));
    EXPECT_EQ(r.output, c.code);
    // An accepted body reaches the handler whole.
    if (c.code == "200") {
      EXPECT_NE(ReadFile(dir.File("answer")).find("|" + body + "|"), std::string::npos);
    }
  }
}

TEST(ServerLimitsTest, ConnectionsBeyondTheCapWaitUntilOneEnds) {
  ServerOptions opts;
  opts.MaxConnections = 2;
  std::mutex mu;
  std::vector<std::string> served;
  RunningServer s(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          served.push_back(r.path);
        }
        (void)w.Write(r.path + ";");
      },
      opts);
  auto servedSoFar = [&] {
    std::lock_guard lock(mu);
    return served;
  };
  auto get = [](RawClient& c, const std::string& path) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.ReadUntil(path + ";");
  };
  std::optional<RawClient> a(std::in_place, s.port());
  RawClient b(s.port());
  EXPECT_TRUE(get(*a, "/a").ends_with("/a;"));
  EXPECT_TRUE(get(b, "/b").ends_with("/b;"));
  // The third connection is made (the system queues it) and sends its request...
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("GET /c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  // ...which stays unserved while a hundred later requests on a served connection are answered.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(get(b, "/b2").ends_with("/b2;"));
  std::vector<std::string> before = servedSoFar();
  EXPECT_EQ(std::count(before.begin(), before.end(), "/c"), 0);
  EXPECT_EQ(before.size(), 102u);
  // Once a connection ends, the waiting one is accepted and answered.
  a.reset();
  bool closed = false;
  std::string answer = c.ReadAll(&closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("/c;")) << answer;
  EXPECT_TRUE(closed);
  EXPECT_EQ(servedSoFar().back(), "/c");
}

TEST(ServerListenTest, ReportsErrorsAndServesEveryFamily) {
  RunningServer s(TestHandler);
  Server other(TestHandler);
  struct Case {
    std::string address;
    std::string part;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(s.port()), "bind: "},
      {"127.0.0.1:99999", "invalid port"},
      {"127.0.0.1", "missing port"},
      {"no-such-host.invalid:0", "lookup no-such-host.invalid"},
      {"[::1]:0", "not IPv4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Error err = other.Listen(c.address);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.part), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(c.address), std::string::npos) << err.message();
  }

  Server dual(TestHandler);
  ASSERT_FALSE(dual.Listen(":0", Network::kTCP));
  std::thread serving([&] { (void)dual.Serve(); });  // ends when the test stops it
  std::string port = std::to_string(dual.Port());
  EXPECT_EQ(RunCommand("curl -sS --max-time 20 http://127.0.0.1:" + port + "/small").output,
            "hello");
  // Machines without IPv6 fall back to IPv4 only; then there is nothing more to check.
  auto v6 = RunCommand("curl -sS --max-time 20 'http://[::1]:" + port + "/small'");
  if (v6.output.find("Couldn't connect") == std::string::npos) {
    EXPECT_EQ(v6.output, "hello");
  }
  dual.Stop();
  serving.join();
}

}  // namespace
}  // namespace platform::http
