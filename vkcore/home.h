// The home directory of a service built on the framework and its configuration directory: found
// once at start-up (Initialize), read-only afterwards. Every configuration file is named through
// GetConfigLoc.
#pragma once

#include <string>
#include <string_view>

namespace vkcore {

// Settings a service may change before it calls Initialize.
extern std::string LocationEnvName;  // "VARNOK_HOME"
extern std::string ConfigDirName;    // "config"
extern bool EnableInitLogging;       // on: log the directories at start-up

// Set by InitializeHome.
extern std::string varnokHome;
extern std::string configHome;

// The home is the directory the environment variable names, else the working directory; the
// configuration directory is ConfigDirName inside it.
void InitializeHome();

// The configuration directory joined with `filename`, cleaned; a leading slash in `filename`
// still lands inside the configuration directory.
std::string GetConfigLoc(std::string_view filename);

}  // namespace vkcore
