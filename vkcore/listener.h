// Listeners: one router per connector of the configuration, each served by its own thread, and
// the version route every router carries. Used by Server::StartListeners and by tests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "vkcore/config.h"
#include "vkcore/route.h"

namespace vkcore {

std::shared_ptr<Router> NewRouter(const std::string& base, const std::string& port);
platform::Result<std::shared_ptr<Router>> NewSSLRouter(const std::string& base, const std::string& port,
                                                       const std::string& publicKey,
                                                       const std::string& privateKey,
                                                       const std::string& caFile);
// One router per connector, in connector order; configuration errors end the process. Each
// router's connection cap keeps within the descriptors (see ConnectionCap); the figures are
// logged once.
std::vector<std::shared_ptr<Router>> SetupRouters(const Server& server);

// Raises the soft limit on open descriptors to the hard one; called once at start-up, before
// anything else is opened. What it found and did is logged by SetupRouters.
void RaiseDescriptorLimit();

// Descriptors kept out of the connections' share for loads, spill files, program pipes, the
// InfluxDB source's sockets and the log: an eighth of the limit, at least 128.
std::size_t DescriptorReserve(std::size_t limit);
// The connection cap of each of `listeners` servers, so that their connections, each with its
// socket and possibly a spill file, stay within `limit` less the reserve; at most `most`.
std::size_t ConnectionCap(std::size_t limit, std::size_t listeners, std::size_t most);
// Runs every router in its own thread and returns when all have ended.
void StartListeners(const std::vector<std::shared_ptr<Router>>& routers);
// The version route: the version text and a line end, as "application/text".
void SetupVersion(Router& router, const std::string& versionString);

}  // namespace vkcore
