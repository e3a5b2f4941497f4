// The ResponseWriter of one request on a connection: the status line and fields, Content-Length
// or chunked framing, and the buffering that decides between them; the bytes go to a Sender.
// Internal to the server's files.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/beast.h"
#include "platform/http/http.h"

namespace platform::http::internal {

// What the response writer needs from its connection: sending bytes.
class Sender {
 public:
  virtual ~Sender() = default;
  // Sends the parts in order as one stream of bytes.
  virtual void Send(std::initializer_list<std::string_view> parts, error_code& ec) = 0;
  // See ResponseWriter::SetWait.
  virtual bool SetWait(bool wait) = 0;
};

// Header field syntax and comparison.
bool IsTokenChar(unsigned char c);
bool IsValidFieldName(std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);
// Whether the comma-separated `list` holds `token`, in any letter case.
bool ContainsToken(std::string_view list, std::string_view token);
// The Date header value of the current second, formatted once per second and thread.
const std::string& HttpDate();

// Once an answer streams, it is gathered into writes of this size: fewer system calls and
// chunks than the first buffer's, whose size only decides between Content-Length and streaming.
constexpr std::size_t kStreamBufferBytes = 64 << 10;

// The ResponseWriter of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Sender& out, const Request& req, bool keepAlive, std::size_t bufferBytes)
      : out_(out),
        head_(req.method == "HEAD"),
        http11_(req.protoMajor > 1 || (req.protoMajor == 1 && req.protoMinor >= 1)),
        closeAfter_(!keepAlive),
        cap_(bufferBytes),
        streamCap_(std::max(bufferBytes, kStreamBufferBytes)) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (started_) return;
    if (status < 100 || status > 999) {
      throw std::invalid_argument("http: invalid status code " + std::to_string(status));
    }
    started_ = true;
    status_ = status;
    // Later changes to Header() no longer count: the answer's fields are fixed here.
    fixed_ = header_;
    bodyAllowed_ = status >= 200 && status != 204 && status != 304;
    if (fixed_.Has("Content-Length")) {
      std::string v = fixed_.Get("Content-Length");
      long long n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && n >= 0 && bodyAllowed_) {
        declared_ = n;
      } else {
        fixed_.Del("Content-Length");
      }
    }
    if (ContainsToken(fixed_.Get("Connection"), "close")) closeAfter_ = true;
  }

  Error Write(std::string_view data) override {
    if (err_) return err_;
    if (!started_) WriteHeader(200);
    if (data.empty()) return {};
    if (!bodyAllowed_) {
      return Error("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + data.size() > static_cast<unsigned long long>(declared_)) {
      return Error("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (head_) return {};
    if (buf_.size() + data.size() <= (headerSent_ ? streamCap_ : cap_)) {
      buf_.append(data);
      return {};
    }
    std::string head;
    if (!headerSent_) {
      // Too long to hold: stream it. HTTP/1.0 has no chunks, so there the body ends with the
      // connection.
      if (declared_ < 0) {
        if (http11_) {
          chunked_ = true;
        } else {
          closeAfter_ = true;
        }
      }
      head = HeaderBlock(-1);
    }
    SendBody(head, data, false);
    return err_;
  }

  bool Started() const override { return started_; }

  bool SetWait(bool wait) override { return out_.SetWait(wait); }

  // The handler has returned: send what is left and end the answer.
  void Finish() {
    if (!started_) WriteHeader(200);
    if (err_) return;
    if (!headerSent_) {
      long long length = -1;
      if (declared_ < 0 && bodyAllowed_ && !(head_ && written_ == 0)) {
        length = static_cast<long long>(written_);
      }
      std::string head = HeaderBlock(length);
      SendBody(head, {}, false);
    } else {
      SendBody({}, {}, true);
    }
    // A body shorter than its declared length leaves the client waiting for bytes that never
    // come; only closing ends that.
    if (declared_ >= 0 && !head_ && written_ != static_cast<unsigned long long>(declared_)) {
      closeAfter_ = true;
    }
  }

  bool KeepAlive() const { return !closeAfter_ && !err_; }

 private:
  std::string HeaderBlock(long long contentLength) {
    headerSent_ = true;
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(status_);
    h += ' ';
    h += StatusText(status_);
    h += "\r\n";
    for (const auto& [name, value] : fixed_.Fields()) {
      if (!IsValidFieldName(name) || EqualFold(name, "Transfer-Encoding")) continue;
      if (closeAfter_ && EqualFold(name, "Connection")) continue;
      h += name;
      h += ": ";
      // A line break in a value would let it forge further fields or a second answer.
      for (char c : value) h += (c == '\r' || c == '\n') ? ' ' : c;
      h += "\r\n";
    }
    if (!fixed_.Has("Content-Type") && written_ > 0 && bodyAllowed_) {
      h += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    if (contentLength >= 0) {
      h += "Content-Length: ";
      h += std::to_string(contentLength);
      h += "\r\n";
    }
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_) {
      h += "Connection: close\r\n";
    } else if (!http11_ && !fixed_.Has("Connection")) {
      h += "Connection: keep-alive\r\n";
    }
    if (!fixed_.Has("Date")) {
      h += "Date: ";
      h += HttpDate();
      h += "\r\n";
    }
    h += "\r\n";
    return h;
  }

  // Sends head, the buffered bytes and `more`, framed as a chunk when chunked; `last` ends a
  // chunked body.
  void SendBody(std::string_view head, std::string_view more, bool last) {
    std::string_view held = head_ ? std::string_view() : std::string_view(buf_);
    error_code ec;
    if (chunked_) {
      std::size_t n = held.size() + more.size();
      char line[24];
      auto [end, _] = std::to_chars(line, line + sizeof line - 2, n, 16);
      *end++ = '\r';
      *end++ = '\n';
      std::string_view sizeLine(line, static_cast<std::size_t>(end - line));
      std::string_view trailer = last ? "\r\n0\r\n\r\n" : "\r\n";
      if (n > 0) {
        out_.Send({head, sizeLine, held, more, trailer}, ec);
      } else if (last) {
        out_.Send({head, "0\r\n\r\n"}, ec);
      }
    } else {
      out_.Send({head, held, more}, ec);
    }
    buf_.clear();
    if (ec) {
      err_ = Error(ec.message());
      closeAfter_ = true;
    }
  }

  Sender& out_;
  const bool head_;
  const bool http11_;
  bool closeAfter_;
  const std::size_t cap_;
  const std::size_t streamCap_;
  Headers header_;
  Headers fixed_;
  int status_ = 200;
  bool started_ = false;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  long long declared_ = -1;  // Content-Length set by the handler
  unsigned long long written_ = 0;
  std::string buf_;
  Error err_;
};

}  // namespace platform::http::internal
