// The small client side of the latency benchmarks: a query request for the filter, and reading
// its answer off a raw connection.
#pragma once

#include <sys/socket.h>

#include <string>

#include "platform/http/test_support.h"

namespace bench {

inline std::string QueryRequest(const std::string& target, bool close) {
  std::string body = R"({"targets": [{"target": ")" + target + R"("}]})";
  return std::string("POST /filter/query HTTP/1.1\r\nHost: b\r\n") + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one answer with a Content-Length from `c`; false unless it comes whole and is the
// answer of `select 1`.
inline bool ReadSelectOne(platform::http::testutil::RawClient& c) {
  std::string head = c.ReadUntil("\r\n\r\n");
  size_t end = head.find("\r\n\r\n");
  size_t at = head.find("Content-Length: ");
  if (end == std::string::npos || at == std::string::npos || !head.starts_with("HTTP/1.1 200")) return false;
  size_t want = std::stoul(head.substr(at + 16));
  std::string body = head.substr(end + 4);
  char buf[4096];
  while (body.size() < want) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return body.ends_with("[\"1\"]\n\t ]\n  }\n]\n");
}

}  // namespace bench
