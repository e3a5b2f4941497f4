// A connection's socket as Beast and the TLS stream see it: blocking reads and writes that give
// up at a deadline, and writes that, with waiting off, keep what the client does not take (see
// Spill) instead of waiting. Internal to the server's files.
#pragma once

#include <poll.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/beast.h"
#include "platform/http/server_state.h"
#include "platform/http/spill.h"

namespace platform::http::internal {

// Forgets a connection's descriptor when destroyed; declared after the socket that it guards,
// so it runs before the socket closes.
class Registration {
 public:
  Registration(Server::State* st, std::uint64_t id) : st_(st), id_(id) {}
  Registration(Registration&& o) noexcept : st_(std::exchange(o.st_, nullptr)), id_(o.id_) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (st_) st_->Forget(id_);
  }

 private:
  Server::State* st_;
  std::uint64_t id_;
};

// A TCP socket whose synchronous reads and writes give up at a deadline. Beast and the TLS
// stream only see a blocking stream; the deadline is enforced with poll on a non-blocking socket.
class DeadlineSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  DeadlineSocket(tcp::socket sock, Registration reg, const ServerOptions& o, SpillBudget* budget)
      : sock_(std::move(sock)),
        reg_(std::move(reg)),
        spill_(std::make_unique<Spill>(o.SpillMemoryBytes, o.SpillFileBytes, budget)) {
    sock_.non_blocking(true);
  }
  DeadlineSocket(DeadlineSocket&&) = default;

  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  executor_type get_executor() { return sock_.get_executor(); }

  void SetReadDeadline(Clock::time_point t) { readDeadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
  // Non-zero: the deadline is for progress, not for the whole write: what was kept back must
  // move at least once in every such span.
  void SetWriteStall(text::Duration stall) { writeStall_ = stall; }
  // With waiting off, writes never block: what the socket does not take at once is kept and
  // goes out, before anything else, with the next write made with waiting on. Returns the
  // previous setting.
  bool SetNoWait(bool on) { return std::exchange(noWait_, on); }
  // Why the last answer was cut for want of room to keep its rest; empty when it was not.
  std::string TakeCutReason() { return std::exchange(cutWhy_, {}); }
  // Sends what was kept, waiting for the client, unless waiting is off.
  void Flush(error_code& ec) {
    if (!noWait_ && !spill_->Empty()) Drain(ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    return Io(POLLIN, readDeadline_, ec, [&] { return sock_.read_some(b, ec); });
  }
  // Reads what the socket holds now; would_block when it holds nothing.
  template <class Buffers>
  std::size_t TryRead(const Buffers& b, error_code& ec) {
    return sock_.read_some(b, ec);
  }
  // The throwing forms complete the stream concepts; the server itself uses the others.
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    return OrThrow(read_some(b, ec), ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    ec = {};
    if (noWait_) return WriteOrKeep(b, ec);
    if (!spill_->Empty() && !Drain(ec)) return 0;
    return Io(POLLOUT, writeDeadline_, ec, [&] { return sock_.write_some(b, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    error_code ec;
    return OrThrow(write_some(b, ec), ec);
  }

  // Stops sending and reads what the client still sends, for a short while, before the socket
  // is closed: closing with unread input would reset the connection and could destroy the
  // answer just sent before the client reads it.
  void LingeringClose() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    readDeadline_ = Clock::now() + std::chrono::seconds(2);
    char scratch[16384];
    for (std::size_t total = 0; total < (16u << 20);) {
      std::size_t n = read_some(asio::buffer(scratch), ec);
      if (ec) return;
      total += n;
    }
  }

 private:
  static std::size_t OrThrow(std::size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Op>
  std::size_t Io(short events, Clock::time_point deadline, error_code& ec, Op op) {
    for (;;) {
      std::size_t n = op();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(events, deadline, ec)) return 0;
    }
  }

  // Waits until the socket is ready for `events` or the deadline passes (false, ec set).
  bool Wait(short events, Clock::time_point deadline, error_code& ec) {
    pollfd p{sock_.native_handle(), events, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc == 0) {
      ec = beast::error::timeout;
      return false;
    }
    if (rc < 0 && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    ec = {};
    return true;
  }

  // Sends what the socket takes now and keeps the rest. Fails only when the client is gone, or
  // when what was kept has not moved within the write deadline: a client that stops reading is
  // cut off as it would be by a blocking write.
  template <class Buffers>
  std::size_t WriteOrKeep(const Buffers& b, error_code& ec) {
    std::size_t total = asio::buffer_size(b);
    std::size_t sent = 0;
    if (!spill_->Empty()) {
      if (!DrainNow(ec)) return 0;
    }
    if (spill_->Empty()) {
      sent = sock_.write_some(b, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
      } else if (ec) {
        return 0;
      }
      if (sent == total) return total;
      keptSince_ = Clock::now();
    } else if (KeptTooLong()) {
      spill_->Clear();
      ec = beast::error::timeout;
      return 0;
    }
    std::size_t skip = sent;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer piece(*it);
      std::size_t from = std::min(skip, piece.size());
      skip -= from;
      std::string_view rest(static_cast<const char*>(piece.data()) + from, piece.size() - from);
      if (rest.empty()) continue;
      Error why = spill_->Append(rest);
      if (!why) continue;
      // Nowhere to keep it (a budget spent, no file to be had, no room on its disk, or the file
      // at its bound): the answer is cut rather than wait for the client while the writer holds
      // what others wait for. The client sees a broken answer at once.
      cutWhy_ = why.message();
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_both, ignored);
      Dropped(ec, asio::error::connection_aborted);
      return 0;
    }
    return total;
  }

  bool KeptTooLong() const {
    auto now = Clock::now();
    return writeStall_ > text::Duration::zero() ? now - keptSince_ > writeStall_ : now > writeDeadline_;
  }

  // Sends what was kept as far as the socket takes it now; false with `ec` when the client is
  // gone or the file cannot be read back (what was kept is then dropped).
  bool DrainNow(error_code& ec) {
    while (!spill_->Empty()) {
      auto front = spill_->Front();
      if (!front.ok()) return Dropped(ec, error_code(EIO, boost::system::system_category()));
      std::size_t n = sock_.write_some(asio::buffer(front.value().data(), front.value().size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        return true;
      }
      if (ec) return Dropped(ec, ec);
      spill_->Consume(n);
      keptSince_ = Clock::now();
    }
    return true;
  }

  // Sends all of `b`, waiting for the client under the write deadline, which in stall mode runs
  // again from each write's progress.
  bool SendAll(asio::const_buffer b, error_code& ec) {
    while (b.size() > 0) {
      if (writeStall_ > text::Duration::zero()) writeDeadline_ = Clock::now() + writeStall_;
      std::size_t n = Io(POLLOUT, writeDeadline_, ec, [&] { return sock_.write_some(b, ec); });
      if (ec) return false;
      b += n;
    }
    return true;
  }

  // Sends everything that was kept, waiting for the client (see SendAll).
  bool Drain(error_code& ec) {
    while (!spill_->Empty()) {
      auto front = spill_->Front();
      if (!front.ok()) return Dropped(ec, error_code(EIO, boost::system::system_category()));
      if (!SendAll(asio::const_buffer(front.value().data(), front.value().size()), ec)) return Dropped(ec, ec);
      spill_->Consume(front.value().size());
    }
    return true;
  }

  bool Dropped(error_code& ec, error_code why) {
    spill_->Clear();
    ec = why;
    return false;
  }

  tcp::socket sock_;
  Registration reg_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  text::Duration writeStall_{0};
  bool noWait_ = false;
  // Owned apart so that the socket stays cheap to move; empty between answers.
  std::unique_ptr<Spill> spill_;
  Clock::time_point keptSince_;  // the last time what was kept moved (or began)
  std::string cutWhy_;
};

inline std::string AddressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

inline std::string RemoteAddress(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  return ec ? "unknown" : AddressText(ep);
}

}  // namespace platform::http::internal
