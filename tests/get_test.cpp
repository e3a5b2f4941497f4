// The Get command through the service: the real binary on a temporary home, resource programs
// written into that home, targets sent with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Curl;
using testsupport::Exit;
using testsupport::Filter;
using testsupport::FreePort;
using testsupport::TempDir;

// A home with the table Sites (loaded at start-up) and one plain listener on a free port.
struct Home {
  TempDir dir;
  int port = FreePort();
  Home() {
    dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": "127.0.0.1", "Port": )" +
                                        std::to_string(port) + R"(}]}, "DataDir": "data"})");
    dir.Write("config/schema.json",
              R"({"Tables": [{"Name": "Sites", "Filename": "sites.csv", "ColumnDefinitions": "SiteID Text"}]})");
    dir.Write("data/sites.csv", "SiteID\nA1\nB2\n");
  }
  // config/<name>.json running prog/<name>.sh, which regenerates the table Sites.
  std::string Resource(const std::string& name, const std::string& script) {
    std::string prog = dir.Write("prog/" + name + ".sh", "#!/bin/sh\n" + script);
    fs::permissions(prog, fs::perms::owner_all);
    dir.Write("config/" + name + ".json", R"({"Path": ")" + dir / "prog" + R"(", "Command": ")" + name +
                                              R"(.sh", "Table": {"Name": "Sites", "Filename": ")" +
                                              dir / "data/sites.csv" + R"(", "ColumnDefinitions": "SiteID Text"}})");
    return prog;
  }
  // The answer's body and status code.
  std::pair<std::string, std::string> Query(const std::string& target) const {
    Exit e = Curl({"-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                   "http://127.0.0.1:" + std::to_string(port) + "/filter/query", "-d",
                   R"({"targets": [{"target": ")" + target + R"("}]})"});
    size_t cut = e.out.rfind('\n');
    return {e.out.substr(0, cut), e.out.substr(cut + 1)};
  }
};

std::string siteRows(const std::string& rows) {
  return "[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n{ \"text\": \"SiteID\",\"type\":\"text\" }\n ],\n"
         "    \"rows\": [\n\t" + rows + "\n\t ]\n  }\n]\n";
}

TEST(GetService, RefreshesTheTableThatTheSqlAfterItReads) {
  Home h;
  h.Resource("sites", "printf 'SiteID\\n%s\\nZ9\\n' \"$1\" > ../data/sites.csv\n");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
  ASSERT_TRUE(testsupport::Listening(h.port));
  EXPECT_EQ(h.Query("select SiteID from Sites").first, siteRows(R"(["A1"],["B2"])"));
  auto [body, code] = h.Query("!<<Get(sites, C3)>>; select SiteID from Sites");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(body, siteRows(R"(["C3"],["Z9"])"));
}

TEST(GetService, ProgramHoldsNoDescriptorOfTheService) {
  Home h;
  // Lists the program's own descriptors as the table's rows, before the shell opens any of its
  // own for a redirection. The glob's directory descriptor is closed again before each entry is
  // tested. The program is found through PATH and runs in the service's directory, the home.
  h.dir.Write("config/fds.json", R"({"Path": "", "Command": "sh", "Args": ["-c", )"
                                 R"("l=; for f in /proc/$$/fd/*; do [ -e \"$f\" ] && l=\"$l fd${f##*/}\"; done; )"
                                 R"(printf 'SiteID\\n' > data/sites.new; for x in $l; do echo $x >> data/sites.new; done; )"
                                 R"(mv data/sites.new data/sites.csv"],)"
                                 R"( "Table": {"Name": "Sites", "Filename": "data/sites.csv", "ColumnDefinitions": "SiteID Text"}})");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
  ASSERT_TRUE(testsupport::Listening(h.port));
  // The service itself holds more: its listening socket and the client's connection at least.
  size_t own = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(f.process().pid()) + "/fd")) ++own;
  EXPECT_GE(own, 4u);
  EXPECT_EQ(h.Query("!<<Get(fds)>>; select SiteID from Sites").first, siteRows(R"(["fd0"],["fd1"],["fd2"])"));
}

TEST(GetService, FailingProgramIsPrintedLoggedAndReturned) {
  struct Case {
    const char* name;
    const char* script;
    bool wrote;
  } cases[] = {
      {"noisy", "echo to out\necho to err >&2\nexit 1\n", true},
      {"silent", "exit 1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    std::string prog = h.Resource(c.name, c.script);
    Filter f(h.dir.path());
    ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
    ASSERT_TRUE(testsupport::Listening(h.port));
    auto [body, code] = h.Query(std::string("!<<Get(") + c.name + ", a b)>>");
    EXPECT_EQ(code, "500");
    EXPECT_EQ(body, "error execution query\n");
    ASSERT_TRUE(f.WaitFor("failed to execute command " + prog + ": exit status 1")) << f.process().Out();
    ASSERT_TRUE(f.WaitFor("Function Get completed in "));
    std::string out = f.process().Out(), err = f.process().Err();
    EXPECT_EQ(out.find(prog + ", [a b]\n") != std::string::npos, c.wrote) << out;
    EXPECT_EQ(err.find("[------------------output  to out\nto err\n]\n") != std::string::npos, c.wrote) << err;
    if (!c.wrote) {
      EXPECT_EQ(err.find("------------------output"), std::string::npos) << err;
    }
    // The table is as it was.
    EXPECT_EQ(h.Query("select SiteID from Sites").first, siteRows(R"(["A1"],["B2"])"));
  }
}

// The service's peak resident memory in KiB (VmHWM).
long PeakKiB(int pid) {
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Programs that never end and programs that leave a child holding their output: each Get ends
// in bounded time, and the service goes on serving.
TEST(GetService, ProgramsThatDoNotEndOrLeaveAChildDoNotHoldTheCall) {
  Home h;
  std::string sleeper = h.Resource("sleeper", "echo going to sleep\nsleep 600 &\nsleep 600\n");
  h.Resource("leaver", "printf 'SiteID\\nL1\\n' > ../data/sites.csv\n(sleep 20; echo never) &\nexit 0\n");
  Filter f(h.dir.path(), {{"VARNOK_GET_TIMEOUT", "1s"}});
  ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
  ASSERT_TRUE(testsupport::Listening(h.port));
  EXPECT_TRUE(f.WaitFor("Get programs' time limit 1s"));

  // Twice: the first call's limit frees the resource for the second.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [body, code] = h.Query("!<<Get(sleeper)>>");
    EXPECT_EQ(code, "500");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_TRUE(f.WaitFor("failed to execute command " + sleeper +
                        ": time limit of 1s reached: process group killed (VARNOK_GET_TIMEOUT)"));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Query("!<<Get(leaver)>>; select SiteID from Sites").first, siteRows(R"(["L1"])"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A program that writes 200 MB and fails: its first and last 64 KiB are logged with the count of
// what was left out, and the service's memory does not grow with the output.
TEST(GetService, AFloodOfOutputIsKeptInBoundedMemory) {
  Home h;
  std::string flood = h.Resource("flood", "echo first\nhead -c 200000000 /dev/zero | tr '\\0' x\necho\necho last\nexit 1\n");
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
  ASSERT_TRUE(testsupport::Listening(h.port));
  const long before = PeakKiB(f.process().pid());
  EXPECT_EQ(h.Query("!<<Get(flood)>>").second, "500");
  ASSERT_TRUE(f.WaitFor("failed to execute command " + flood + ": exit status 1")) << f.process().Err();
  EXPECT_TRUE(f.WaitFor("[------------------output  first\n"));
  EXPECT_TRUE(f.WaitFor("\n[... " + std::to_string(6 + 200000000 + 1 + 5 - 2 * 65536) +
                        " bytes of output left out ...]\n"));
  EXPECT_TRUE(f.WaitFor("xxxx\nlast\n]"));
  // Far below the output's size (the whole capture peaked near 1 GiB).
  EXPECT_LT(PeakKiB(f.process().pid()) - before, 64 * 1024) << "before " << before << " KiB";
  EXPECT_EQ(h.Query("select SiteID from Sites").first, siteRows(R"(["A1"],["B2"])"));
}

TEST(GetService, ExampleHomeRefreshesItsTableOfRefreshTimes) {
  TempDir dir;
  fs::copy(testsupport::ExamplesHome(), dir.path(), fs::copy_options::recursive);
  int port = FreePort();
  dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "Port": )" +
                                      std::to_string(port) + R"(}]}, "DataDir": "data"})");
  Filter f(dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
  ASSERT_TRUE(testsupport::Listening(port));
  auto query = [&] {
    return Curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/filter/query", "-d",
                 R"({"targets": [{"target": "!<<Get(refreshes, readme)>>; select RefreshedAt, Requester, SiteCount from RefreshTimes order by RefreshedAt desc limit 2"}]})"})
        .out;
  };
  std::string first = query();
  // The new row's time is the moment of the refresh; it is checked for form and then set aside.
  std::regex newRow(R"re(\["\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","readme",12\])re");
  EXPECT_EQ(std::regex_replace(first, newRow, "NEW"),
            "[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n"
            R"({ "text": "RefreshedAt","type":"text" },{ "text": "Requester","type":"text"  },{ "text": "SiteCount","type":"number"  })"
            "\n ],\n    \"rows\": [\n\tNEW,[\"2021-02-01T09:50:12Z\",\"setup\",12]\n\t ]\n  }\n]\n");
  // Within the minute of its reuse age the table is kept as it is.
  EXPECT_EQ(query(), first);
  EXPECT_TRUE(f.WaitFor("Resource RefreshTimes not old enough, using what we have")) << f.process().Out();
}

}  // namespace
