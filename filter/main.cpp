// The filter service: a JSON datasource for a dashboard, answering SQL and function-call targets
// from CSV tables held in memory and from a time-series server.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "filter/app.h"
#include "filter/dal/dal.h"
#include "filter/flags.h"
#include "filter/influx/influx.h"
#include "filter/rest/rest.h"
#include "platform/io/io.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"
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

void writeOut(std::string_view s) { platform::io::WriteAll(STDOUT_FILENO, s); }

}  // namespace

int main(int argc, char** argv) {
  bool flagVersion = false;
  if (!filter::ParseFlags(argc, argv, flagVersion)) return 2;

  versionString = vkcore::GetVersionString(versionMajor, versionMinor, versionMaint, versionBuild,
                                           versionDate);
  if (flagVersion) {
    writeOut(versionString + "\n");
    return 0;
  }

  if (platform::Error err = vkcore::Initialize("filter.json", versionString, app)) {
    vkcore::LogErrorf("Unable to initialize vkcore : %v\n", err);
    vkcore::LogFatal("Exit <------------------------------");
  }
  writeOut(vkcore::jsons::View(app) + "\n");
  if (platform::Error err = filter::influx::ConfigureFromEnv()) vkcore::LogFatalf("%v\n", err);
  vkcore::LogInfof("%v\n", filter::influx::Describe());

  std::shared_ptr<platform::sql::Database> db = filter::dal::InitInMemoryDB();
  if (platform::Error err = filter::dal::Load(db, app.DataDir, vkcore::GetConfigLoc("schema.json"))) {
    vkcore::LogFatalf("Could not load tables %v\n", err);
  }
  filter::rest::AddRoutes(db, app.Server);
  app.Server.StartListeners();

  vkcore::LogInfo("Exit");
  return 0;
}
