// The request parser: Beast's HTTP/1.1 parser feeding a Request directly, fields, target and
// body, within the body limit. Internal to the server's files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/beast.h"
#include "platform/http/http.h"

namespace platform::http::internal {

inline std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Parses a request straight into a Request. (Beast's own field container cannot hold a field
// value above 64 KiB, well inside the header limit that clients may use.)
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t bodyLimit) : r_(r), bodyLimit_(bodyLimit) {
    body_limit(bodyLimit);
  }
  int hosts() const { return hosts_; }
  int version() const { return version_; }
  std::string_view target() const { return target_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    r_.method = View(method);
    target_ = View(target);
    version_ = version;
    r_.protoMajor = version / 10;
    r_.protoMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     error_code&) override {
    r_.header.Add(View(nameString), View(value));
    if (name == bhttp::field::host) {
      ++hosts_;
      r_.host = View(value);
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The parser has already held the declared length against the body limit.
    if (length) r_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    Grow(body.size());
    r_.body.append(body.data(), body.size());
    return body.size();
  }

  // Makes room for n more bytes of a chunked body. A string left to grow by itself doubles past
  // the limit and copies, costing about twice the limit just before a refusal; capacities that
  // step through limit/2^k double too, yet the last step copies at most half the limit, so the
  // old and the new buffer together never exceed it.
  void Grow(std::size_t n) {
    std::size_t need = r_.body.size() + n;  // the parser keeps it within the limit
    if (need <= r_.body.capacity()) return;
    std::size_t next = bodyLimit_;
    while (next / 2 >= need && next / 2 >= 2 * r_.body.capacity()) next /= 2;
    r_.body.reserve(std::max(next, need));
  }
  void on_finish_impl(error_code&) override {}

  Request& r_;
  const std::size_t bodyLimit_;
  std::string target_;
  int version_ = 11;
  int hosts_ = 0;
};

}  // namespace platform::http::internal
