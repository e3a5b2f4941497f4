/*
 * Checks the metrics end to end: a series asked for twice is the same object, the serialized page
 * holds each expected line, and counts made from several threads all arrive. The registry is
 * process-wide and outlives each test, so every test registers names of its own.
 */
#include "vkcore/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace vkcore::metrics {
namespace {

// Matching the line plus its newline keeps a value from passing as a prefix, so "} 2" does not
// match a line ending "} 20".
bool Has(const std::string& page, const std::string& line) { return page.find(line + "\n") != std::string::npos; }

TEST(Metrics, ThePageHoldsEverySeriesWithItsLabelsAndValues) {
  Counter& hits = Counters("test_hits_total", "Hits.", {"table"}).With({"customers"});
  // The same name and label values give back the same series, which is what lets callers keep the
  // reference.
  EXPECT_EQ(&hits, &Counters("test_hits_total", "Hits.", {"table"}).With({"customers"}));
  Counter& other = Counters("test_hits_total", "Hits.", {"table"}).With({"sites"});
  Gauge& rows = Gauges("test_rows", "Rows.", {"table"}).With({"customers"});
  Histogram& wait = Histograms("test_wait_seconds", "Wait.", {}).With({});
  GaugeFunction("test_workers", "Workers.", [] { return 3.0; });
  GaugeFunctions("test_kept_bytes", "Kept.", {"where"}, [] {
    return std::vector<std::pair<std::vector<std::string>, double>>{{{"memory"}, 10}, {{"disk"}, 20}};
  });
  hits.Add(2);
  other.Add();
  rows.Set(12);
  // 300 µs falls in le 0.0005, 3 ms in le 0.005 and 100 s, past 60, in +Inf; the sum is 100 +
  // 0.003 + 0.0003 = 100.0033 seconds.
  wait.Observe(std::chrono::microseconds(300));
  wait.Observe(std::chrono::milliseconds(3));
  wait.Observe(std::chrono::seconds(100));
  RouteStats& query = ForRoute("/filter/query");
  EXPECT_EQ(&query, &ForRoute("/filter/query"));
  query.Record(200, std::chrono::milliseconds(2));
  query.Record(200, std::chrono::milliseconds(2));
  // Three Records make the route's histogram count 3, and the codes split into series 200 at 2 and
  // 500 at 1.
  query.Record(500, std::chrono::milliseconds(20));
  SetBuildInfo("1.2.3");

  std::string page = Page();
  for (const char* line : {
           "# TYPE test_hits_total counter",
           "test_hits_total{table=\"customers\"} 2",
           "test_hits_total{table=\"sites\"} 1",
           "# TYPE test_rows gauge",
           "test_rows{table=\"customers\"} 12",
           "# TYPE test_wait_seconds histogram",
           "test_wait_seconds_bucket{le=\"0.0001\"} 0",
           "test_wait_seconds_bucket{le=\"0.0005\"} 1",
           "test_wait_seconds_bucket{le=\"0.0025\"} 1",
           "test_wait_seconds_bucket{le=\"0.005\"} 2",
           "test_wait_seconds_bucket{le=\"60\"} 2",
           "test_wait_seconds_bucket{le=\"+Inf\"} 3",
           "test_wait_seconds_count 3",
           "test_wait_seconds_sum 100.0033",
           "test_workers 3",
           "test_kept_bytes{where=\"memory\"} 10",
           "test_kept_bytes{where=\"disk\"} 20",
           "filter_http_requests_total{route=\"/filter/query\",code=\"200\"} 2",
           "filter_http_requests_total{route=\"/filter/query\",code=\"500\"} 1",
           "filter_http_request_duration_seconds_count{route=\"/filter/query\"} 3",
           "filter_build_info{version=\"1.2.3\"} 1",
           "# TYPE process_cpu_seconds_total counter",
       }) {
    EXPECT_TRUE(Has(page, line)) << line << "\n" << page;
  }
  // Process values depend on the host, so only their being positive is checked; the leading
  // newline and trailing space pick the value line rather than the HELP or TYPE lines, which start
  // with "# ".
  for (const char* name : {"process_resident_memory_bytes ", "process_open_fds ", "process_max_fds ",
                           "process_start_time_seconds "}) {
    size_t at = page.find("\n" + std::string(name));
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(std::stod(page.substr(at + 1 + std::string(name).size())), 0) << name;
  }
}

// Counting from many threads loses nothing.
TEST(Metrics, ConcurrentCountsAddUp) {
  Counter& c = Counters("test_concurrent_total", "Concurrent.", {}).With({});
  Histogram& h = Histograms("test_concurrent_seconds", "Concurrent.", {}).With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each make 10000 adds and observations with no lock; the totals show that no
    // relaxed add is lost.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Add();
        h.Observe(std::chrono::microseconds(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(h.Count(), 40000u);
}

}  // namespace
}  // namespace vkcore::metrics
