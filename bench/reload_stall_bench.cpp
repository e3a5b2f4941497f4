// What a reload of a big table costs everyone else, measured on a filter binary (this tree's, or
// an older build's, to compare the two in one run): the filter starts on an empty data
// directory; FILE.csv (bench/gen_csv.py) is put in place and loaded; then its modification time
// is moved RELOADS times, and while each reload runs, another client sends `select 1` every 5 ms
// on one keep-alive connection. Prints, per reload, the service's own load time (its
// "Successfully loaded ... in" line) and the slowest and 99th-percentile `select 1`; then the
// resident memory above the empty process after the first load (the table's own) and at its
// highest during the reloads. Before the reloads, the same client runs for 10 s with nothing
// else going on: the machine's own noise. The last line sums it up for bench/bench.sh:
//   summary stall_ms=<slowest select 1 of all reloads> quiet_ms=<slowest without a reload>
//           load_s=<median load time> memory_ratio=<peak / own>
//
// usage: reload_stall_bench FILTER_BINARY FILE.csv [RELOADS (3)]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/procstatus.h"
#include "bench/select_one.h"
#include "platform/http/test_support.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::http::testutil::RawClient;


void setModTime(const std::string& path, long long seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::perror("utimensat");
}

// A printed duration ("1.5s", "950.25ms", "1m2.5s") in seconds.
double seconds(const std::string& text) {
  static const std::regex part(R"(([0-9.]+)(h|ms|µs|us|ns|m|s))");
  double total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), part), end; it != end; ++it) {
    const std::string unit = (*it)[2];
    const double v = std::stod((*it)[1]);
    total += v * (unit == "h" ? 3600 : unit == "m" ? 60 : unit == "s" ? 1 : unit == "ms" ? 1e-3 : unit == "ns" ? 1e-9 : 1e-6);
  }
  return total;
}

// The load times of the "Successfully loaded <rows> records" lines in `out`, in order.
std::vector<double> loadTimes(const std::string& out, long long rows) {
  const std::regex line("Successfully loaded " + std::to_string(rows) + R"( records from file \S+ in (\S+)\.)");
  std::vector<double> times;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) times.push_back(seconds((*it)[1]));
  return times;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILTER_BINARY FILE.csv [RELOADS]\n", argv[0]);
    return 2;
  }
  // Absolute: the filter runs in its home directory.
  const std::string filter = std::filesystem::absolute(argv[1]), csv = std::filesystem::absolute(argv[2]);
  const int reloads = argc > 3 ? std::atoi(argv[3]) : 3;
  long long rows = -1;
  {
    std::ifstream in(csv);
    std::string line;
    while (std::getline(in, line)) ++rows;
  }

  testsupport::TempDir home;
  const int port = testsupport::FreePort();
  home.Write("config/filter.json", R"({"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": )"
                                   R"("127.0.0.1", "Port": )" + std::to_string(port) + R"(}]}, "DataDir": "data"})");
  home.Write("config/schema.json", R"({"Tables": [{"Name": "B", "Filename": "big.csv",
    "ColumnDefinitions": "ServerID Integer, MemberID Integer, SiteID Text, ServerName Text, LicenseType Text, Location Text, TaskCount Integer, SuccessRate Real"}],
    "NumberColumns": ["id", "count", "rate"]})");
  const std::string data = home.Write("data/.keep", "");
  const std::string target = std::filesystem::path(data).parent_path() / "big.csv";

  testsupport::Process p({filter}, {{"VARNOK_HOME", home.path()}}, home.path());
  if (!p.WaitFor("Does file") || !testsupport::Listening(port)) {
    std::fprintf(stderr, "the filter did not start:\n%s%s\n", p.Out().c_str(), p.Err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long empty = bench::StatusKiB(std::to_string(p.pid()), "VmRSS:");

  std::filesystem::copy_file(csv, target);
  setModTime(target, 1600000000);
  const std::string loadedLine = "Successfully loaded " + std::to_string(rows) + " records";
  if (!p.WaitFor(loadedLine, std::chrono::minutes(5))) {
    std::fprintf(stderr, "the table was not loaded:\n%s%s\n", p.Out().c_str(), p.Err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long loaded = bench::StatusKiB(std::to_string(p.pid()), "VmRSS:");
  bench::ResetPeak(std::to_string(p.pid()));
  std::printf("%s: first load %.3f s; resident memory: %.0f MiB empty, %.0f MiB loaded\n", filter.c_str(),
              loadTimes(p.Out(), rows).at(0), empty / 1024.0, loaded / 1024.0);

  // Another client's `select 1` every 5 ms on one keep-alive connection, until `done` says so
  // (asked every 50 ms, on this thread, which also keeps the service's log pipe from filling).
  struct Figures {
    std::vector<double> ms;
    int failed = 0;
  };
  auto measure = [&](const std::function<bool()>& done) {
    Figures f;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      auto c = std::make_unique<RawClient>(port);
      const std::string request = bench::QueryRequest("select 1 as one", false);
      while (!stop) {
        auto t0 = Clock::now();
        bool ok = c->Send(request) && bench::ReadSelectOne(*c);
        f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) {
          ++f.failed;
          c = std::make_unique<RawClient>(port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    while (!done()) {
      (void)p.Out();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    client.join();
    return f;
  };
  auto report = [](const char* what, const Figures& f) {
    std::printf("%s select 1: n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms, failed %d\n", what, f.ms.size(), pct(f.ms, 0.5),
                pct(f.ms, 0.99), pct(f.ms, 1), f.failed);
    std::fflush(stdout);
  };
  auto after = [](std::chrono::seconds d) {
    const auto end = Clock::now() + d;
    return [end] { return Clock::now() >= end; };
  };

  // The machine's own noise: the same client with nothing else going on.
  const Figures quiet = measure(after(std::chrono::seconds(10)));
  report("no reload (10 s):", quiet);

  double worst = 0;
  std::vector<double> loads;
  for (int i = 1; i <= reloads; ++i) {
    setModTime(target, 1600000000 + i);
    // The reload ends with the old table deleted a step at a time after the success line:
    // a few seconds more are measured.
    const auto until = Clock::now() + std::chrono::minutes(5);
    std::function<bool()> tail;
    const Figures f = measure([&] {
      if (tail) return tail();
      if (loadTimes(p.Out(), rows).size() > static_cast<size_t>(i)) tail = after(std::chrono::seconds(4));
      return Clock::now() > until;
    });
    if (loadTimes(p.Out(), rows).size() <= static_cast<size_t>(i)) {
      std::fprintf(stderr, "reload %d did not end\n", i);
      return 1;
    }
    const double load = loadTimes(p.Out(), rows).at(static_cast<size_t>(i));
    loads.push_back(load);
    worst = std::max(worst, pct(f.ms, 1));
    std::printf("reload %d: load %.3f s;", i, load);
    report("", f);
  }
  const long peak = bench::StatusKiB(std::to_string(p.pid()), "VmHWM:");
  const double ratio = static_cast<double>(peak - empty) / static_cast<double>(loaded - empty);
  std::printf("peak resident memory during the reloads: %.0f MiB, %.2fx the table's own\n", peak / 1024.0, ratio);
  std::printf("summary stall_ms=%.2f quiet_ms=%.2f load_s=%.3f memory_ratio=%.2f\n", worst, pct(quiet.ms, 1),
              pct(loads, 0.5), ratio);
  return 0;
}
