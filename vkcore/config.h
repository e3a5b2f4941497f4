// The framework's configuration records, filled from the service's JSON configuration file and
// printed whole at start-up. Member order is the order of the file's documentation and of the
// printed configuration. Route definitions and routers are filled by the service, never by the file.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "platform/http/http.h"
#include "platform/json/json.h"
#include "vkcore/rstatus/rstatus.h"

namespace vkcore {

class Router;

// Path parameters of a matched route: parameter name to segment.
using Params = std::map<std::string, std::string>;

// A route handler: writes the response itself on success, or returns an error record.
using routeHandler = std::function<std::optional<rstatus::Error>(
    platform::http::ResponseWriter&, platform::http::Request&, const Params&)>;

struct Connector {
  std::string Type;
  std::string BindHost;
  int64_t Port = 0;
  std::string ReadTimeout;
  std::string WriteTimeout;
  std::string CertPath;
  std::string KeyPath;
  std::string CaPath;
};
BOOST_DESCRIBE_STRUCT(Connector, (),
                      (Type, BindHost, Port, ReadTimeout, WriteTimeout, CertPath, KeyPath, CaPath))

struct RouteDef {
  std::string Method;
  std::string Pattern;
  routeHandler Handler;
};
BOOST_DESCRIBE_STRUCT(RouteDef, (), (Method, Pattern, Handler))
// A handler has no JSON form; definitions are made by the service, not read.
constexpr std::string_view JsonKey(const RouteDef*, std::string_view member) {
  return member == "Handler" ? platform::json::kSkip : std::string_view();
}

// A router as a member of the configuration record: JSON can neither read nor write one.
struct RouterRef {
  std::shared_ptr<Router> router;
};
platform::Error JsonDecode(const boost::json::value& v, RouterRef& out);
platform::Error JsonEncode(std::string& out, const RouterRef& v);

struct Server {
  std::string ContextPath;
  platform::json::Slice<Connector> Connectors;
  platform::json::Slice<RouteDef> RoutesDefs;
  platform::json::Slice<RouterRef> Routes;
  std::string Version;

  // Appends a route definition; nothing else happens until the listeners start.
  void AddRoute(std::string method, std::string pattern, routeHandler handler);
  // Builds one router per connector, registers the version route and the route definitions on
  // each, runs every listener in its own thread and returns when all of them have ended.
  void StartListeners();
};
BOOST_DESCRIBE_STRUCT(Server, (), (ContextPath, Connectors, RoutesDefs, Routes, Version))
// Routes are made by the service, never by the file: both lists are printed but not read.
constexpr bool JsonNotRead(const Server*, std::string_view member) {
  return member == "RoutesDefs" || member == "Routes";
}

struct ServerConfiger {
  std::string Server;
  std::string CommonName;
  std::string KeyPath;
  std::string CertPath;
  std::string CaPath;
  bool DisableKeepAlives = false;
  bool InsecureSkipVerify = false;
  std::string ResponseHeaderTimeout;
  std::chrono::nanoseconds ResponseHeaderTimeoutDuration{std::chrono::seconds(20)};
  std::string HandshakeTimeout;
  std::chrono::nanoseconds HandshakeTimeoutDuration{std::chrono::seconds(120)};
};
BOOST_DESCRIBE_STRUCT(ServerConfiger, (),
                      (Server, CommonName, KeyPath, CertPath, CaPath, DisableKeepAlives,
                       InsecureSkipVerify, ResponseHeaderTimeout, ResponseHeaderTimeoutDuration,
                       HandshakeTimeout, HandshakeTimeoutDuration))
// The parsed timeouts are computed at start-up: never read from the file, never printed.
constexpr std::string_view JsonKey(const ServerConfiger*, std::string_view member) {
  return member == "ResponseHeaderTimeoutDuration" || member == "HandshakeTimeoutDuration"
             ? platform::json::kSkip
             : std::string_view();
}

using ServicesTable = platform::json::Map<ServerConfiger>;

struct Logging {
  bool SyslogEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Logging, (), (SyslogEnabled))

struct Profiling {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(Profiling, (), (Enabled, Host, Port))

struct Configuration {
  vkcore::Server Server;
  ServicesTable Services;
  vkcore::Logging Logging;
  vkcore::Profiling Profiling;
};
BOOST_DESCRIBE_STRUCT(Configuration, (), (Server, Services, Logging, Profiling))

}  // namespace vkcore
