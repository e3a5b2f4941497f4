/*
 * Drives a ServeMux through ServeHTTP into a Recorder and checks status, Location and body, and
 * that Match names the same pattern; each handler writes "served by" and its pattern, so the body
 * shows which one ran. Further cases check redirect bodies per method and that bad registrations
 * throw.
 */
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform::http {
namespace {

// Every handler answers with its own pattern, so the body names who served.
void HandleEach(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    // The capture copies the pattern, which the handler needs after HandleEach returns because
    // callers pass a temporary list; Write's result is discarded.
    mux.Handle(p, [p](ResponseWriter& w, Request&) { (void)w.Write("served by " + p); });
  }
}

TEST(ServeMuxTest, Dispatch) {
  ServeMux mux;
  // "/both" and "/both/" together show an exact pattern winning over its subtree with no slash
  // redirect, and "/exact" without a slashed twin shows an exact-only pattern.
  HandleEach(mux, {"/api/", "/api/v1/", "/exact", "/both/", "/both", "example.com/",
                   "example.com/api/", "/files/"});
  struct Case {
    std::string method, host, target;
    int status;
    std::string servedBy;  // pattern that must serve; empty when the mux answers itself
    std::string location;
  };
  // Cleaning comes before lookup, so "/nothing/./x" and "/exact/.." redirect although their clean
  // paths find no handler; "/" and "/Exact" find none because no host-less "/" is registered and
  // matching is case-sensitive.
  const Case cases[] = {
      // subtrees and exact patterns; the longest pattern wins
      {"GET", "", "/api/x", 200, "/api/", ""},
      {"GET", "", "/api/x/", 200, "/api/", ""},
      {"GET", "", "/api/v1/x", 200, "/api/v1/", ""},
      {"GET", "", "/api/v1/", 200, "/api/v1/", ""},
      {"GET", "", "/exact", 200, "/exact", ""},
      {"GET", "", "/exact/", 404, "", ""},
      {"GET", "", "/exact/more", 404, "", ""},
      {"GET", "", "/Exact", 404, "", ""},
      {"GET", "", "/both", 200, "/both", ""},
      {"GET", "", "/both/x", 200, "/both/", ""},
      {"GET", "", "/nothing", 404, "", ""},
      {"GET", "", "/", 404, "", ""},
      // host patterns first, port ignored; other hosts fall back to host-less patterns
      {"GET", "example.com", "/x", 200, "example.com/", ""},
      {"GET", "example.com:8080", "/api/x", 200, "example.com/api/", ""},
      {"GET", "other.com", "/api/x", 200, "/api/", ""},
      {"GET", "other.com", "/x", 404, "", ""},
      // the root of a subtree without its slash; the query is kept
      {"GET", "", "/api", 301, "", "/api/"},
      {"GET", "", "/api?x=1&y", 301, "", "/api/?x=1&y"},
      {"GET", "", "/api/v1", 301, "", "/api/v1/"},
      {"POST", "", "/files", 301, "", "/files/"},
      // unclean paths
      {"GET", "", "/api/./x", 301, "", "/api/x"},
      {"GET", "", "/api/../exact", 301, "", "/exact"},
      {"GET", "", "/api//x", 301, "", "/api/x"},
      {"GET", "", "//api/x", 301, "", "/api/x"},
      {"GET", "", "/api/a/../b/?q=1", 301, "", "/api/b/?q=1"},
      {"GET", "", "/../../api/x", 301, "", "/api/x"},
      {"GET", "", "/api/a%20b/./c", 301, "", "/api/a%20b/c"},
      {"GET", "", "/api/a%2F%2Fb", 301, "", "/api/a/b"},
      {"GET", "", "/nothing/./x", 301, "", "/nothing/x"},
      {"GET", "", "/exact/..", 301, "", "/"},
      {"OPTIONS", "", "*", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.target);
    Request r = NewRequest(c.method, c.target);
    // The host is set after NewRequest since these targets are in origin form and carry none.
    r.host = c.host;
    Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    // Match must agree with ServeHTTP, giving the empty text for every answer the mux makes
    // itself.
    EXPECT_EQ(mux.Match(r), c.servedBy);
    EXPECT_EQ(w.header().Get("Location"), c.location);
    if (!c.servedBy.empty()) {
      EXPECT_EQ(w.body(), "served by " + c.servedBy);
    } else if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    } else if (c.status == 301 && c.method == "GET") {
      EXPECT_EQ(w.body(), "<a href=\"" + HtmlEscape(c.location) + "\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST(ServeMuxTest, RedirectBodyDependsOnMethodAndEscapesLocation) {
  ServeMux mux;
  HandleEach(mux, {"/api/"});
  struct Case {
    std::string method;
    std::string contentType, body;
  };
  const Case cases[] = {
      {"GET", "text/html; charset=utf-8",
       "<a href=\"/api/a&amp;b/?x=&lt;y&gt;\">Moved Permanently</a>.\n\n"},
      {"HEAD", "text/html; charset=utf-8", ""},
      {"POST", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The path cleans to "/api/a&b/"; "&" is among the bytes EscapePath keeps, so Location shows
    // it raw and the query "x=<y>" is appended unchanged, while the GET body escapes both.
    Request r = NewRequest(c.method, "/api/a&b/./?x=<y>");
    Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.header().Get("Location"), "/api/a&b/?x=<y>");
    EXPECT_EQ(w.header().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(ServeMuxTest, RegistrationBugsThrow) {
  ServeMux mux;
  HandleEach(mux, {"/a/"});
  auto noop = [](ResponseWriter&, Request&) {};
  // The first "/a/" registration stands; a second one, an empty pattern and an empty handler each
  // throw before anything is stored.
  EXPECT_THROW(mux.Handle("/a/", noop), std::invalid_argument);
  EXPECT_THROW(mux.Handle("", noop), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/b", Handler()), std::invalid_argument);
}

}  // namespace
}  // namespace platform::http
