// The filter service: a JSON datasource for a dashboard, answering SQL and function-call targets
// from CSV tables held in memory and from a time-series server.
#include <csignal>
#include <string>
#include <string_view>

#include "filter/app.h"
#include "filter/dal/schema.h"
#include "filter/dal/store.h"
#include "filter/flags.h"
#include "filter/function/get.h"
#include "filter/influx/influx.h"
#include "filter/rest/rest.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/listener.h"
#include "vkcore/log.h"
#include "vkcore/metrics/metrics.h"
#include "vkcore/vkcore.h"

namespace {

// Build values, fixed when the program is built.
constexpr std::string_view versionMajor = "1";
constexpr std::string_view versionMinor = "0";
constexpr std::string_view versionMaint = "1";
constexpr std::string_view versionBuild = "65";
constexpr std::string_view versionDate = "20210201.095012";

filter::ApplicationConfiguration app;
std::string versionString;

}  // namespace

// The store, reachable from here so that the leak checker of the sanitizer build sees it in use
// at exit; outside the anonymous namespace, so that the compiler cannot drop the pointer.
filter::dal::Store* theStore = nullptr;

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the signals blocked: a stop
  // (systemctl stop, Ctrl-C) writes the queued log lines before the process ends.
  vkcore::FlushLogOnTermination();
  // A write to an output whose reader has gone (a log pipe, a closed terminal) fails with EPIPE
  // and the line is lost, instead of the signal ending the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection, spill file, pipe and load takes a descriptor: the hard limit is ours.
  vkcore::RaiseDescriptorLimit();
  bool flagVersion = false;
  if (!filter::ParseFlags(argc, argv, flagVersion)) return 2;

  versionString = vkcore::GetVersionString(versionMajor, versionMinor, versionMaint, versionBuild,
                                           versionDate);
  if (flagVersion) {
    vkcore::PrintStdout(versionString + "\n");
    return 0;
  }

  if (platform::Error err = vkcore::Initialize("filter.json", versionString, app)) {
    vkcore::LogErrorf("Unable to initialize vkcore : %v\n", err);
    vkcore::LogFatal("Exit <------------------------------");
  }
  vkcore::PrintStdout(vkcore::jsons::View(app) + "\n");
  vkcore::metrics::SetBuildInfo(versionString);
  if (platform::Error err = filter::influx::ConfigureFromEnv()) vkcore::LogFatalf("%v\n", err);
  vkcore::LogInfof("%v\n", filter::influx::Describe());
  if (platform::Error err = filter::function::ConfigureGetFromEnv()) vkcore::LogFatalf("%v\n", err);
  vkcore::LogInfof("%v\n", filter::function::DescribeGet());

  // Never destroyed: the watchers and the connection threads are never stopped, not even at exit.
  filter::dal::Store& store = *(theStore = new filter::dal::Store(filter::dal::InitInMemoryDB()));
  auto sqlTimeLimit = filter::dal::SqlTimeLimitFromEnv();
  if (!sqlTimeLimit.ok()) vkcore::LogFatalf("Invalid SQL time limit %v\n", sqlTimeLimit.error());
  store.SetSqlTimeLimit(sqlTimeLimit.value());
  auto sqlMemoryLimit = filter::dal::SqlMemoryLimitFromEnv();
  if (!sqlMemoryLimit.ok()) vkcore::LogFatalf("Invalid SQL memory limit %v\n", sqlMemoryLimit.error());
  platform::sql::SetMemoryLimit(sqlMemoryLimit.value());
  if (auto schema = filter::dal::Load(store, app.DataDir, vkcore::GetConfigLoc("schema.json")); !schema.ok()) {
    vkcore::LogFatalf("Could not load tables %v\n", schema.error());
  }
  filter::rest::AddRoutes(store, app.Server);
  app.Server.StartListeners();

  vkcore::LogInfo("Exit");
  return 0;
}
