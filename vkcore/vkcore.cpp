/*
 * Framework start-up steps and two small helpers. initializeWith runs after the configuration file
 * has been read: it records the version, publishes the outbound service table and fills each
 * service's timeout durations. It then starts the profiler thread, seeds the random generator,
 * starts syslog and loads the state file, each only when its setting is on.
 */
#include "vkcore/vkcore.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "vkcore/home.h"
#include "vkcore/profile.h"
#include "vkcore/client.h"
#include "vkcore/log.h"
#include "vkcore/rand.h"
#include "vkcore/state.h"

namespace vkcore {

bool EnableStatePersistence = false;

std::string GetVersionString(std::string_view major, std::string_view minor, std::string_view maint,
                             std::string_view build, std::string_view date) {
  return platform::text::Sprintf("Version: %v.%v.%v-%v - %v", major, minor, maint, build, date);
}

std::pair<Duration, Error> Durationify(std::string_view value, Duration defaultValue) {
  // Empty text gives the default and no error; unparsable text gives zero and a message beginning
  // "Got <value> : ".
  if (value.empty()) return {defaultValue, {}};
  auto r = platform::text::ParseDuration(value);
  if (r.ok()) return {r.value(), {}};
  return {Duration(0), Error(platform::text::Sprintf("Got %v : ", value) +
                             platform::text::DurationMessage(value))};
}

Error initializeWith(Configuration& cfg, const std::string& version) {
  cfg.Server.Version = version;
  // The published table points into cfg, so cfg must outlive every use of it; Initialize passes
  // either the caller's record or an object that lives as long as the process.
  Services = &cfg.Services;
  for (auto& [name, svc] : cfg.Services) {
    // An empty setting takes the default: 120 seconds for the handshake and 20 seconds for
    // response headers.
    if (svc.HandshakeTimeout.empty()) {
      svc.HandshakeTimeoutDuration = std::chrono::seconds(120);
    } else {
      auto d = platform::text::ParseDuration(svc.HandshakeTimeout);
      // An unparsable setting ends the process; the message names the setting, not its value.
      if (!d.ok()) LogFatal(platform::text::DurationMessage("HandshakeTimeout"));
      svc.HandshakeTimeoutDuration = d.value();
    }
    if (svc.ResponseHeaderTimeout.empty()) {
      svc.ResponseHeaderTimeoutDuration = std::chrono::seconds(20);
    } else {
      auto d = platform::text::ParseDuration(svc.ResponseHeaderTimeout);
      if (!d.ok()) LogFatal(platform::text::DurationMessage("ResponseHeaderTimeout"));
      svc.ResponseHeaderTimeoutDuration = d.value();
    }
  }
  if (cfg.Profiling.Enabled) {
    LogInfof("Starting Profiler Listener http://%v:%v", cfg.Profiling.Host, cfg.Profiling.Port);
    // The profiler settings are copied into the detached thread, so the thread does not depend on
    // cfg's lifetime.
    std::thread([p = cfg.Profiling] { Profile(p); }).detach();
  }
  SeedRandom();
  if (cfg.Logging.SyslogEnabled) StartSyslog();
  // The state file is loaded only when the service turned persistence on before calling
  // Initialize.
  if (EnableStatePersistence) InitState();
  return {};
}

}  // namespace vkcore
