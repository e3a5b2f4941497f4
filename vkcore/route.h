// The router of a listener and the listeners themselves. Each connector of the configuration
// gets one Router: its routes (method, path pattern with :parameters, optional client-certificate
// name lists), the not-found route, the context path, the dispatcher and the TLS settings.
// A router is complete before its listener serves and read-only afterwards, so dispatch takes
// no lock; requests of different connections are dispatched concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "vkcore/config.h"
#include "vkcore/metrics/metrics.h"
#include "vkcore/rstatus/rstatus.h"

namespace vkcore {

using Duration = platform::text::Duration;
using TimePoint = std::chrono::system_clock::time_point;

struct urlRoute {
  std::string method;               // "*" accepts every method
  std::vector<std::string> tokens;  // the pattern's segments; ":name" takes a parameter
  routeHandler handler;
  std::string pattern;              // as registered, joined with the context path
  std::vector<std::string> cnAllow;
  std::vector<std::string> cnDeny;
  metrics::RouteStats* stats = nullptr;  // the requests answered, by the pattern

  bool MatchMethod(const std::string& m) const;
  // Whether the route fits; the path parameters when it does.
  std::optional<Params> Match(const std::string& m, const std::string& path) const;
  bool verifyCN(const std::string& cn) const;
};

urlRoute newRoute(std::string method, std::string pattern, std::vector<std::string> tokens,
                  routeHandler handler);

// What runRoute keeps about one request for its log lines.
struct Thunk {
  platform::http::Request* r = nullptr;
  int code = 200;
  std::optional<rstatus::Error> aerr;
  const urlRoute* route = nullptr;
  TimePoint s;
};

class Router {
 public:
  std::vector<urlRoute> routes;
  urlRoute defaultRoute;
  std::string base;  // the context path, ending in a slash
  std::string port;  // host:port
  std::shared_ptr<platform::http::ServeMux> sm = std::make_shared<platform::http::ServeMux>();
  std::optional<platform::http::TLSConfig> tlsConfig;
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  // 0: the server's default (1,024). SetupRouters sets it from the descriptors.
  std::size_t MaxConnections = 0;

  // Registers a route under the context path, without name lists, and logs it.
  void AddRoute(const std::string& method, const std::string& pattern, routeHandler handler);
  // Registers a route exactly as given, with the two name lists; no log line.
  void AddRouteWithCNs(const std::string& method, const std::string& pattern,
                       std::vector<std::string> tokens, routeHandler handler,
                       std::vector<std::string> cnAllow, std::vector<std::string> cnDeny);
  // Registers a handler with the dispatcher under `pattern`, with the request log and error
  // answer of runRoute but no method, name or path checks.
  void AddRawRoute(const std::string& pattern, routeHandler handler);
  // Registers a plain HTTP handler with the dispatcher; nothing is added to it.
  void AddHandler(const std::string& pattern, platform::http::Handler handler);

  // Listens and serves until serving fails. A socket that cannot be opened ends the process.
  void Run();

  // A server for tests: the router served on a loopback port the system picks (over TLS when
  // the router has TLS settings). Serving stops when the handle is destroyed.
  class TestHandle {
   public:
    ~TestHandle();
    int Port() const { return server_->Port(); }
    std::string URL() const;

   private:
    friend class Router;
    std::unique_ptr<platform::http::Server> server_;
    std::thread thread_;
    bool tls_ = false;
  };
  std::unique_ptr<TestHandle> TestServer();

 private:
  void prepare();  // the not-found route and the dispatch step, as Run makes them
  platform::http::ServerOptions options() const;
};

// The router's entry for one request.
void HandleRoute(platform::http::ResponseWriter& w, platform::http::Request& r, const Router& router);
void runRoute(platform::http::ResponseWriter& w, platform::http::Request& r, const urlRoute& route,
              TimePoint start, const Params& params);
void logRoute(const Thunk& t);
void logRouteError(const platform::http::Request& r, const std::optional<rstatus::Error>& err);
std::optional<rstatus::Error> handler404(platform::http::ResponseWriter& w, platform::http::Request& r,
                                         const Params& params);
// "[TIP][TUSER][TACTION]": the values of the three tracking headers of a request (first value of
// each, names in any letter case, empty when missing).
std::string getTrackingStr(const platform::http::Request& r);

// An info line "peer - tracking - text" about a request.
void LogInfoR(const platform::http::Request& r, std::string_view text,
              std::source_location loc = std::source_location::current());

// The common name of the client's first certificate.
platform::Result<std::string> GetRequestCN(const platform::http::Request& r);

}  // namespace vkcore
