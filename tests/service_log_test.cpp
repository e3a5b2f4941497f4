// The service's log as a process shows it: a long value's line is cut at the bound, and lines
// still queued when the service gets TERM are written before it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace {

using testsupport::Curl;
using testsupport::Exit;
using testsupport::Filter;
using testsupport::TempDir;

// A home with one small table and one plain listener on a free port.
struct Home {
  TempDir dir;
  int port = testsupport::FreePort();
  Home() {
    dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http",
        "BindHost": "127.0.0.1", "Port": )" + std::to_string(port) + R"(, "ReadTimeout": "30s"}]}, "DataDir": "data"})");
    dir.Write("config/schema.json",
              R"({"Tables": [{"Name": "t", "Filename": "t.csv", "ColumnDefinitions": "Name Text"}]})");
    dir.Write("data/t.csv", "Name\na\n");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // POSTs `target` as a query, the body from a file (a long one does not fit on a command line).
  Exit query(const std::string& target) const {
    const std::string body = dir.Write("body.json", R"({"targets": [{"target": ")" + target + R"("}]})");
    return Curl({"-X", "POST", url("/filter/query"), "--data-binary", "@" + body});
  }
};

bool started(Filter& f, const Home& h) {
  return f.WaitFor("Created Listener") && testsupport::Listening(h.port);
}

// The request's record is logged with its target: a target of a megabyte (within the statement
// bound of a mebibyte) gives a line of the
// 256 KiB bound and a note of the rest, and the query is answered as ever.
TEST(ServiceLog, LongRequestValueIsCutInItsLine) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(started(f, h)) << f.process().Out() << f.process().Err();
  const std::string target = "select 'long' -- " + std::string(1000000, 'x');
  Exit got = h.query(target);
  EXPECT_NE(got.out.find(R"(["long"])"), std::string::npos) << got.out.substr(0, 300) << got.err;
  ASSERT_TRUE(f.WaitFor("bytes left out]")) << f.process().Out().substr(0, 2000);

  std::string cut;
  std::istringstream lines(f.process().Out());
  for (std::string l; std::getline(lines, l);) {
    if (l.find("bytes left out]") != std::string::npos) cut = l;
  }
  EXPECT_LT(cut.size(), (256u << 10) + 200) << cut.substr(0, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cut, m, std::regex(R"(xxx \[\.\.\. (\d+) bytes left out\])"))) << cut.substr(0, 200);
  // What is left out is the rest of the target and the little of the record after it.
  const size_t leftOut = std::stoul(m[1]);
  EXPECT_GE(leftOut, target.size() - (256u << 10));
  EXPECT_LE(leftOut, target.size() - (256u << 10) + 4096);
}

// The test reads none of the service's output while it answers: the pipe fills, and the lines of
// the requests wait in the log's queue. TERM then ends the service only once they are written,
// with a line that says so; the process still ends by the signal.
TEST(ServiceLog, TermWritesTheQueuedLinesFirst) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(started(f, h)) << f.process().Out() << f.process().Err();
  constexpr int kRequests = 100;
  const std::string padding(20 << 10, 'p');  // 2 MB of lines in all: beyond the pipe, within the queue
  for (int i = 0; i < kRequests; ++i) {
    Exit got = h.query("select 'mark-" + std::to_string(i) + "' -- " + padding);
    ASSERT_NE(got.out.find("mark-" + std::to_string(i)), std::string::npos) << got.out.substr(0, 300) << got.err;
  }
  f.process().Kill(SIGTERM);
  Exit e = f.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(e.signal, SIGTERM);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(e.out.find("select 'mark-" + std::to_string(i) + "' -- "), std::string::npos);
  }
  EXPECT_NE(e.out.find("Exit on SIGTERM"), std::string::npos) << e.out.substr(e.out.size() - std::min<size_t>(e.out.size(), 500));
}

}  // namespace
