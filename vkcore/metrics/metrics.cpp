/*
 * Keeps every counter, gauge and histogram family in one process-wide registry and turns them into
 * Prometheus' text page. Callers get a family by name through Counters, Gauges or Histograms, then
 * a series through With; both lookups, and Collect, hold the registry's single mutex, while
 * updates to a series are lock-free atomics. Route statistics are kept apart from the families and
 * emitted first as filter_http_requests_total. Process figures from /proc live in prometheus-cpp's
 * own registry, which Page refreshes just before both registries are collected and serialized
 * together.
 */
#include "vkcore/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace vkcore::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Pairs names with values up to the shorter of the two lists, so an extra name or value is
// dropped; e.g. names {table} with values {customers, x} give one label, table="customers".
ClientMetric withLabels(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  ClientMetric m;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) m.label.push_back({names[i], values[i]});
  return m;
}

// One registered family: what it is, and how its series are read into a MetricFamily.
struct FamilyBase {
  std::string name, help;
  std::vector<std::string> labels;
  MetricType type;
  virtual ~FamilyBase() = default;
  // Appends one ClientMetric per series to a MetricFamily whose name, help and type
  // Registry::Collect has already filled in from these fields.
  virtual void Collect(MetricFamily& out) = 0;
};

// Plays two roles: callers see it as Family<Metric> through With, and the registry collects it as
// FamilyBase. m is the registry's own mutex, set at registration, so With and Collect never run at
// the same time.
template <class Metric>
struct FamilyOf final : FamilyBase, Family<Metric> {
  std::mutex* m = nullptr;
  // A series is found by a linear scan comparing whole label-value vectors in order; the Metric
  // sits behind a unique_ptr, so the reference With returns stays put as series are added.
  std::deque<std::pair<std::vector<std::string>, std::unique_ptr<Metric>>> series;

  Metric& With(const std::vector<std::string>& values) override {
    std::lock_guard lock(*m);
    for (auto& [v, metric] : series) {
      if (v == values) return *metric;
    }
    // An unknown value set becomes a new series, including one whose length differs from the
    // family's label names.
    series.emplace_back(values, std::make_unique<Metric>());
    return *series.back().second;
  }

  void Collect(MetricFamily& out) override;
};

}  // namespace

// Everything registered: families in the order they were made, and the route statistics.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry;  // never destroyed: series outlive every thread
    return *r;
  }

  // The first registration of a name fixes its help, labels and type; later calls with that name
  // return it and ignore theirs. A name already held by a family of another Metric type, or by a
  // function-read family, makes the dynamic_cast throw std::bad_cast.
  template <class Metric>
  FamilyOf<Metric>& Family(const std::string& name, const std::string& help, std::vector<std::string> labels,
                           MetricType type) {
    std::lock_guard lock(m_);
    for (auto& f : families_) {
      if (f->name == name) return dynamic_cast<FamilyOf<Metric>&>(*f);
    }
    auto f = std::make_unique<FamilyOf<Metric>>();
    f->name = name;
    f->help = help;
    f->labels = std::move(labels);
    f->type = type;
    f->m = &m_;
    auto& ref = *f;
    families_.push_back(std::move(f));
    return ref;
  }

  // Appends without checking the name; used for function-read families.
  void Add(std::unique_ptr<FamilyBase> f) {
    std::lock_guard lock(m_);
    families_.push_back(std::move(f));
  }

  RouteStats& Route(const std::string& pattern) {
    // The histogram series is fetched before m_ is taken, because Histograms and With lock m_
    // themselves and std::mutex is not recursive.
    Histogram& duration = Histograms("filter_http_request_duration_seconds",
                                     "Time from a request's head to the end of its answer, by route pattern.",
                                     {"route"})
                              .With({pattern});
    std::lock_guard lock(m_);
    for (auto& [p, stats] : routes_) {
      if (p == pattern) return *stats;
    }
    routes_.emplace_back(pattern, std::make_unique<RouteStats>());
    // Each RouteStats gets its histogram before it is handed out, since Record dereferences
    // duration_.
    routes_.back().second->duration_ = &duration;
    return *routes_.back().second;
  }

  // The requests family is always first, even with no routes, and a code whose counter is 0 gets
  // no series; e.g. two 200s and one 500 on a route give code 200 at 2 and code 500 at 1. The
  // other families follow in registration order.
  std::vector<MetricFamily> Collect() {
    std::vector<MetricFamily> out;
    std::lock_guard lock(m_);
    MetricFamily requests{"filter_http_requests_total", "Requests answered, by route pattern and status code.",
                          MetricType::Counter, {}};
    for (auto& [pattern, stats] : routes_) {
      for (size_t code = 0; code < stats->byCode_.size(); ++code) {
        std::uint64_t n = stats->byCode_[code].Value();
        if (n == 0) continue;
        ClientMetric m = withLabels({"route", "code"}, {pattern, std::to_string(code)});
        m.counter.value = static_cast<double>(n);
        requests.metric.push_back(std::move(m));
      }
    }
    out.push_back(std::move(requests));
    for (auto& f : families_) {
      MetricFamily family{f->name, f->help, f->type, {}};
      // Runs with m_ held, so a FunctionFamily's read must not register families or routes.
      f->Collect(family);
      out.push_back(std::move(family));
    }
    return out;
  }

  prometheus::Registry& Prometheus() { return prometheus_; }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::deque<std::pair<std::string, std::unique_ptr<RouteStats>>> routes_;
  prometheus::Registry prometheus_;
};

namespace {

template <>
void FamilyOf<Counter>::Collect(MetricFamily& out) {
  for (auto& [values, c] : series) {
    ClientMetric m = withLabels(labels, values);
    m.counter.value = static_cast<double>(c->Value());
    out.metric.push_back(std::move(m));
  }
}

template <>
void FamilyOf<Gauge>::Collect(MetricFamily& out) {
  for (auto& [values, g] : series) {
    ClientMetric m = withLabels(labels, values);
    m.gauge.value = g->Value();
    out.metric.push_back(std::move(m));
  }
}

}  // namespace

// Reads a histogram's buckets as Prometheus wants them: cumulative, with the count and the sum.
struct Snapshot {
  // Turns per-bucket counts into running totals. E.g. observations of 300 µs, 3 ms and 100 s land
  // in buckets 1, 4 and 15, giving 0 at le 0.0001, 1 from 0.0005 to 0.0025, 2 from 0.005 to 60 and
  // 3 at +Inf, which is also the sample count.
  static ClientMetric::Histogram Of(const Histogram& h) {
    ClientMetric::Histogram out;
    std::uint64_t running = 0;
    for (size_t i = 0; i < h.buckets_.size(); ++i) {
      running += h.buckets_[i].load(std::memory_order_relaxed);
      // buckets_ has one more entry than kBounds; that last one gets infinity, which the
      // serializer writes as +Inf.
      double bound = i < Histogram::kBounds.size() ? Histogram::kBounds[i] : std::numeric_limits<double>::infinity();
      out.bucket.push_back({running, bound});
    }
    out.sample_count = running;
    out.sample_sum = static_cast<double>(h.sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return out;
  }
};

namespace {

template <>
void FamilyOf<Histogram>::Collect(MetricFamily& out) {
  for (auto& [values, h] : series) {
    ClientMetric m = withLabels(labels, values);
    m.histogram = Snapshot::Of(*h);
    out.metric.push_back(std::move(m));
  }
}

// A gauge family read through a function when the page is made.
struct FunctionFamily final : FamilyBase {
  // Called on every collection; each pair is one label-value set with its value.
  std::function<std::vector<std::pair<std::vector<std::string>, double>>()> read;
  void Collect(MetricFamily& out) override {
    for (auto& [values, v] : read()) {
      ClientMetric m = withLabels(labels, values);
      m.gauge.value = v;
      out.metric.push_back(std::move(m));
    }
  }
};

// ---- the process families ----

long clockTicks() { return sysconf(_SC_CLK_TCK); }

// The fields of /proc/self/stat after the command's name, from the state (field 3) on.
std::vector<std::string> statFields() {
  // The stat line is the pid, then the command in parentheses, which may itself hold spaces or
  // ')', so the last ')' marks where the fixed fields begin; index i here is field i + 3. An
  // unreadable or malformed file gives no fields.
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t close = all.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// Seconds since the epoch at boot, from the btime line of /proc/stat, or 0 when there is none;
// every other line is skipped whole after its first word.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// References into prometheus-cpp's registry, which owns these metrics; build is a family so each
// version gets its own labelled series.
struct Process {
  prometheus::Gauge& resident;
  prometheus::Gauge& virtualMemory;
  prometheus::Counter& cpu;
  prometheus::Gauge& openFds;
  prometheus::Gauge& maxFds;
  prometheus::Gauge& start;
  prometheus::Family<prometheus::Gauge>& build;

  static Process& Get() {
    // Built once on first use, under C++'s guarded static initialisation, and never freed. Start
    // time is boot time plus ticks since boot over ticks per second: btime 1000 and starttime 250
    // at 100 ticks per second give 1002.5.
    static Process* p = [] {
      auto& r = Registry::Get().Prometheus();
      auto gauge = [&](const char* name, const char* help) -> prometheus::Gauge& {
        return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
      };
      auto* made = new Process{
          gauge("process_resident_memory_bytes", "Resident memory size in bytes."),
          gauge("process_virtual_memory_bytes", "Virtual memory size in bytes."),
          prometheus::BuildCounter()
              .Name("process_cpu_seconds_total")
              .Help("Total user and system CPU time spent in seconds.")
              .Register(r)
              .Add({}),
          gauge("process_open_fds", "Number of open file descriptors."),
          gauge("process_max_fds", "Maximum number of open file descriptors."),
          gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds."),
          prometheus::BuildGauge().Name("filter_build_info").Help("The running build; the value is 1.").Register(r),
      };
      std::vector<std::string> f = statFields();
      // starttime is field 22: the 20th after the command's name.
      if (f.size() > 19) made->start.Set(bootTime() + std::stod(f[19]) / static_cast<double>(clockTicks()));
      return made;
    }();
    return *p;
  }

  void Refresh() {
    std::vector<std::string> f = statFields();
    // rss at index 21 is the highest read, so with fewer fields the CPU and memory values stay as
    // they were.
    if (f.size() > 21) {
      // utime and stime are fields 14 and 15, vsize 23 and rss (pages) 24.
      double cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(clockTicks());
      // The counter can only grow, so it is moved up by the difference: a previous 5.0 and a
      // reading of 5.3 add 0.3, and an equal or lower reading changes nothing.
      if (cpuSeconds > cpu.Value()) cpu.Increment(cpuSeconds - cpu.Value());
      virtualMemory.Set(std::stod(f[20]));
      resident.Set(std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    }
    int fds = 0;
    // Counts entries, skipping . and ..; if the directory can't be opened the gauge is set to 0.
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++fds;
      }
      closedir(d);
      --fds;  // the directory's own descriptor
    }
    openFds.Set(fds);
    rlimit limit{};
    // The soft limit is reported; if the call fails the gauge keeps its last value.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) maxFds.Set(static_cast<double>(limit.rlim_cur));
  }
};

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  const double seconds = std::chrono::duration<double>(d).count();
  // A value equal to a bound lands in that bound's bucket, as Prometheus' le requires, and
  // anything above 60 s reaches the last, +Inf, bucket; e.g. 0.0003 s passes 0.0001 and stops at
  // 0.0005, index 1.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration still counts in bucket 0 but adds nothing to the unsigned sum.
  sumNanos_.fetch_add(d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0, std::memory_order_relaxed);
}

// Sums every bucket, so it matches the +Inf cumulative count on the page.
std::uint64_t Histogram::Count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

void RouteStats::Record(int code, std::chrono::nanoseconds elapsed) noexcept {
  // Any code outside 100..599 is counted at index 0 and appears on the page as code "0"; e.g. 42
  // and 700 both add to it.
  byCode_[code >= 100 && code < 600 ? code : 0].Add();
  duration_->Observe(elapsed);
}

Family<Counter>& Counters(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Registry::Get().Family<Counter>(name, help, std::move(labels), MetricType::Counter);
}
Family<Gauge>& Gauges(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Registry::Get().Family<Gauge>(name, help, std::move(labels), MetricType::Gauge);
}
Family<Histogram>& Histograms(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Registry::Get().Family<Histogram>(name, help, std::move(labels), MetricType::Histogram);
}

// Each call adds another family, even under a name already registered.
void GaugeFunctions(const std::string& name, const std::string& help, std::vector<std::string> labels,
                    std::function<std::vector<std::pair<std::vector<std::string>, double>>()> read) {
  auto f = std::make_unique<FunctionFamily>();
  f->name = name;
  f->help = help;
  f->labels = std::move(labels);
  f->type = MetricType::Gauge;
  f->read = std::move(read);
  Registry::Get().Add(std::move(f));
}

void GaugeFunction(const std::string& name, const std::string& help, std::function<double()> read) {
  // Wraps the single value as one series with no label values.
  GaugeFunctions(name, help, {}, [read = std::move(read)] {
    return std::vector<std::pair<std::vector<std::string>, double>>{{{}, read()}};
  });
}

RouteStats& ForRoute(const std::string& pattern) { return Registry::Get().Route(pattern); }

// Each distinct version passed makes another series of filter_build_info, each set to 1.
void SetBuildInfo(const std::string& version) { Process::Get().build.Add({{"version", version}}).Set(1); }

// Refresh runs first so the process figures are current; this registry's families come before
// prometheus-cpp's on the page.
std::string Page() {
  Process& p = Process::Get();
  p.Refresh();
  std::vector<MetricFamily> families = Registry::Get().Collect();
  for (MetricFamily& f : Registry::Get().Prometheus().Collect()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace vkcore::metrics
