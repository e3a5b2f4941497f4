// The /metrics page against a real Prometheus: it scrapes the running service, the request and
// lock families move with real requests, promtool accepts the page, and every expression of the
// bundled health dashboard runs and returns data.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

using testsupport::Curl;
using testsupport::Filter;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::RunProcess;
using testsupport::TempDir;

// A home with one table and one plain listener.
struct Home {
  TempDir dir;
  int port = FreePort();
  Home() {
    dir.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": )"
                                    R"("127.0.0.1", "Port": )" + std::to_string(port) + R"(}]}, "DataDir": "data"})");
    dir.Write("config/schema.json", R"({"Tables": [{"Name": "Sites", "Filename": "sites.csv",
      "ColumnDefinitions": "SiteID Text, Servers Integer"}], "NumberColumns": ["servers"]})");
    dir.Write("data/sites.csv", "SiteID,Servers\nA1,1\nB2,2\n");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void Query(const std::string& target) const {
    Curl({"-X", "POST", url("/filter/query"), "-d", R"({"targets": [{"target": ")" + target + R"("}]})"});
  }
};

// A private Prometheus on a free loopback port, scraping the service every second.
class Prometheus {
 public:
  explicit Prometheus(int target) : port_(FreePort()) {
    dir_.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                 "scrape_configs:\n  - job_name: filter\n    static_configs:\n"
                                 "      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n");
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "prometheus", "--config.file=" + dir_.path() + "/prometheus.yml", "--storage.tsdb.path=" + dir_.path() + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
  }
  bool Ready() {
    for (int i = 0; i < 300; ++i) {
      if (Curl({"-o", "/dev/null", "-w", "%{http_code}", url("/-/ready")}).out == "200") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The answer of an instant query.
  std::string Ask(const std::string& expr) {
    return Curl({"-G", url("/api/v1/query"), "--data-urlencode", "query=" + expr}).out;
  }
  // The value of the first sample of an instant query; -1 when there is none.
  double Value(const std::string& expr) {
    std::smatch m;
    std::string answer = Ask(expr);
    static const std::regex sample(R"re("value":\[[0-9.]+,"([^"]+)"\])re");
    if (!std::regex_search(answer, m, sample)) return -1;
    return std::stod(m[1]);
  }
  // Waits until `expr` reaches at least `at_least`.
  bool WaitFor(const std::string& expr, double atLeast) {
    for (int i = 0; i < 300; ++i) {
      if (Value(expr) >= atLeast) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  Process& process() { return *proc_; }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

std::vector<std::string> dashboardExpressions() {
  std::ifstream in(testsupport::ExamplesHome() + "/../dashboards/metrics-filter.json");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> exprs;
  static const std::regex expr(R"re("expr": "((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), expr); it != std::sregex_iterator(); ++it) {
    exprs.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1"));
  }
  return exprs;
}

TEST(MetricsPage, ARealPrometheusScrapesItAndRunsTheDashboard) {
  Home h;
  Filter f(h.dir.path());
  ASSERT_TRUE(f.WaitFor("Created Listener")) << f.process().Out();
  ASSERT_TRUE(testsupport::Listening(h.port));

  // The page itself: served with the exposition format's type, and promtool has nothing to say.
  testsupport::Exit page = Curl({"-i", h.url("/metrics")});
  EXPECT_NE(page.out.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << page.out;
  testsupport::Exit lint = RunProcess(
      {"bash", "-c", "curl -s " + h.url("/metrics") + " | promtool check metrics"});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");

  Prometheus prom(h.port);
  ASSERT_TRUE(prom.Ready()) << prom.process().Err();
  ASSERT_TRUE(prom.WaitFor("up{job=\"filter\"}", 1)) << prom.Ask("up");

  const std::string requests = "filter_http_requests_total{route=\"filter/query\",code=\"200\"}";
  const std::string waits = "filter_db_lock_wait_seconds_count";
  for (int i = 0; i < 3; ++i) h.Query("select 1");
  ASSERT_TRUE(prom.WaitFor(requests, 3)) << prom.Ask(requests);
  double before = prom.Value(requests), waitsBefore = prom.Value(waits);
  ASSERT_GT(waitsBefore, 0) << prom.Ask(waits);
  for (int i = 0; i < 5; ++i) h.Query("select count(*) as servers from Sites");
  EXPECT_TRUE(prom.WaitFor(requests, before + 5)) << prom.Ask(requests);
  EXPECT_TRUE(prom.WaitFor(waits, waitsBefore + 5)) << prom.Ask(waits);

  // Rates need two samples in their window: let a few more scrapes in.
  for (int i = 0; i < 4; ++i) {
    h.Query("select 1");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::vector<std::string> exprs = dashboardExpressions();
  ASSERT_GE(exprs.size(), 10u);
  for (const std::string& e : exprs) {
    SCOPED_TRACE(e);
    std::string answer = prom.Ask(e);
    EXPECT_NE(answer.find("\"status\":\"success\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"result\":[]"), std::string::npos) << "no data: " << answer;
  }
}

}  // namespace
