#include "tests/support/influxd.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Only what differs from the built-in defaults: private places, no reporting, quiet logs.
std::string Config(const TempDir& dir, int httpPort, int rpcPort) {
  return "reporting-disabled = true\n"
         "bind-address = \"127.0.0.1:" + std::to_string(rpcPort) + "\"\n"
         "[meta]\n  dir = \"" + dir / "meta" + "\"\n  logging-enabled = false\n"
         "[data]\n  dir = \"" + dir / "data" + "\"\n  wal-dir = \"" + dir / "wal" + "\"\n"
         "  query-log-enabled = false\n"
         "[monitor]\n  store-enabled = false\n"
         "[http]\n  bind-address = \"127.0.0.1:" + std::to_string(httpPort) + "\"\n"
         "  log-enabled = false\n"
         "[continuous_queries]\n  enabled = false\n"
         "[logging]\n  level = \"warn\"\n  suppress-logo = true\n";
}

}  // namespace

Influxd::Influxd() {
  // A port taken between choosing it and the server binding it fails the start: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start()) {
      Query("CREATE DATABASE revuziduz");
      Query("CREATE RETENTION POLICY yearly ON revuziduz DURATION 365d REPLICATION 1");
      Query("CREATE RETENTION POLICY forever ON revuziduz DURATION INF REPLICATION 1");
      return;
    }
  }
  throw std::runtime_error("influxd did not start:\n" + Log());
}

bool Influxd::Start() {
  if (proc_) {
    proc_->Kill(SIGKILL);
    proc_->Wait();
  }
  port_ = FreePort();
  int rpc = FreePort();
  std::string config = dir_.Write("influxd.conf", Config(dir_, port_, rpc));
  // The log goes to a file: a pipe that nobody reads would stop the server once it is full.
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      "/bin/sh", "-c", "exec influxd -config '" + config + "' >>'" + dir_ / "influxd.log" + "' 2>&1"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    Exit ping = testsupport::Curl({"-o", "/dev/null", "-w", "%{http_code}", URL() + "/ping"});
    if (ping.out == "204") return true;
    if (::waitpid(proc_->pid(), nullptr, WNOHANG) != 0) break;  // it ended: the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Influxd::~Influxd() {
  if (!proc_) return;
  proc_->Kill(SIGTERM);
  proc_->Wait(std::chrono::seconds(10));
}

std::string Influxd::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Influxd::Curl(const std::vector<std::string>& args) const {
  Exit e = testsupport::Curl(args);
  if (e.status != 0) throw std::runtime_error("curl " + args.back() + ": " + e.err);
  return e.out;
}

void Influxd::Write(std::string_view lines, std::string_view rp) const {
  // Through a file: a seed of many points is too long for a command line.
  std::string file = dir_.Write("points.txt", lines);
  std::string url = URL() + "/write?db=revuziduz";
  if (!rp.empty()) url += "&rp=" + std::string(rp);
  std::string out = Curl({"-w", "\n%{http_code}", "--data-binary", "@" + file, url});
  if (!out.ends_with("\n204")) throw std::runtime_error("influxd refused points: " + out);
}

std::string Influxd::Query(std::string_view q) const {
  return Curl({"-XPOST", "--data-urlencode", "q=" + std::string(q), URL() + "/query?db=revuziduz"});
}

std::string Influxd::Log() const {
  std::ifstream in(dir_ / "influxd.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

std::mutex sharedMu;
std::unique_ptr<Influxd> shared;

// Registered with every program that links this helper; it has nothing to do unless a test
// asked for the server.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new InfluxdEnvironment);

}  // namespace

Influxd& InfluxdEnvironment::Server() {
  std::lock_guard lock(sharedMu);
  if (!shared) shared = std::make_unique<Influxd>();
  return *shared;
}

void InfluxdEnvironment::TearDown() {
  std::lock_guard lock(sharedMu);
  if (!shared) return;
  if (::testing::UnitTest::GetInstance()->Failed()) {
    std::cerr << "---- influxd log ----\n" << shared->Log() << "---- end of influxd log ----\n";
  }
  shared.reset();
}

}  // namespace testsupport
