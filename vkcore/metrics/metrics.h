// Metrics for Prometheus: counters, gauges and duration histograms that the service's modules
// update on their hot paths with relaxed atomic adds (never a lock), and the text page that
// serves them all (prometheus-cpp's registry and text serializer; the route is the caller's).
//
// A family is registered once, by name, with its label names; a series is made the first time
// its label values are asked for (under the registry's lock) and lives as long as the process,
// so callers ask once and keep the reference. Label values must come from fixed sets (route
// patterns, table names, holder kinds), never from what a client sends. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vkcore::metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Durations in seconds, in fixed buckets from 100 µs to 60 s: an observation is one bucket's
// relaxed add and one of the sum (kept in nanoseconds).
class Histogram {
 public:
  static constexpr std::array<double, 15> kBounds = {0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,   0.5,   1,      2.5,   10,    60};
  void Observe(std::chrono::nanoseconds d) noexcept;
  std::uint64_t Count() const noexcept;

 private:
  friend struct Snapshot;
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // the last is +Inf
  std::atomic<std::uint64_t> sumNanos_{0};
};

// The series of one family. With() makes a series on first use; keep the reference it gives.
template <class Metric>
class Family {
 public:
  virtual ~Family() = default;
  virtual Metric& With(const std::vector<std::string>& labelValues) = 0;
};

Family<Counter>& Counters(const std::string& name, const std::string& help, std::vector<std::string> labels);
Family<Gauge>& Gauges(const std::string& name, const std::string& help, std::vector<std::string> labels);
Family<Histogram>& Histograms(const std::string& name, const std::string& help, std::vector<std::string> labels);

// A gauge without labels read when the page is made (connections open, workers).
void GaugeFunction(const std::string& name, const std::string& help, std::function<double()> read);
// A gauge family whose series are read when the page is made: `read` gives each label value set
// with its value (the kept answer bytes by place).
void GaugeFunctions(const std::string& name, const std::string& help, std::vector<std::string> labels,
                    std::function<std::vector<std::pair<std::vector<std::string>, double>>()> read);

// The requests a route answered, by status code, and their durations: two relaxed adds and a
// histogram observation per request. One per route pattern, asked for when the route is made.
class RouteStats {
 public:
  void Record(int code, std::chrono::nanoseconds elapsed) noexcept;

 private:
  friend class Registry;
  std::array<Counter, 600> byCode_;  // codes 100..599; any other is counted as 0
  Histogram* duration_ = nullptr;
};
RouteStats& ForRoute(const std::string& pattern);

// Sets the version of filter_build_info and the start of process_start_time_seconds.
void SetBuildInfo(const std::string& version);

// The page: every family in Prometheus' text exposition format (version 0.0.4), with the
// process families of its client conventions and filter_build_info.
std::string Page();
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vkcore::metrics
