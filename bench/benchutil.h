// Shared by the benchmark programs: the benchmark table, a runner of one measured task in a
// child process (so that each run starts from a clean heap and its peak memory can be read on
// its own), and medians.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "vkcore/log.h"

namespace bench {

// The benchmark table, as bench/gen_csv.py writes it.
inline const char* kCreate =
    "CREATE TABLE IF NOT EXISTS B (ServerID Integer, MemberID Integer, SiteID Text, ServerName "
    "Text, LicenseType Text, Location Text, TaskCount Integer, SuccessRate Real);";
inline const char* kInsert =
    "INSERT INTO B (ServerID, MemberID, SiteID, ServerName, LicenseType, Location, TaskCount, "
    "SuccessRate) values (?, ?, ?, ?, ?, ?, ?, ?);";

// Rows of the benchmark table B.
inline int64_t CountRows(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM B", -1, &st, nullptr);
  sqlite3_step(st);
  int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

// Keeps the store's log lines out of the figures.
struct Silent : vkcore::Logger {
  void Output(std::string_view) override {}
};

struct Run {
  double seconds = 0;
  long peakKiB = 0;      // maximum resident set size of the child
  int64_t result = 0;    // what the task reports, to check that both variants did the same work
};

// Runs `task` in a forked child; the task returns its result, the time is measured around it.
inline Run RunInChild(const std::function<int64_t()>& task) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    int64_t result = task();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct {
      double s;
      int64_t r;
    } msg{secs, result};
    if (write(fds[1], &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  struct {
    double s;
    int64_t r;
  } msg{};
  ssize_t n = read(fds[0], &msg, sizeof msg);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (n != static_cast<ssize_t>(sizeof msg) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child failed\n");
    std::exit(1);
  }
  return Run{msg.s, ru.ru_maxrss, msg.r};
}

// The runs of one task.
struct Runs {
  std::vector<double> seconds;
  std::vector<long> peakKiB;
};

// Runs tasks[0] and tasks[1] `reps` times each, each run in a child, alternating which goes
// first, and prints every run. Both must report the same result (returned in `result`): the
// program ends with status 1 when they do not.
inline std::array<Runs, 2> Alternate(int reps, const std::array<const char*, 2>& names,
                                     const std::array<std::function<int64_t()>, 2>& tasks,
                                     int64_t& result) {
  std::array<Runs, 2> out;
  result = -1;
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 2; ++k) {
      int which = (i + k) % 2;
      Run r = RunInChild(tasks[which]);
      if (result >= 0 && r.result != result) {
        std::fprintf(stderr, "results differ: %lld and %lld\n", static_cast<long long>(result),
                     static_cast<long long>(r.result));
        std::exit(1);
      }
      result = r.result;
      out[which].seconds.push_back(r.seconds);
      out[which].peakKiB.push_back(r.peakKiB);
      std::printf("run %d %-9s %.3f s  peak %ld KiB\n", i + 1, names[which], r.seconds, r.peakKiB);
    }
  }
  return out;
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
