/*
 * JSON hooks that let a router appear in the configuration record without ever being read or
 * written: only null decodes, and encoding always fails. Also appends route definitions to the
 * Server record.
 */
#include "vkcore/config.h"

#include <boost/json/value.hpp>

namespace vkcore {

platform::Error JsonDecode(const boost::json::value& v, RouterRef&) {
  if (v.is_null()) return {};
  return platform::Error("json: cannot unmarshal into a router");
}

platform::Error JsonEncode(std::string&, const RouterRef&) {
  return platform::Error("json: unsupported type: router");
}

void Server::AddRoute(std::string method, std::string pattern, routeHandler handler) {
  RoutesDefs.push_back(RouteDef{std::move(method), std::move(pattern), std::move(handler)});
}

}  // namespace vkcore
