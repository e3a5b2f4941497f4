/*
 * Carries out ServeMux's dispatch. Handle files each pattern in a map keyed by its exact text and,
 * when it ends in "/", also in a subtree list kept longest first. Decide turns a request into a
 * bad-request flag, a redirect target, an entry or none of these; ServeHTTP and Match both go
 * through it, so they agree on the pattern.
 */
#include "platform/http/mux.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/text/path.h"

namespace platform::http {
namespace {

// The host of a Host header without its port ("example.com:8080" -> "example.com",
// "[::1]:80" -> "::1"); a value that is not host:port is kept whole.
std::string_view StripHostPort(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return host;
  if (host.front() == '[') {
    size_t close = host.find(']');
    // "[::1]:80" has its bracket at 4 and a colon at 5, giving "::1"; "[::1]" alone has nothing
    // after the bracket and is kept whole, brackets included.
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') {
      return host;
    }
    return host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  if (host.find(':') != colon) return host;  // a bare IPv6 address, not host:port
  return host.substr(0, colon);
}

// The canonical form of a request path: rooted, cleaned, with its trailing slash kept.
std::string CanonicalPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = text::CleanPath(rooted);
  // The input's trailing slash is put back on the cleaned text, so "/api/a/../b/" comes out as
  // "/api/b/", while the root stays a single "/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string WithQuery(std::string url, const Request& r) {
  if (!r.query.empty()) {
    url += '?';
    url += r.query;
  }
  return url;
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  std::unique_lock lock(mu_);
  std::string key(pattern);
  if (exact_.count(key)) {
    throw std::invalid_argument("http: multiple registrations for " + key);
  }
  auto [it, inserted] = exact_.emplace(key, Entry{key, std::move(handler)});
  if (key.back() == '/') {
    subtrees_.push_back(&it->second);
    // Longest first lets MatchPath stop at the first prefix that fits; the stable sort keeps
    // registration order among patterns of equal length.
    std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Entry* a, const Entry* b) {
      return a->pattern.size() > b->pattern.size();
    });
  }
  if (key.front() != '/') hosts_ = true;
}

const ServeMux::Entry* ServeMux::MatchPath(std::string_view path) const {
  // An exact entry beats any subtree; "/api/v1/x", with "/api/" and "/api/v1/" registered, falls
  // to the subtree list and meets "/api/v1/" first.
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) return &it->second;
  for (const Entry* e : subtrees_) {
    if (path.starts_with(e->pattern)) return e;
  }
  return nullptr;
}

const ServeMux::Entry* ServeMux::Lookup(std::string_view host, std::string_view path) const {
  const Entry* e = nullptr;
  // Host and path are joined with nothing between, so "example.com" and "/api/x" give
  // "example.com/api/x", which "example.com/api/" covers; with no host match the bare path is
  // tried.
  if (hosts_) e = MatchPath(std::string(host) + std::string(path));
  if (!e) e = MatchPath(path);
  return e;
}

bool ServeMux::ShouldRedirectToSlash(std::string_view host, std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  std::string hostPath = std::string(host) + std::string(path);
  if (exact_.count(std::string(path)) || exact_.count(hostPath)) return false;
  // Only an exact registration of the slashed path counts: "/api/v1" redirects to "/api/v1/" even
  // though the "/api/" subtree would otherwise take it.
  return exact_.count(std::string(path) + "/") || exact_.count(hostPath + "/");
}

ServeMux::Decision ServeMux::Decide(const Request& r) const {
  Decision d;
  if (r.target == "*") {
    d.badRequest = true;
    return d;
  }
  std::string_view host = StripHostPort(r.host);
  std::shared_lock lock(mu_);
  // A CONNECT target names a host, not a path: it is neither cleaned nor redirected to a clean
  // form.
  if (r.method == "CONNECT") {
    if (ShouldRedirectToSlash(host, r.path)) {
      d.redirect = WithQuery(EscapePath(r.path + "/"), r);
    } else {
      d.entry = Lookup(host, r.path);
    }
    return d;
  }
  std::string path = CanonicalPath(r.path);
  // The slash check runs on the cleaned path, so "/x/../api" reaches "/api/" in one redirect
  // rather than two.
  if (ShouldRedirectToSlash(host, path)) {
    d.redirect = WithQuery(EscapePath(path + "/"), r);
  } else if (path != r.path) {
    d.redirect = WithQuery(EscapePath(path), r);
  } else {
    d.entry = Lookup(host, path);
  }
  return d;
}

std::string ServeMux::Match(const Request& r) const {
  Decision d = Decide(r);
  return d.entry ? d.entry->pattern : std::string();
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Decision d = Decide(r);
  if (d.badRequest) {
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  if (!d.redirect.empty()) {
    Redirect(w, r, d.redirect, 301);
    return;
  }
  if (!d.entry) {
    NotFound(w, r);
    return;
  }
  // Entries are never changed or removed once registered, so the handler runs without the lock.
  d.entry->handler(w, r);
}

}  // namespace platform::http
