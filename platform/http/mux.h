// The request dispatcher of a listener: picks the handler of a request by its host and path, and
// answers the redirects and the not-found case itself. The router registers its context path and
// raw routes here; the Server calls ServeHTTP for every request.
//
// Rules: a pattern ending in "/" matches the subtree below it, any other pattern only its own
// path; the longest matching pattern wins. A pattern not beginning with "/" is a host name
// followed by a path and matches only requests to that host; host patterns are tried first.
// A path with "." or ".." segments or repeated slashes is redirected (301) to its cleaned form,
// and a request for a subtree's root without its slash (when that path is not itself registered)
// to the subtree; the query is kept. Nothing matched: the layer's own 404 answer.
//
// Handle and ServeHTTP may be called from any thread; handlers run outside the mux's lock.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/http.h"

namespace platform::http {

class ServeMux {
 public:
  // Registers `handler` for `pattern`. An empty pattern, an empty handler or a pattern registered
  // twice is a bug (std::invalid_argument).
  void Handle(std::string_view pattern, Handler handler);

  // Dispatches one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The pattern ServeHTTP would hand the request to, or the empty text when it would answer
  // itself (redirect, not found, bad request).
  std::string Match(const Request& r) const;

  // A Handler that dispatches through this mux; the mux must outlive it.
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  // What to do with a request: run `entry`, redirect to `redirect`, or neither (not found).
  struct Decision {
    const Entry* entry = nullptr;
    std::string redirect;
    bool badRequest = false;
  };

  Decision Decide(const Request& r) const;
  const Entry* Lookup(std::string_view host, std::string_view path) const;
  const Entry* MatchPath(std::string_view path) const;
  bool ShouldRedirectToSlash(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mu_;
  // Node-based, so the Entry pointers below and in a Decision stay valid as the map grows.
  std::unordered_map<std::string, Entry> exact_;
  std::vector<const Entry*> subtrees_;  // patterns ending in "/", longest first
  bool hosts_ = false;                  // some pattern names a host
};

}  // namespace platform::http
