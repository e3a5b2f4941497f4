// The datasource routes of the dashboard: a connection test, the query of a panel and the
// search of a variable. Handlers decode the body, log the request and hand the target to the
// function engine (which decides what the target is) or, for a search, to the table store.
#pragma once

#include <optional>

#include "filter/dal/store.h"
#include "platform/http/http.h"
#include "vkcore/config.h"
#include "vkcore/rstatus/rstatus.h"

namespace filter::rest {

// Registers GET /filter, POST /filter/query and POST /filter/search, answering from `store`,
// which must outlive the server.
void AddRoutes(dal::Store& store, vkcore::Server& server);

std::optional<vkcore::rstatus::Error> TestConnection(platform::http::ResponseWriter& w,
                                                     platform::http::Request& r, const vkcore::Params& p);
std::optional<vkcore::rstatus::Error> Query(dal::Store& store, platform::http::ResponseWriter& w,
                                            platform::http::Request& r, const vkcore::Params& p);
std::optional<vkcore::rstatus::Error> Search(dal::Store& store, platform::http::ResponseWriter& w,
                                             platform::http::Request& r, const vkcore::Params& p);

}  // namespace filter::rest
