// How long a reload holds the database lock, for each number of rows per batch: every hold of a
// staged reload (ReloadTable) of the benchmark table is timed through the store's seam, and the
// whole reload is timed against a reload that holds the lock throughout (drop, create, load in
// one hold, as before reloads were staged), the two alternating in one process. Memory: the
// resident set above the empty process after the first load (the table's own) and at its
// highest during each staged reload.
//
// usage: reload_batch_bench FILE.csv [ROWS PER BATCH ...]   (make FILE.csv with bench/gen_csv.py)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "bench/procstatus.h"
#include "filter/dal/csvfile.h"
#include "filter/dal/store.h"
#include "filter/dal/table.h"
#include "filter/dal/watch.h"
#include "vkcore/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using Phase = filter::dal::Store::ReloadHold::Phase;


double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// This thread's CPU time in seconds: on a busy machine, the work itself without the waits.
double cpuNow() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void check(const platform::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.csv [ROWS PER BATCH ...]\n", argv[0]);
    return 2;
  }
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {250, 500, 1000, 2000, 4000, 8000};

  vkcore::SetLogger(vkcore::Level::Info, std::make_shared<bench::Silent>());
  filter::dal::Table t;
  t.Name = "B";
  t.ColumnDefinitions =
      "ServerID Integer, MemberID Integer, SiteID Text, ServerName Text, LicenseType Text, Location Text, "
      "TaskCount Integer, SuccessRate Real";
  t.Filename = argv[1];
  check(filter::dal::CreateDDL(t));
  auto db = platform::sql::Database::OpenMemory().value();
  filter::dal::Store store(db);

  const long empty = bench::StatusKiB("self", "VmRSS:");
  check(filter::dal::ReloadTable(store, t));
  const long own = bench::StatusKiB("self", "VmRSS:") - empty;
  std::printf("rows %lld; the table's own memory %.0f MiB\n\n", static_cast<long long>(bench::CountRows(db->handle())),
              own / 1024.0);

  // Wall and CPU time of each hold, in ms.
  std::vector<double> loadHolds, loadCpu, dropHolds, dropCpu;
  double swapHold = 0, createHold = 0;
  store.SetAfterReloadHold([&](const filter::dal::Store::ReloadHold& h) {
    const double ms = std::chrono::duration<double, std::milli>(h.held).count();
    const double cpu = std::chrono::duration<double, std::milli>(h.cpu).count();
    switch (h.phase) {
      case Phase::Create: createHold = ms; break;
      case Phase::Load:
        loadHolds.push_back(ms);
        loadCpu.push_back(cpu);
        break;
      case Phase::Swap: swapHold = ms; break;
      case Phase::DropOld:
        dropHolds.push_back(ms);
        dropCpu.push_back(cpu);
        break;
    }
  });

  std::printf("| rows per batch | load holds: median / p99 / max | their CPU: median / p99 | create | swap |"
              " old table's delete steps: max (CPU) | staged reload (CPU) | held throughout (CPU) | ratio (CPU) |"
              " peak memory / table's own |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> drops;
  for (size_t rows : sizes) {
    // Held throughout: the drop, create and load of one hold.
    auto from = Clock::now();
    double dropped, droppedCpu, cpu = cpuNow();
    const double heldCpuFrom = cpu;
    {
      filter::dblock::Guard g = store.Lock();
      check(filter::dal::RunDDL(g, t.Drop));
      dropped = since(from);
      droppedCpu = cpuNow() - cpu;
      check(filter::dal::RunDDL(g, t.Create));
      check(filter::dal::LoadTable(g, t.Filename, t.Columns, t.Insert));
    }
    const double held = since(from), heldCpu = cpuNow() - heldCpuFrom;

    store.SetReloadBatchRows(rows);
    loadHolds.clear();
    loadCpu.clear();
    dropHolds.clear();
    dropCpu.clear();
    bench::ResetPeak("self");
    from = Clock::now();
    cpu = cpuNow();
    check(filter::dal::ReloadTable(store, t));
    const double staged = since(from), stagedCpu = cpuNow() - cpu;
    const long peak = bench::StatusKiB("self", "VmHWM:") - empty;
    std::printf("| %zu | %.2f / %.2f / %.2f ms | %.2f / %.2f ms | %.2f ms | %.2f ms | %.2f (%.2f) ms | %.3f (%.3f) s |"
                " %.3f (%.3f) s | %.3f (%.3f) | %.2f |\n",
                rows, pct(loadHolds, 0.5), pct(loadHolds, 0.99), pct(loadHolds, 1), pct(loadCpu, 0.5), pct(loadCpu, 0.99),
                createHold, swapHold, pct(dropHolds, 1), pct(dropCpu, 1), staged, stagedCpu, held, heldCpu,
                staged / held, stagedCpu / heldCpu, static_cast<double>(peak) / static_cast<double>(own));
    std::fflush(stdout);
    double sum = 0, sumCpu = 0;
    for (double ms : dropHolds) sum += ms;
    for (double ms : dropCpu) sumCpu += ms;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%zu rows per batch: the old table deleted in %zu steps, %.3f s in all (CPU %.3f s); dropped in one "
                  "hold: %.3f s (CPU %.3f s)",
                  rows, dropHolds.size(), sum / 1000, sumCpu / 1000, dropped, droppedCpu);
    drops.push_back(line);
  }
  std::printf("\n");
  for (const auto& d : drops) std::printf("%s\n", d.c_str());
  return 0;
}
