/*
 * Finds the service's home and configuration directories once, and names configuration files
 * inside the latter. InitializeHome reads the variable named by LocationEnvName, falls back to the
 * working directory and then to ".", and sets configHome. GetConfigLoc reads configHome, so it
 * gives meaningful paths only after InitializeHome has run.
 */
#include "vkcore/home.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/text/path.h"
#include "vkcore/log.h"

namespace vkcore {

std::string LocationEnvName = "VARNOK_HOME";
std::string ConfigDirName = "config";
bool EnableInitLogging = true;
std::string varnokHome;
std::string configHome;

void InitializeHome() {
  const char* env = std::getenv(LocationEnvName.c_str());
  varnokHome = env ? env : "";
  // A variable that is set but empty counts as unset.
  if (varnokHome.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) {
      varnokHome = buf;
    } else {
      std::string err = std::string("getwd: ") + std::strerror(errno);
      // With no working directory the home becomes ".", a relative path, so start-up can still go
      // on.
      varnokHome = ".";
      if (EnableInitLogging) LogWarning("Unable to get working directory: " + err);
    }
  }
  configHome = platform::text::JoinPath(varnokHome, ConfigDirName);
  if (EnableInitLogging) {
    LogInfo("Application Home Directory: " + varnokHome);
    LogInfo("Application Config Directory: " + configHome);
  }
}

std::string GetConfigLoc(std::string_view filename) {
  return platform::text::JoinPath(configHome, filename);
}

}  // namespace vkcore
