// Listeners: one router per connector of the configuration, each served by its own thread, and
// the version route every router carries. Used by Server::StartListeners and by tests.
#pragma once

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
// One router per connector, in connector order; configuration errors end the process.
std::vector<std::shared_ptr<Router>> SetupRouters(const Server& server);
// Runs every router in its own thread and returns when all have ended.
void StartListeners(const std::vector<std::shared_ptr<Router>>& routers);
// The version route: the version text and a line end, as "application/text".
void SetupVersion(Router& router, const std::string& versionString);

}  // namespace vkcore
