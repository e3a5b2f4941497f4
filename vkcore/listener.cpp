/*
 * Turns the configuration's connectors into routers and runs them. SetupRouters builds a plain or
 * TLS router per connector, applies any timeouts, and caps each router's connections from the
 * descriptor limit. Its start-up line reports what RaiseDescriptorLimit recorded, so that function
 * is meant to run first. Server::StartListeners adds the version route and the service's route
 * definitions to every router, keeps them in Routes, then runs each router in its own thread and
 * joins them all. A router prepares its not-found route and base handler before serving, in Run
 * and in TestServer alike.
 */
#include "vkcore/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/http/spill.h"
#include "platform/text/duration.h"
#include "platform/text/trim.h"
#include "vkcore/log.h"
#include "vkcore/ssl/ssl.h"

namespace vkcore {

namespace {

// Parses a connector timeout; a text that does not parse ends the process.
Duration connectorTimeout(const std::string& text, const char* subject) {
  auto d = platform::text::ParseDuration(text);
  if (!d.ok()) LogFatalf("%v", platform::text::DurationMessage(subject));
  // The setting is logged in the text it was written in, not in parsed form.
  LogInfof("Set %v to %v", subject, text);
  return d.value();
}

// What RaiseDescriptorLimit found and did, for the start-up line.
struct DescriptorRaise {
  // Stays 0 until RaiseDescriptorLimit records the soft limit.
  rlim_t before = 0;
  std::string failure;  // why the limit could not be raised; empty when it was or had no need
} descriptorRaise;

// The soft limit on open descriptors now, bounded to what a size holds.
std::size_t DescriptorLimit() {
  rlimit l{};
  // A failed query or an unlimited soft limit gives SIZE_MAX, which ConnectionCap then clamps down
  // to the server's maximum.
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(l.rlim_cur);
}

// Caps each router's connections by the descriptors and says so once.
void CapConnections(std::vector<std::shared_ptr<Router>>& routers) {
  if (routers.empty()) return;
  // The server's default connection maximum bounds the cap from above.
  const std::size_t kMost = platform::http::ServerOptions{}.MaxConnections;
  std::size_t limit = DescriptorLimit();
  std::size_t cap = ConnectionCap(limit, routers.size(), kMost);
  for (auto& r : routers) r->MaxConnections = cap;
  // A failed raise prints its reason. Otherwise a limit that differs from the recorded one reads
  // "raised from N", and an unchanged one means the soft limit already equalled the hard limit.
  std::string raised = descriptorRaise.failure.empty()
                           ? (descriptorRaise.before != limit ? platform::text::Sprintf("raised from %v", descriptorRaise.before)
                                                              : std::string("already the hard limit"))
                           : "not raised: " + descriptorRaise.failure;
  LogInfof("Open descriptors: limit %v (%v), %v kept for files, pipes and InfluxDB, at most %v connections per listener",
           limit, raised, DescriptorReserve(limit), cap);
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit l{};
  // On failure before stays 0 and the reason is kept for the start-up line.
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    descriptorRaise.failure = std::strerror(errno);
    return;
  }
  descriptorRaise.before = l.rlim_cur;
  // The soft limit already equals the hard one: there is nothing to raise and no failure to
  // record.
  if (l.rlim_cur == l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) descriptorRaise.failure = std::strerror(errno);
}

// The reserve is one eighth of the limit but never under 128: a limit of 1024 keeps 128 and a
// limit of 65536 keeps 8192.
std::size_t DescriptorReserve(std::size_t limit) { return std::max<std::size_t>(128, limit / 8); }

// Half of what the reserve leaves is shared among the listeners. With limit 1024 and two
// listeners: reserve 128, share (1024 - 128) / 2 / 2 = 224. A limit at or under the reserve gives
// 0, raised to 1. Zero listeners count as one.
std::size_t ConnectionCap(std::size_t limit, std::size_t listeners, std::size_t most) {
  std::size_t reserve = DescriptorReserve(limit);
  std::size_t share = limit > reserve ? (limit - reserve) / 2 / std::max<std::size_t>(1, listeners) : 0;
  // A cap of 0 would mean none at all: the least is one connection at a time.
  return std::clamp<std::size_t>(share, 1, most);
}

std::shared_ptr<Router> NewRouter(const std::string& base, const std::string& port) {
  auto r = std::make_shared<Router>();
  r->base = base;
  r->port = port;
  return r;
}

// A TLS configuration error is returned with a prefix, and a router is made only when the
// configuration loaded.
platform::Result<std::shared_ptr<Router>> NewSSLRouter(const std::string& base, const std::string& port,
                                                       const std::string& publicKey,
                                                       const std::string& privateKey,
                                                       const std::string& caFile) {
  auto tls = ssl::GetTLSConfigFromFiles(publicKey, privateKey, caFile);
  if (!tls.ok()) {
    return platform::Error("Failed to create TLS configuration: " + tls.error().message());
  }
  auto r = NewRouter(base, port);
  r->tlsConfig = std::move(tls).value();
  return r;
}

std::vector<std::shared_ptr<Router>> SetupRouters(const Server& server) {
  std::vector<std::shared_ptr<Router>> routers;
  for (const Connector& c : server.Connectors) {
    std::string address = platform::text::Sprintf("%v:%v", c.BindHost, c.Port);
    // Each iteration trims and checks the same context path, so a blank path ends start-up at the
    // first connector.
    std::string_view trimmed = platform::text::Trim(server.ContextPath, platform::text::kASCIISpace);
    // Without a context path no base can be formed: a configuration error.
    if (trimmed.empty()) LogFatalf("Invalid ContextPath \"%v\": it must hold a non-blank path", server.ContextPath);
    // The base always ends in '/': "/" stays "/", "/api" becomes "/api/", and "/api/ " trims to
    // "/api/".
    std::string base = trimmed.back() == '/' ? std::string(trimmed) : server.ContextPath + "/";
    std::shared_ptr<Router> router;
    // The type must be exactly "http" or "https"; any other text ends start-up.
    if (c.Type == "http") {
      router = NewRouter(base, address);
    } else if (c.Type == "https") {
      auto r = NewSSLRouter(base, address, c.CertPath, c.KeyPath, c.CaPath);
      if (!r.ok()) LogFatalf("Failed to create router: %v, error:%v\n", address, r.error());
      router = std::move(r).value();
    } else {
      LogFatalf("Invalid type for connector type: expected http | https got %v", c.Type);
    }
    LogInfof("Created Listener %v://%v%v", c.Type, address, base.substr(0, base.size() - 1));
    // An empty timeout leaves the router's own default in place.
    if (!c.ReadTimeout.empty()) router->ReadTimeout = connectorTimeout(c.ReadTimeout, "ReadTimeout");
    if (!c.WriteTimeout.empty()) router->WriteTimeout = connectorTimeout(c.WriteTimeout, "WriteTimeout");
    routers.push_back(std::move(router));
  }
  // Capping waits until every router exists, because the cap divides by their count.
  CapConnections(routers);
  return routers;
}

namespace {

// The servers' figures, read when the metrics page is made.
void registerServerMetrics() {
  // The function-local static registers the gauges once per process, however many times listeners
  // are started. Each gauge reads the server counters only when the metrics page is made.
  static const bool once = [] {
    metrics::GaugeFunction("filter_connections_open", "Connections not yet finished, over every listener.",
                           [] { return static_cast<double>(platform::http::ProcessServerCounts().connections); });
    metrics::GaugeFunction("filter_workers", "Threads of the pool that serves plain connections.",
                           [] { return static_cast<double>(platform::http::ProcessServerCounts().workers); });
    metrics::GaugeFunctions("filter_kept_answer_bytes",
                            "Answer bytes kept for clients that have not taken them yet, in memory and on disk.",
                            {"where"}, [] {
                              auto budget = platform::http::ProcessSpillBudget();
                              return std::vector<std::pair<std::vector<std::string>, double>>{
                                  {{"memory"}, static_cast<double>(budget->MemoryUsed())},
                                  {{"disk"}, static_cast<double>(budget->FileUsed())}};
                            });
    return true;
  }();
  (void)once;
}

}  // namespace

void StartListeners(const std::vector<std::shared_ptr<Router>>& routers) {
  registerServerMetrics();
  std::vector<std::thread> tasks;
  // Each thread holds its own shared_ptr, keeping its router alive while Run lasts. Joining makes
  // this call return only after every Run has returned.
  for (const auto& r : routers) tasks.emplace_back([r] { r->Run(); });
  for (auto& t : tasks) t.join();
}

void SetupVersion(Router& router, const std::string& versionString) {
  // Served under the context path, e.g. /version with the base "/".
  router.AddRawRoute(router.base + "version",
                     [versionString](platform::http::ResponseWriter& w, platform::http::Request&,
                                     const Params&) -> std::optional<rstatus::Error> {
                       // The body is the version string captured at registration plus a newline;
                       // the result of the write is ignored.
                       w.Header().Set("Content-Type", "application/text");
                       (void)w.Write(versionString + "\n");
                       return std::nullopt;
                     });
}

void Server::StartListeners() {
  // Clearing first means a repeated call keeps only the routers it builds itself.
  Routes.clear();
  std::vector<std::shared_ptr<Router>> routers = SetupRouters(*this);
  for (auto& r : routers) {
    SetupVersion(*r, Version);
    // Every router gets the version route first, then the service's definitions in the order they
    // were added.
    for (const RouteDef& def : RoutesDefs) r->AddRoute(def.Method, def.Pattern, def.Handler);
    Routes.push_back(RouterRef{r});
  }
  vkcore::StartListeners(routers);
}

// A MaxConnections of 0 means no cap was set, so the server's default maximum stays.
platform::http::ServerOptions Router::options() const {
  platform::http::ServerOptions o;
  o.ReadTimeout = ReadTimeout;
  o.WriteTimeout = WriteTimeout;
  o.TLS = tlsConfig;
  if (MaxConnections > 0) o.MaxConnections = MaxConnections;
  return o;
}

// The default route matches any method under the base and answers 404, counted under "notfound".
// Every request under the base is handed to HandleRoute with this router, so this must run before
// a server gets the handler.
void Router::prepare() {
  defaultRoute = newRoute("*", base, {}, handler404);
  defaultRoute.stats = &metrics::ForRoute("notfound");
  sm->Handle(base, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    HandleRoute(w, r, *this);
  });
}

// A failed listen ends the process. Serve returning for any reason is logged as a failure to
// start.
void Router::Run() {
  prepare();
  platform::http::Server server(sm->AsHandler(), options());
  if (platform::Error err = server.Listen(port, platform::http::Network::kTCP4)) {
    LogErrorf("%v", err);
    exitFatal();
  }
  platform::Error err = server.Serve();
  LogError("Failed to start http server: " + err.message());
}

Router::TestHandle::~TestHandle() {
  // Stopping first ends Serve, so the join that follows can return.
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string Router::TestHandle::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::unique_ptr<Router::TestHandle> Router::TestServer() {
  prepare();
  auto h = std::unique_ptr<TestHandle>(new TestHandle());
  h->tls_ = tlsConfig.has_value();
  h->server_ = std::make_unique<platform::http::Server>(sm->AsHandler(), options());
  if (platform::Error err = h->server_->Listen("127.0.0.1:0")) {
    LogErrorf("%v", err);
    return nullptr;
  }
  h->thread_ = std::thread([s = h->server_.get()] { (void)s->Serve(); });
  return h;
}

}  // namespace vkcore
