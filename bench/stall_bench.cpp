// What one slow party costs everyone else: the latency of another client's `select 1` (one
// keep-alive connection, a request every 10 ms) measured against the real filter binary
//   1. while one client reads a 100 MB table answer at 100 KB/s, and
//   2. while a report waits 5 s for InfluxDB (a stand-in that answers each query after 5 s), and
//   3. while 1,000 clients trickle their request heads, each a byte a second.
// Prints p50, p99 and the maximum for each, with the goal: p99 under 100 ms (50 ms for the third,
// whose line also gives the most threads the service had against those it had before, the goal
// no more than 10 above). A request
// that gets no answer within 10 s counts as 10 s and is reported as timed out.
//
// usage: stall_bench [seconds per scenario (20)] [answer MB (100)]
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/test_support.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::http::testutil::RawClient;
using platform::http::testutil::StandIn;

std::string QueryRequest(const std::string& target, bool close) {
  std::string body = R"({"targets": [{"target": ")" + target + R"("}]})";
  return std::string("POST /filter/query HTTP/1.1\r\nHost: b\r\n") + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one answer with a Content-Length from `c`; false when it does not come whole.
bool ReadAnswer(RawClient& c) {
  std::string head = c.ReadUntil("\r\n\r\n");
  size_t end = head.find("\r\n\r\n");
  size_t at = head.find("Content-Length: ");
  if (end == std::string::npos || at == std::string::npos || !head.starts_with("HTTP/1.1 200")) return false;
  size_t want = std::stoul(head.substr(at + 16));
  std::string body = head.substr(end + 4);
  char buf[4096];
  while (body.size() < want) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return body.ends_with("[\"1\"]\n\t ]\n  }\n]\n");
}

struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

// `select 1` every 10 ms for `seconds`, on one connection (a new one after a failure).
Figures MeasureSelectOne(int port, int seconds, testsupport::Filter& f) {
  Figures out;
  auto until = Clock::now() + std::chrono::seconds(seconds);
  auto c = std::make_unique<RawClient>(port);
  const std::string request = QueryRequest("select 1 as one", false);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    bool ok = c->Send(request) && ReadAnswer(*c);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.ms.push_back(ms);
    if (!ok) {
      ++out.failed;
      c = std::make_unique<RawClient>(port);
    }
    (void)f.process().Out();  // keeps the service's log pipe from filling up
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// `alsoMet`: the scenario's other goal, if any.
void Print(const char* what, Figures fig, const std::string& extra, double goalMs = 100, bool alsoMet = true) {
  std::sort(fig.ms.begin(), fig.ms.end());
  auto pct = [&](double p) {
    return fig.ms.empty() ? 0.0 : fig.ms[std::min(fig.ms.size() - 1, static_cast<size_t>(p * fig.ms.size()))];
  };
  double p99 = pct(0.99);
  std::printf("%-44s n=%zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms  timed out %d  %s  (%s)\n", what, fig.ms.size(),
              pct(0.5), p99, fig.ms.empty() ? 0.0 : fig.ms.back(), fig.failed,
              p99 < goalMs && fig.failed == 0 && alsoMet ? "goal met" : "GOAL MISSED", extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  long long answerMB = argc > 2 ? std::atoll(argv[2]) : 100;
  if (seconds <= 0 || answerMB <= 0) {
    std::fprintf(stderr, "usage: stall_bench [seconds per scenario] [answer MB]\n");
    return 2;
  }
  testsupport::TempDir home, tmp;
  int port = testsupport::FreePort();
  home.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": )"
                                   R"("127.0.0.1", "Port": )" + std::to_string(port) + R"(}]}, "DataDir": "data"})");
  home.Write("config/schema.json", R"({"Tables": [
    {"Name": "Big", "Filename": "big.csv", "ColumnDefinitions": "ID Integer, Name Text, Note Text"}],
    "NumberColumns": ["id"]})");
  // Rows of about 1,000 bytes in the answer.
  const long long rows = answerMB * 1000;
  {
    std::ofstream csv(home.Write("data/big.csv", ""), std::ios::binary);
    csv << "ID,Name,Note\n";
    const std::string note(960, 'n');
    for (long long i = 1; i <= rows; ++i) csv << i << ",site " << i << "," << note << "\n";
  }

  // A stand-in InfluxDB that answers every query, with no points, after 5 s.
  StandIn influx([](StandIn&, int fd) {
    if (StandIn::ReadHead(fd).empty()) return;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    StandIn::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"results\":[{\"statement_id\":0}]}\n");
  });

  testsupport::Filter f(home.path(), {{"TMPDIR", tmp.path()}, {"VARNOK_INFLUX_URL", influx.url()}});
  if (!f.WaitFor("Successfully loaded " + std::to_string(rows) + " records", std::chrono::minutes(5)) ||
      !f.WaitFor("Created Listener")) {
    std::fprintf(stderr, "the filter did not start:\n%s%s\n", f.process().Out().c_str(), f.process().Err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the listener opens just after its line
  Print("select 1, nobody else", MeasureSelectOne(port, std::min(seconds, 5), f), "baseline");

  {
    // 1. The slow reader: 10 KB every 100 ms, with a small receive buffer.
    std::atomic<bool> stop{false};
    std::atomic<long long> read{0};
    RawClient slow(port);
    int small = 64 << 10;
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.Send(QueryRequest("select * from Big", true));
    std::thread reader([&] {
      char buf[10 << 10];
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ssize_t n = ::recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) read += n;
        if (n == 0) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the answer is under way
    Figures fig = MeasureSelectOne(port, seconds, f);
    stop = true;
    reader.join();
    Print("select 1, one client reading at 100 KB/s", fig,
          std::to_string(answerMB) + " MB answer, " + std::to_string(read / 1000) + " KB of it read meanwhile");
  }

  {
    // 2. Reports that wait 5 s for InfluxDB, one after another on another connection.
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread reporter([&] {
      while (!stop) {
        RawClient c(port);
        c.Send(QueryRequest("!<<PartnerSites(1, 101)>>", true));
        std::string answer;
        char buf[4096];
        for (;;) {
          pollfd p{c.fd(), POLLIN, 0};
          if (stop || ::poll(&p, 1, 100) < 0) break;
          if (p.revents == 0) continue;
          if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) break;
        }
        ++reports;
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the first report is waiting
    Figures fig = MeasureSelectOne(port, seconds, f);
    stop = true;
    reporter.join();
    Print("select 1, a report waiting 5 s for InfluxDB", fig,
          std::to_string(influx.accepted()) + " InfluxDB queries held 5 s each");
  }

  {
    // 3. Slow heads: 1,000 clients, each sending a byte of its head a second (spread over the
    // second), a head too long to end within the scenario and its 60 s header deadline.
    constexpr int kSlow = 1000;
    const pid_t pid = f.process().pid();
    const size_t before = testsupport::ThreadsOf(pid);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<RawClient>(port));
    const std::string head = "GET /filter HTTP/1.1\r\nHost: b\r\nX-Slow: " + std::string(200, 's');
    std::atomic<bool> stop{false};
    std::atomic<size_t> most{before};
    std::thread trickler([&] {
      for (size_t at = 0; !stop && at < head.size(); ++at) {
        auto second = Clock::now() + std::chrono::seconds(1);
        for (int i = 0; i < kSlow && !stop; ++i) {
          slow[i]->Send(head.substr(at, 1));
          if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        most = std::max(most.load(), testsupport::ThreadsOf(pid));
        std::this_thread::sleep_until(second);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every slow head has begun
    Figures fig = MeasureSelectOne(port, seconds, f);
    stop = true;
    trickler.join();
    Print("select 1, 1,000 clients trickling their heads", fig,
          "service threads: " + std::to_string(before) + " before, at most " + std::to_string(most.load()) + " during",
          50, most <= before + 10);
  }
  return 0;
}
