/*
 * Checks the shared HTTP vocabulary case by case: header names that ignore letter case, how
 * SetTarget splits and decodes a wire target, the plain-text error answer, and what Redirect puts
 * in Location, Content-Type and the body. Each table row gets its own Request and Recorder, so no
 * case sees another's state, and SCOPED_TRACE names the row that failed.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndSetReplacesEveryValueInPlace) {
  Headers h;
  h.Add("X-One", "1");
  h.Add("Accept", "a");
  // Both Accept fields are kept, each with its own spelling; Get answers the first one, "a".
  h.Add("accept", "b");
  h.Add("X-Two", "2");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_TRUE(h.Has("x-two"));
  EXPECT_EQ(h.Get("Missing"), "");

  // Set collapses the two Accept fields into one at the place of the first, and the stored name
  // stays "Accept" rather than the spelling passed here.
  h.Set("aCCEPT", "c");
  std::vector<std::pair<std::string, std::string>> want = {
      {"X-One", "1"}, {"Accept", "c"}, {"X-Two", "2"}};
  EXPECT_EQ(h.Fields(), want);

  // A name not yet present is appended at the end, and Del matches "x-one" against "X-One"
  // regardless of case.
  h.Set("New", "n");
  h.Del("x-one");
  want = {{"Accept", "c"}, {"X-Two", "2"}, {"New", "n"}};
  EXPECT_EQ(h.Fields(), want);
}

TEST(SetTargetTest, SplitsAndDecodesTargets) {
  struct Case {
    std::string target;
    std::string path, rawPath, query, host;
    bool bad = false;
  };
  // Each row gives the target, then the expected path, rawPath, query and host; a row marked bad
  // expects only an error, so its other fields go unchecked.
  const Case cases[] = {
      {"/filter/query", "/filter/query", "/filter/query", "", ""},
      {"/a%20b?x=1&y=%20", "/a b", "/a%20b", "x=1&y=%20", ""},
      // A path as sent that is already valid is kept verbatim, escapes included.
      {"/a%41", "/aA", "/a%41", "", ""},
      {"/a%2Fb", "/a/b", "/a%2Fb", "", ""},
      {"/a+b", "/a+b", "/a+b", "", ""},
      // Characters a client should have escaped are escaped in the raw form.
      {"/a|b\"c", "/a|b\"c", "/a%7Cb%22c", "", ""},
      {"/?", "/", "/", "", ""},
      {"*", "*", "*", "", ""},
      {"http://example.com:8080/x?y", "/x", "/x", "y", "example.com:8080"},
      {"/bad%zz", "", "", "", "", true},
      {"/bad%4", "", "", "", "", true},
      {"relative", "", "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    Error err = SetTarget(r, c.target);
    ASSERT_EQ(static_cast<bool>(err), c.bad) << err.message();
    if (c.bad) continue;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(WriteErrorTest, AnswersPlainTextWithLineEnd) {
  Recorder w;
  // The Content-Length of 99 set beforehand would not fit the new 22-byte body ("error execution
  // query" plus its line end), and the last check requires WriteError to drop it.
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  WriteError(w, "error execution query", 500);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "error execution query\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header().Has("Content-Length"));
}

TEST(RedirectTest, LocationHeadersAndBody) {
  struct Case {
    std::string method, requestPath, url;
    bool presetContentType;
    std::string location, contentType, body;
  };
  // Only GET and HEAD get the HTML content type and only GET a body; the query "<1>&r" stays raw
  // in Location but becomes entities in the href, non-ASCII bytes are percent-escaped, and a URL
  // with scheme and host passes through uncleaned.
  const Case cases[] = {
      {"GET", "/x", "/a/b/", false, "/a/b/", "text/html; charset=utf-8",
       "<a href=\"/a/b/\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/x", "/a/b/", false, "/a/b/", "text/html; charset=utf-8", ""},
      {"POST", "/x", "/a/b/", false, "/a/b/", "", ""},
      // A relative target is resolved against the request's directory and cleaned.
      {"GET", "/dir/page", "other/./x", false, "/dir/other/x", "text/html; charset=utf-8",
       "<a href=\"/dir/other/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/x", "/a/../b?q=<1>&r", false, "/b?q=<1>&r", "text/html; charset=utf-8",
       "<a href=\"/b?q=&lt;1&gt;&amp;r\">Moved Permanently</a>.\n\n"},
      {"GET", "/x", "/\xC3\xA9t\xC3\xA9", false, "/%C3%A9t%C3%A9", "text/html; charset=utf-8",
       "<a href=\"/%C3%A9t%C3%A9\">Moved Permanently</a>.\n\n"},
      {"GET", "/x", "http://other.example/a/../b", false, "http://other.example/a/../b",
       "text/html; charset=utf-8",
       "<a href=\"http://other.example/a/../b\">Moved Permanently</a>.\n\n"},
      // A handler that chose its own content type writes its own body.
      {"GET", "/x", "/y", true, "/y", "application/json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Request r = NewRequest(c.method, c.requestPath);
    Recorder w;
    if (c.presetContentType) w.Header().Set("Content-Type", "application/json");
    Redirect(w, r, c.url, 301);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.header().Get("Location"), c.location);
    EXPECT_EQ(w.header().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace platform::http
