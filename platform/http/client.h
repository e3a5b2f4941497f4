// A small HTTP/1.1 client for talking to a server of our own (the InfluxDB source): one request
// per connection over plain TCP, with a time limit on every connect and on the whole exchange,
// so that a server that accepts and never answers cannot hold its caller forever.
//
// Time limits (ClientOptions; each deadline is set right before the step it guards):
//   ConnectTimeout  5 s for each resolved address to accept the connection; the addresses of a
//                   name (localhost: ::1, then 127.0.0.1) are tried in turn until one does
//   Timeout         the whole exchange, from the first connect to the last byte of the answer,
//                   body callback included; 0 means no limit. Name resolution runs before it and
//                   is bounded only by the system resolver's own limits.
// Failures come back as errors with this client's own texts, all beginning "http client: ":
// the host not resolved, each address refusing (or not accepting in time), the answer not
// complete within Timeout, the connection closed or reset before the answer was complete, and
// an answer that is not HTTP. Any status code is an answer, not an error.
//
// A Client is an immutable value: copies are cheap, and one may be used from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/text/duration.h"

namespace platform::http {

struct ClientOptions {
  text::Duration ConnectTimeout = std::chrono::seconds(5);
  text::Duration Timeout{0};
  std::string UserAgent = "metrics-filter";
  // Largest body kept in ClientResponse::body; a longer one fails the exchange. Bodies handed to
  // a BodySink have no limit: the sink decides what to keep.
  std::size_t MaxBodyBytes = std::size_t(1) << 30;
};

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;  // empty when the body went to a BodySink
};

// Receives the body in pieces as they arrive (after the status and headers). An error it returns
// ends the exchange at once (the connection is closed) with that error, as it is: a sink that
// bounds what it takes says so this way.
using BodySink = std::function<Error(const ClientResponse& head, std::string_view piece)>;

class Client {
 public:
  // A client for the server at `base`: "http://host[:port]" with an optional trailing "/"
  // (port 80 when none is given; a host may be a name, an IPv4 address or an IPv6 address in
  // brackets). Another scheme, a path, user information or a bad port is an error.
  [[nodiscard]] static Result<Client> New(std::string_view base, ClientOptions options = {});

  // POSTs to `target` ("/path?query", sent as it is) with `body` and answers the status, the
  // header fields and, without `sink`, the body. With `sink`, the body goes there piece by piece
  // instead and is never held here whole.
  [[nodiscard]] Result<ClientResponse> Post(std::string_view target, std::string_view contentType,
                              std::string_view body, const BodySink& sink = {}) const;

  // "host:port" as the error texts name the server.
  const std::string& Address() const { return address_; }
  const ClientOptions& Options() const { return options_; }

 private:
  Client() = default;
  std::string host_;  // without brackets
  std::string port_;
  std::string address_;
  std::string hostHeader_;
  ClientOptions options_;
};

}  // namespace platform::http
