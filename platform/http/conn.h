// One connection's request loop over a plain or TLS stream: reading each request under its
// deadlines, refusing what cannot be served, running the handler with the connection's writer.
// Internal to the server's files.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/beast.h"
#include "platform/http/deadline_socket.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/http/server_state.h"

namespace platform::http::internal {

inline DeadlineSocket& Lowest(DeadlineSocket& s) { return s; }
inline DeadlineSocket& Lowest(asio::ssl::stream<DeadlineSocket>& s) { return s.next_layer(); }

// One connection's request loop over a plain or TLS stream.
template <class Stream>
class Conn final : public Sender {
 public:
  Conn(Server::State& st, Stream& stream, std::string remote, bool tls,
       std::vector<std::string> cns)
      : st_(st),
        opts_(st.opts),
        stream_(stream),
        sock_(Lowest(stream)),
        remote_(std::move(remote)),
        tls_(tls),
        cns_(std::move(cns)) {}

  void Send(std::initializer_list<std::string_view> parts, error_code& ec) override {
    // The whole answer shares one deadline when WriteTimeout is set; otherwise each write must
    // merely make progress.
    sock_.SetWriteDeadline(writeDeadline_ ? *writeDeadline_
                                          : Clock::now() + opts_.WriteStallTimeout);
    sock_.SetWriteStall(writeDeadline_ ? text::Duration::zero() : opts_.WriteStallTimeout);
    // An answer may end with nothing more to write: what was kept must still go out first.
    sock_.Flush(ec);
    if (ec) return;
    SendParts(parts, ec);
    if (std::string why = sock_.TakeCutReason(); !why.empty()) {
      st_.Log("http: answer to " + remote_ + " cut: no room to keep what the client has not taken: " + why);
    }
  }

 private:
  void SendParts(std::initializer_list<std::string_view> parts, error_code& ec) {
    if constexpr (std::is_same_v<Stream, DeadlineSocket>) {
      asio::const_buffer bufs[8];
      std::size_t n = 0;
      for (std::string_view p : parts) {
        if (!p.empty()) bufs[n++] = asio::buffer(p.data(), p.size());
      }
      asio::write(stream_, std::span<const asio::const_buffer>(bufs, n), ec);
    } else {
      // The TLS stream writes one record per buffer: small parts are joined first so that a
      // chunk header does not travel in a record (and a packet) of its own. A streamed chunk is
      // a full buffer and the piece that overflowed it.
      std::size_t total = 0;
      for (std::string_view p : parts) total += p.size();
      if (total <= 2 * kStreamBufferBytes) {
        scratch_.clear();
        for (std::string_view p : parts) scratch_.append(p);
        asio::write(stream_, asio::buffer(scratch_), ec);
      } else {
        for (std::string_view p : parts) {
          if (p.empty()) continue;
          asio::write(stream_, asio::buffer(p.data(), p.size()), ec);
          if (ec) return;
        }
      }
    }
  }

 public:
  bool SetWait(bool wait) override { return !sock_.SetNoWait(!wait); }

  // Serves requests until the connection ends, waiting in this thread between them.
  void Serve() {
    for (bool first = true;; first = false) {
      if (!first && buffer_.size() == 0) {
        // Between requests: wait for the next one's first byte.
        sock_.SetReadDeadline(Clock::now() + opts_.IdleTimeout);
        error_code ec;
        std::size_t n = stream_.read_some(buffer_.prepare(4096), ec);
        if (ec) return;
        buffer_.commit(n);
      }
      if (!ServeOne()) return;
    }
  }

  // Takes in what has arrived without waiting and serves each request whose head is whole; true
  // when the connection is to wait again (for the rest of a head, or for its next request),
  // false when it has ended. A head that trickles in costs no thread while it is incomplete.
  bool ServeArrived() {
    while (HeadArrived()) {
      if (!ServeOne()) return false;
      // Nothing more arrived with it: epoll tells when the next request begins, which spares a
      // read that would find nothing after each answer.
      if (buffer_.size() == 0) return true;
    }
    return true;
  }

  // Until when the connection may wait for input: the header deadline once a request's head has
  // begun (or, for the first, since acceptance), else the idle timeout from `now`.
  Clock::time_point WaitUntil(Clock::time_point now) const {
    return headFrom_ ? *headFrom_ + HeaderTime(opts_) : now + opts_.IdleTimeout;
  }

  // The first request's header time counts from here (its acceptance) rather than from when
  // its first byte is read.
  void FirstRequestFrom(Clock::time_point t) { headFrom_ = t; }

  // Ends a TLS connection with its close alert; the peer's answer is not waited for.
  void CloseTLS() {
    if constexpr (!std::is_same_v<Stream, DeadlineSocket>) {
      sock_.SetReadDeadline(Clock::now());
      sock_.SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
      error_code ec;
      stream_.shutdown(ec);  // fails at once, waiting for the peer's alert: intended
    }
  }

 private:
  // Reads what the socket holds now; true when a whole head is there, or when what is there
  // can be no head (too long, or the input ended or failed) and reading it tells the rest.
  bool HeadArrived() {
    for (;;) {
      std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      // Only the bytes new since the last look are searched, with the three before them.
      std::size_t end = in.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
      scanned_ = in.size();
      if (end != std::string_view::npos || in.size() > opts_.MaxHeaderBytes) return true;
      error_code ec;
      std::size_t n = sock_.TryRead(buffer_.prepare(4096), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) return true;
      buffer_.commit(n);
      if (!headFrom_) headFrom_ = Clock::now();
    }
  }

  // Reads and answers one request; false when the connection must end.
  bool ServeOne() {
    auto t0 = headFrom_ ? *std::exchange(headFrom_, std::nullopt) : Clock::now();
    scanned_ = 0;
    writeDeadline_.reset();
    Request req;
    RequestParser parser(req, opts_.MaxBodyBytes);
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(opts_.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    bool timed = opts_.ReadTimeout > text::Duration::zero();
    // Slow senders of headers are cut off first; the body gets the longer whole-request limit.
    sock_.SetReadDeadline(t0 + HeaderTime(opts_));
    error_code ec;
    bhttp::read_header(stream_, buffer_, parser, ec);
    if (ec) return ReadFailed(ec);

    bool http11 = parser.version() >= 11;
    if (parser.hosts() > 1 || (http11 && parser.hosts() == 0) || SetTarget(req, parser.target())) {
      return Refuse(400);
    }
    std::string expect = req.header.Get("Expect");
    if (!expect.empty()) {
      if (!http11 || !EqualFold(expect, "100-continue")) return Refuse(417);
      if (!parser.is_done()) {
        error_code wec;
        Send({"HTTP/1.1 100 Continue\r\n\r\n"}, wec);
        if (wec) return false;
      }
    }
    if (!timed) sock_.SetReadDeadline(t0 + opts_.RequestTimeout);
    if (!parser.is_done()) {
      bhttp::read(stream_, buffer_, parser, ec);
      if (ec) {
        if (int code = RefusalCode(ec)) return Refuse(code);
        // A body cut short or stalled is the handler's to report, as a failed body read: the
        // request is still answered and logged, and the connection ends after it.
        req.bodyError = BodyReadError(ec);
      }
    }
    bool keepAlive = !req.bodyError && parser.keep_alive();
    req.remoteAddr = remote_;
    req.tls = tls_;
    req.peerCommonNames = cns_;

    if (opts_.WriteTimeout > text::Duration::zero()) {
      writeDeadline_ = Clock::now() + opts_.WriteTimeout;
    }
    ConnWriter w(*this, req, keepAlive, opts_.ResponseBufferBytes);
    try {
      st_.handler(w, req);
    } catch (const std::exception& e) {
      st_.Log("http: handler failed serving " + remote_ + ": " + e.what());
      return false;
    } catch (...) {
      st_.Log("http: handler failed serving " + remote_ + ": unknown exception");
      return false;
    }
    w.Finish();
    // A request sent behind this one began to arrive meanwhile.
    if (buffer_.size() > 0) headFrom_ = Clock::now();
    if (w.KeepAlive()) return true;
    CloseTLS();
    return false;
  }

  bool ReadFailed(const error_code& ec) {
    if (int code = RefusalCode(ec)) return Refuse(code);
    // The client went away or was too slow: nobody is waiting for an answer.
    return false;
  }

  // The status for a request that cannot be read, or 0 when the input merely ended or stalled.
  static int RefusalCode(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    static const boost::system::error_category& parseErrors =
        bhttp::make_error_code(bhttp::error::bad_target).category();
    if (ec.category() == parseErrors && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return 400;
    }
    return 0;
  }

  // The body's read error in the words handlers and their logs know from other HTTP servers.
  Error BodyReadError(const error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Error("unexpected EOF");
    }
    error_code lec;
    tcp::endpoint local = sock_.lowest_layer().local_endpoint(lec);
    return Error("read tcp " + (lec ? std::string("unknown") : AddressText(local)) + "->" +
                 remote_ + ": " + (ec == beast::error::timeout ? "i/o timeout" : ec.message()));
  }

  // Answers a request that cannot be served and ends the connection.
  bool Refuse(int code) {
    std::string text = std::to_string(code) + " " + std::string(StatusText(code));
    std::string answer = "HTTP/1.1 " + text +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Content-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text;
    error_code ec;
    Send({answer}, ec);
    if (!ec) {
      CloseTLS();
      sock_.LingeringClose();
    }
    return false;
  }

  Server::State& st_;
  const ServerOptions& opts_;
  Stream& stream_;
  DeadlineSocket& sock_;
  std::string remote_;
  bool tls_;
  std::vector<std::string> cns_;
  beast::flat_buffer buffer_;
  std::optional<Clock::time_point> writeDeadline_;
  std::optional<Clock::time_point> headFrom_;  // when the head being read began
  std::size_t scanned_ = 0;                    // bytes of buffer_ searched for the head's end
  std::string scratch_;
};

}  // namespace platform::http::internal
