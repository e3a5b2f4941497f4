// The HTTP vocabulary shared by the server, the router and the handlers: headers, the request as
// a handler sees it, and the response-writer interface that handlers stream their answers into.
//
// A ResponseWriter behaves like a good HTTP layer: headers may be set until the first Write or
// WriteHeader; the first Write without WriteHeader fixes status 200; a later WriteHeader is
// ignored. Writes may block on a slow client, except under NoWait. A writer is used by one
// thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;   // as sent: escaped path, then "?" and the query when there is one
  std::string rawPath;  // the escaped path, without the query
  std::string path;     // the decoded path
  std::string query;    // without the "?"
  std::string host;     // the Host header
  Headers header;
  std::string body;
  // Why the body stopped before its end (the client closed the connection or stalled past the
  // read deadline); `body` then holds what did arrive. The connection ends after the answer.
  Error bodyError;
  std::string remoteAddr;  // peer address and port, "1.2.3.4:5678"
  bool tls = false;
  // Subject common names of the certificates the client presented, first one first; empty when
  // the client presented none (always empty on plain HTTP).
  std::vector<std::string> peerCommonNames;
  int protoMajor = 1;  // the request's HTTP version
  int protoMinor = 1;
};

// Fills target, rawPath, path, query (and host, for a target in absolute form) from a request
// target as it arrives on the wire: "/a%20b?x=1", "*", or "http://host/path". An escape that is
// not two hex digits, or a target of another shape, is an error (the server answers 400).
Error SetTarget(Request& r, std::string_view target);

// A request as the server would hand it to a handler, for tests and tools; the target is read
// by SetTarget and a bad one is a bug (std::invalid_argument).
Request NewRequest(std::string_view method, std::string_view target, std::string_view body = {});

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Sends bytes of the body; returns the transport's error, if any.
  virtual Error Write(std::string_view data) = 0;
  // True once the status line has been fixed (by WriteHeader or a first Write).
  virtual bool Started() const = 0;
  // Whether Write may wait for the client; returns the previous setting. With waiting off, a
  // write sends what the connection takes at once and keeps the rest, in order, for the next
  // write made with waiting on or for the end of the answer; when the rest cannot be kept, the
  // write fails and the answer is cut instead. For a caller that holds something others wait
  // for. Writers that never wait on anyone ignore it.
  virtual bool SetWait(bool wait) {
    (void)wait;
    return true;
  }
};

// Turns waiting off on a writer for the scope's life and then restores the previous setting.
// The bytes kept meanwhile go out after the scope, when the writer is next allowed to wait.
class NoWait {
 public:
  explicit NoWait(ResponseWriter& w) : w_(w), before_(w.SetWait(false)) {}
  ~NoWait() { w_.SetWait(before_); }
  NoWait(const NoWait&) = delete;
  NoWait& operator=(const NoWait&) = delete;

 private:
  ResponseWriter& w_;
  bool before_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Not Found"); empty for a code without a registered one.
std::string_view StatusText(int code);

// The layer's plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and the text followed by a line end as the body.
void WriteError(ResponseWriter& w, std::string_view text, int code);

// The layer's own not-found answer: WriteError with "404 page not found" and 404.
void NotFound(ResponseWriter& w, const Request& r);

// Answers with a redirect to `url`. A url without scheme and host is made absolute against the
// request's path and cleaned, keeping its trailing slash and query. Unless the handler already
// set a Content-Type, GET and HEAD answers get "text/html; charset=utf-8" and a GET answer a short
// HTML body that links to the new place.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The escaped form of a decoded path: every byte outside letters, digits, "-_.~" and
// "$&+,/:;=@" becomes %XX.
std::string EscapePath(std::string_view path);

// The query-string form of a text: letters, digits and "-_.~" as they are, a blank as "+",
// every other byte as %XX.
std::string QueryEscape(std::string_view s);

// "name=value" pairs in the given order, each side QueryEscaped, joined by "&" (no leading "?").
std::string EncodeQuery(
    std::initializer_list<std::pair<std::string_view, std::string_view>> params);

// Text with the five HTML-special characters (& < > " ') written as entities.
std::string HtmlEscape(std::string_view s);

// A ResponseWriter that keeps everything in memory: for tests and for small answers.
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!started_) {
      status_ = status;
      started_ = true;
    }
  }
  Error Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return {};
  }
  bool Started() const override { return started_; }

  int status() const { return started_ ? status_ : 200; }
  const std::string& body() const { return body_; }
  const Headers& header() const { return header_; }

 private:
  Headers header_;
  int status_ = 200;
  bool started_ = false;
  std::string body_;
};

}  // namespace platform::http
