// The datasource routes of the dashboard: a connection test, the query of a panel and the
// search of a variable. Handlers decode the body, log the request and hand the target to the
// table store or, for targets holding function calls, to the function engine.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/http.h"
#include "platform/sql/sql.h"
#include "vkcore/config.h"
#include "vkcore/rstatus/rstatus.h"

namespace filter::rest {

// The database handle; set once by AddRoutes before the listeners start.
extern std::shared_ptr<platform::sql::Database> db;

// Stores the database and registers GET /filter, POST /filter/query and POST /filter/search.
void AddRoutes(std::shared_ptr<platform::sql::Database> thisDb, vkcore::Server& server);

std::optional<vkcore::rstatus::Error> TestConnection(platform::http::ResponseWriter& w,
                                                     platform::http::Request& r, const vkcore::Params& p);
std::optional<vkcore::rstatus::Error> Query(platform::http::ResponseWriter& w, platform::http::Request& r,
                                            const vkcore::Params& p);
std::optional<vkcore::rstatus::Error> Search(platform::http::ResponseWriter& w, platform::http::Request& r,
                                             const vkcore::Params& p);

// Runs a target holding function calls piece by piece (split at ";"), stopping at the first error.
platform::Error process(platform::sql::Database& db, std::string_view query, platform::http::ResponseWriter& w);

}  // namespace filter::rest
