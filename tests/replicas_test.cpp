// Two replicas of the built filter on one home's files behind a real nginx on loopback ports,
// configured with the README's "Running several replicas" block as it is written: both serve a
// rewritten file's new rows, and stopping one while requests flow loses none of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Exit;
using testsupport::Process;
using testsupport::TempDir;

// The nginx block of the README's section "Running several replicas".
std::string ReadmeNginxBlock() {
  std::ifstream in(README_FILE);
  std::string block;
  bool inSection = false, inBlock = false;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("## ")) inSection = l == "## Running several replicas";
    if (!inSection) continue;
    if (inBlock && l == "```") break;
    if (inBlock) block += l + "\n";
    if (l == "```nginx") inBlock = true;
  }
  return block;
}

// Replaces the one occurrence of `from` in `text`; fails the test when there is not exactly one.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in:\n" << text;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from << " twice in:\n" << text;
  text.replace(at, from.size(), to);
}

// The shared home's files: one table, rewritten by the test the way the README tells producers to.
class SharedFiles {
 public:
  SharedFiles() {
    dir_.Write("data/t.csv", "Name,Count\nold,1\n");
    // Modification times are compared to the second: the rewrite below must fall in another.
    fs::last_write_time(dir_ / "data/t.csv", fs::file_time_type::clock::now() - std::chrono::seconds(10));
    dir_.Write("schema.json", R"({"Tables": [{"Name": "t", "Filename": "t.csv",
                                              "ColumnDefinitions": "Name Text, Count Integer"}]})");
  }
  std::string Data() const { return dir_ / "data"; }
  std::string Schema() const { return dir_ / "schema.json"; }
  void Rewrite(const std::string& content) const {
    dir_.Write("data/.t.csv.new", content);
    fs::rename(dir_ / "data/.t.csv.new", dir_ / "data/t.csv");
  }

 private:
  TempDir dir_;
};

// One replica: its own configuration (its port) over the shared files, as on its own machine.
class Replica {
 public:
  Replica(const SharedFiles& files) : port_(testsupport::FreePort()) {
    home_.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [
        {"Type": "http", "BindHost": "127.0.0.1", "Port": )" + std::to_string(port_) +
                                             R"(, "ReadTimeout": "30s", "WriteTimeout": "5m"}]},
      "Logging": {"SyslogEnabled": false}, "DataDir": ")" + files.Data() + R"("})");
    fs::copy(files.Schema(), home_ / "config/schema.json");
    filter_ = std::make_unique<testsupport::Filter>(home_.path());
  }
  bool Ready() {
    return filter_->WaitFor("records from file") && filter_->WaitFor("Created Listener") &&
           testsupport::Listening(port_);
  }
  int port() const { return port_; }
  Process& process() { return filter_->process(); }

 private:
  TempDir home_;
  int port_;
  std::unique_ptr<testsupport::Filter> filter_;
};

// nginx in the foreground, one process (so that the test ends it by its id), with the README's
// block inside an http block of its own; every answer names the replica that gave it.
class Balancer {
 public:
  Balancer(Replica& a, Replica& b) : port_(testsupport::FreePort()) {
    std::string block = ReadmeNginxBlock();
    ReplaceOnce(block, "10.0.0.1:8080", "127.0.0.1:" + std::to_string(a.port()));
    ReplaceOnce(block, "10.0.0.2:8080", "127.0.0.1:" + std::to_string(b.port()));
    ReplaceOnce(block, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
    const std::string d = dir_.path();
    dir_.Write("nginx.conf", "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                 "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                                 "access_log off;\nclient_body_temp_path " + d + "/tmp;\nproxy_temp_path " + d +
                                 "/tmp;\nadd_header X-Replica $upstream_addr always;\n" + block + "}\n");
    nginx_ = std::make_unique<Process>(std::vector<std::string>{"nginx", "-e", d + "/error.log", "-c",
                                                                d + "/nginx.conf", "-p", d},
                                       std::map<std::string, std::string>{
                                           {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  }
  bool Ready() { return testsupport::Listening(port_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/filter/query"; }
  std::string ErrorLog() const { return testsupport::ReadFile(dir_ / "error.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> nginx_;
};

const std::string kQuery = R"({"targets": [{"target": "select Name, Count from t"}]})";

TEST(Replicas, BothServeARewrittenFileAndStoppingOneLosesNoRequest) {
  SharedFiles files;
  Replica a(files), b(files);
  ASSERT_TRUE(a.Ready()) << a.process().Out() << a.process().Err();
  ASSERT_TRUE(b.Ready()) << b.process().Out() << b.process().Err();
  Balancer nginx(a, b);
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  const std::string replicaA = "127.0.0.1:" + std::to_string(a.port());
  const std::string replicaB = "127.0.0.1:" + std::to_string(b.port());

  // Asks through nginx until each replica has answered with `row`; the replica that answered
  // is in the X-Replica header. Reloads are polled, so this may take a few seconds.
  auto bothServe = [&](const std::string& row) {
    bool servedA = false, servedB = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(servedA && servedB) && std::chrono::steady_clock::now() < deadline) {
      Exit got = testsupport::Curl({"-i", "-X", "POST", nginx.Url(), "-d", kQuery});
      if (got.out.find("\r\n\r\n") == std::string::npos || got.out.find(row) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      EXPECT_EQ(got.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.out;
      servedA = servedA || got.out.find("\r\nX-Replica: " + replicaA + "\r\n") != std::string::npos;
      servedB = servedB || got.out.find("\r\nX-Replica: " + replicaB + "\r\n") != std::string::npos;
    }
    EXPECT_TRUE(servedA) << "replica A never answered with " << row << "\n" << a.process().Out();
    EXPECT_TRUE(servedB) << "replica B never answered with " << row << "\n" << b.process().Out();
  };
  bothServe(R"(["old","1"])");

  files.Rewrite("Name,Count\nnew,2\nnewer,3\n");
  const std::string newRows = R"(["newer","3"])";
  bothServe(newRows);

  // Four clients, each sending its requests one after the other over one connection to nginx;
  // replica A gets TERM once it has answered some of them. Every request must come back whole.
  constexpr int kClients = 4, kRequests = 150;
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Process>(std::vector<std::string>{
        "curl", "-sS", "--max-time", "120", "-X", "POST", "-d", kQuery, "-w", "\n@@%{http_code}@@\n",
        nginx.Url() + "?n=[1-" + std::to_string(kRequests) + "]"}));
  }
  auto answered = [](Process& p) {
    const std::string out = p.Out();
    size_t n = 0;
    for (size_t at = out.find("@@200@@"); at != std::string::npos; at = out.find("@@200@@", at + 1)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered(*clients[0]) < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(answered(*clients[0]), 20u) << clients[0]->Out() << clients[0]->Err();
  a.process().Kill(SIGTERM);

  for (auto& c : clients) {
    Exit e = c->Wait(std::chrono::seconds(150));
    EXPECT_EQ(e.status, 0) << e.err;
    // One record per request: the body, then "@@" status "@@".
    int whole = 0;
    for (size_t begin = 0, end; (end = e.out.find("@@\n", begin)) != std::string::npos; begin = end + 3) {
      const std::string answer = e.out.substr(begin, end - begin);
      if (answer.ends_with("\n@@200") && answer.find(newRows) != std::string::npos) {
        ++whole;
      } else {
        ADD_FAILURE() << "lost request: " << answer;
      }
    }
    EXPECT_EQ(whole, kRequests) << e.err;
  }
  // Replica A had stopped while the clients went on (it ends once its log is written), and B
  // took over.
  a.process().Wait(std::chrono::seconds(30));
  EXPECT_FALSE(testsupport::Listening(a.port(), std::chrono::milliseconds(100)));
  Exit after = testsupport::Curl({"-i", "-X", "POST", nginx.Url(), "-d", kQuery});
  // B answered it; nginx may have tried A first, once its fail_timeout had passed, and names
  // every replica it tried, the one that answered last.
  EXPECT_TRUE(std::regex_search(after.out, std::regex("\r\nX-Replica: (\\S+, )*" + replicaB + "\r\n"))) << after.out;
}

}  // namespace
