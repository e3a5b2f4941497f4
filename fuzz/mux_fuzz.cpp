// Fuzzes the dispatcher's path cleaning and matching. Input: a byte that picks the method, the
// request target as it arrives on the wire, then a line feed and the Host header. The mux holds
// patterns like the router's (subtrees, exact paths, a host pattern). A request is handed to the
// pattern Match names; a redirect leads to a request that is not redirected again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"

namespace {

constexpr const char* kPatterns[] = {"/filter",       "/filter/",     "/filter/query", "/filter/search",
                                     "/debug/pprof/", "/a/b/",        "/a/b/c",        "example.com/",
                                     "example.com/x", "/version"};
constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "CONNECT", "OPTIONS"};

const platform::http::ServeMux& Mux() {
  static const platform::http::ServeMux* mux = [] {
    auto* m = new platform::http::ServeMux;
    for (const char* pattern : kPatterns) {
      m->Handle(pattern, [pattern](platform::http::ResponseWriter& w, platform::http::Request&) {
        w.Header().Set("X-Pattern", pattern);
        w.WriteHeader(200);
      });
    }
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  platform::http::Request r;
  r.method = kMethods[data[0] % std::size(kMethods)];
  size_t lf = rest.find('\n');
  r.host = lf == std::string_view::npos ? "localhost:8080" : std::string(rest.substr(lf + 1));
  if (platform::http::SetTarget(r, rest.substr(0, lf))) return 0;

  platform::http::Recorder w;
  Mux().ServeHTTP(w, r);
  const std::string matched = Mux().Match(r);
  FUZZ_CHECK(w.header().Get("X-Pattern") == matched);
  FUZZ_CHECK((w.status() == 200) == !matched.empty());
  if (w.status() != 301 || r.method == "CONNECT") return 0;

  platform::http::Request next;
  next.method = r.method;
  next.host = r.host;
  FUZZ_CHECK(!platform::http::SetTarget(next, w.header().Get("Location")));
  platform::http::Recorder w2;
  Mux().ServeHTTP(w2, next);
  FUZZ_CHECK(w2.status() != 301);
  return 0;
}
