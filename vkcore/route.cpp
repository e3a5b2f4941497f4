/*
 * Matches requests to a router's routes and runs the chosen handler with request logging. When
 * both the request and the router use TLS, HandleRoute first demands a client certificate name. It
 * then tries routes in registration order, and the first fit wins, subject to that route's name
 * lists. With no fit, defaultRoute runs. runRoute turns a returned error into the answer, and
 * through LogOnExit it always ends in logRoute, which records statistics and writes the access and
 * error lines.
 */
#include "vkcore/route.h"

#include <exception>

#include "platform/text/trim.h"
#include "vkcore/log.h"

namespace vkcore {

namespace {

// Keeps empty pieces: "items/42" gives {"items","42"}, "a//b" gives {"a","","b"} and "" gives
// {""}, so the result is never empty.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

TimePoint nowUTC() { return std::chrono::system_clock::now(); }

}  // namespace

bool urlRoute::MatchMethod(const std::string& m) const {
  // Comparison is exact and case-sensitive; a GET route also takes HEAD.
  return method == "*" || method == m || (method == "GET" && m == "HEAD");
}

std::optional<Params> urlRoute::Match(const std::string& m, const std::string& path) const {
  if (!MatchMethod(m)) return std::nullopt;
  // Slashes at both ends are trimmed, so "/filter/" fits tokens {"filter"}. Segment and token
  // counts must be equal, and literal tokens compare case-sensitively. "items/:id" against
  // "/items/42" gives {id: "42"}.
  std::vector<std::string> segments = splitSlash(platform::text::Trim(path, "/"));
  if (segments.size() != tokens.size()) return std::nullopt;
  Params params;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (!t.empty() && t[0] == ':') {
      params[t.substr(1)] = segments[i];
    } else if (t != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

bool urlRoute::verifyCN(const std::string& cn) const {
  // A non-empty allow list decides alone and the deny list is then ignored. Otherwise only exact
  // members of the deny list are refused.
  if (!cnAllow.empty()) {
    for (const auto& a : cnAllow) {
      if (a == cn) return true;
    }
    return false;
  }
  for (const auto& d : cnDeny) {
    if (d == cn) return false;
  }
  return true;
}

urlRoute newRoute(std::string method, std::string pattern, std::vector<std::string> tokens,
                  routeHandler handler) {
  urlRoute r;
  r.method = std::move(method);
  r.pattern = std::move(pattern);
  r.tokens = std::move(tokens);
  r.handler = std::move(handler);
  r.stats = &metrics::ForRoute(r.pattern);
  return r;
}

void Router::AddRoute(const std::string& method, const std::string& pattern, routeHandler handler) {
  // Base "/api/" and pattern "/filter/query/" give "api/filter/query" with tokens
  // {"api","filter","query"}. Base "/" trims to nothing, so the pattern stands alone.
  std::string_view b = platform::text::Trim(base, "/");
  std::string_view p = platform::text::Trim(pattern, "/");
  std::string full = b.empty() ? std::string(p) : std::string(b) + "/" + std::string(p);
  routes.push_back(newRoute(method, full, splitSlash(full), std::move(handler)));
  LogInfo(method + " " + full);
}

void Router::AddRouteWithCNs(const std::string& method, const std::string& pattern,
                             std::vector<std::string> tokens, routeHandler handler,
                             std::vector<std::string> cnAllow, std::vector<std::string> cnDeny) {
  // Pattern and tokens are stored as given: no context path is added, and the tokens are not split
  // from the pattern.
  urlRoute r = newRoute(method, pattern, std::move(tokens), std::move(handler));
  r.cnAllow = std::move(cnAllow);
  r.cnDeny = std::move(cnDeny);
  routes.push_back(std::move(r));
}

void Router::AddRawRoute(const std::string& pattern, routeHandler handler) {
  // The lambda's shared copy keeps the route alive. The route is not in routes, so HandleRoute
  // never matches it. Its start time is taken when the handler runs.
  auto route = std::make_shared<urlRoute>(newRoute("*", pattern, {}, std::move(handler)));
  sm->Handle(pattern, [route](platform::http::ResponseWriter& w, platform::http::Request& r) {
    runRoute(w, r, *route, nowUTC(), Params{});
  });
}

void Router::AddHandler(const std::string& pattern, platform::http::Handler handler) {
  sm->Handle(pattern, std::move(handler));
}

platform::Result<std::string> GetRequestCN(const platform::http::Request& r) {
  if (r.peerCommonNames.empty()) {
    return platform::Error("The request did not have any certificates in the certificate chain");
  }
  return r.peerCommonNames.front();
}

namespace {

// A refused request gets a plain 403: an empty success answer would hide the refusal from
// the client.
void refuse(platform::http::ResponseWriter& w) { platform::http::WriteError(w, "403 Forbidden", 403); }

}  // namespace

void HandleRoute(platform::http::ResponseWriter& w, platform::http::Request& r, const Router& router) {
  TimePoint start = nowUTC();
  std::string cn;
  bool hasCN = false;
  // Unless both sides use TLS, no name is read and hasCN stays false, so any route with name lists
  // refuses the request.
  if (r.tls && router.tlsConfig) {
    auto got = GetRequestCN(r);
    if (!got.ok()) {
      LogError("Rejecting request from " + r.remoteAddr + ": " + got.error().message());
      refuse(w);
      return;
    }
    cn = got.value();
    hasCN = true;
  }
  for (const urlRoute& route : router.routes) {
    auto params = route.Match(r.method, r.path);
    if (!params) continue;
    // A refusal returns before runRoute, so it leaves an error line but no access line.
    if (!route.cnAllow.empty() || !route.cnDeny.empty()) {
      if (!hasCN || !route.verifyCN(cn)) {
        LogError("Rejecting request from " + r.remoteAddr + " with CN " + cn + " for route: " +
                 route.pattern);
        refuse(w);
        return;
      }
    }
    runRoute(w, r, route, start, *params);
    return;
  }
  runRoute(w, r, router.defaultRoute, start, Params{});
}

namespace {

// Writes the request log when runRoute ends, however it ends.
struct LogOnExit {
  const Thunk& t;
  ~LogOnExit() { logRoute(t); }
};

}  // namespace

void runRoute(platform::http::ResponseWriter& w, platform::http::Request& r, const urlRoute& route,
              TimePoint start, const Params& params) {
  Thunk t;
  t.r = &r;
  t.route = &route;
  t.s = start;
  // Declared after t is filled, so its destructor runs logRoute on return and when the handler
  // throws. A thrown request keeps the default code 200.
  LogOnExit log{t};
  std::optional<rstatus::Error> err = route.handler(w, r, params);
  if (!err) return;
  // The log carries the error code even when a partial answer already fixed the written status.
  t.code = err->Code;
  // After a partial answer the headers and status are gone already: only the text follows.
  platform::http::WriteError(w, err->Message, err->Code);
  // Moved only after WriteError has read Message.
  t.aerr = std::move(err);
}

std::string getTrackingStr(const platform::http::Request& r) {
  return platform::text::Sprintf("[%v][%v][%v]", r.header.Get("TIP"), r.header.Get("TUSER"),
                                 r.header.Get("TACTION"));
}

void LogInfoR(const platform::http::Request& r, std::string_view text, std::source_location loc) {
  vklog(Level::Info, LogSprintf("%v - %v - %v", r.remoteAddr, getTrackingStr(r), text), loc);
}

void logRoute(const Thunk& t) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(nowUTC() - t.s);
  // A default-constructed route has no statistics pointer, so nothing is recorded for it.
  if (t.route != nullptr && t.route->stats != nullptr) t.route->stats->Record(t.code, elapsed);
  std::string target = t.r->rawPath;
  if (!t.r->query.empty()) target += "?" + t.r->query;
  LogInfoR(*t.r, platform::text::Sprintf("%v - %v - %v %v", t.code, elapsed, t.r->method, target));
  logRouteError(*t.r, t.aerr);
}

void logRouteError(const platform::http::Request& r, const std::optional<rstatus::Error>& err) {
  if (!err) return;
  // A 404 or an error without a cause logs the message only; others add the cause text.
  if (err->Err && err->Code != 404) {
    LogInfoR(r, LogSprintf("apperr=%v,err=%v", err->Message, err->GetErrorString()));
  } else {
    LogInfoR(r, platform::text::Sprintf("apperr=%v", err->Message));
  }
}

std::optional<rstatus::Error> handler404(platform::http::ResponseWriter&, platform::http::Request& r,
                                         const Params&) {
  std::string text = "404 Not Found - " + r.method + " " + r.rawPath;
  return rstatus::New(404, platform::Error(text), text);
}

}  // namespace vkcore
