// The HTTP server's front: listening, accepting within the connection cap, handing each plain
// connection to the workers (workers.cpp) and each TLS one to a thread (tls_conn.cpp), stopping.
// Beast and Asio stay within the server's files; the public headers pull in neither.
#include "platform/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/http/beast.h"
#include "platform/http/server_state.h"
#include "platform/http/tls_conn.h"
#include "platform/http/workers.h"

namespace platform::http {

using namespace internal;

std::shared_ptr<SpillBudget> ProcessSpillBudget() {
  static const auto budget = std::make_shared<SpillBudget>(kSpillMemoryBudget, kSpillFileBudget);
  return budget;
}

ServerCounts ProcessServerCounts() {
  return {internal::liveConnections.load(std::memory_order_relaxed),
          internal::liveWorkers.load(std::memory_order_relaxed)};
}

namespace {

bool TransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), std::move(options))) {}

Server::~Server() { Stop(); }

Error Server::Listen(std::string_view address, Network network) {
  State& st = *state_;
  std::string netName = network == Network::kTCP4 ? "tcp4" : "tcp";
  auto fail = [&](std::string_view what) {
    return Error("listen " + netName + " " + std::string(address) + ": " + std::string(what));
  };
  if (st.wakeErr) return fail(st.wakeErr.message());
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || p != portText.data() + portText.size() ||
      port > 65535) {
    return fail("invalid port " + std::string(portText));
  }

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    if (network == Network::kTCP) candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else if (auto a = asio::ip::make_address(host, ec); !ec) {
    if (network == Network::kTCP4 && !a.is_v4()) return fail("address " + host + ": not IPv4");
    candidates.emplace_back(a, port);
  } else {
    tcp::resolver resolver(st.ioc);
    std::string service = std::to_string(port);
    auto results = network == Network::kTCP4 ? resolver.resolve(tcp::v4(), host, service, ec)
                                             : resolver.resolve(host, service, ec);
    if (ec) return fail("lookup " + host + ": " + ec.message());
    for (const auto& r : results) candidates.emplace_back(r.endpoint().address(), port);
    if (candidates.empty()) return fail("lookup " + host + ": no address");
  }

  // An IPv6 wildcard that the system cannot open falls back to IPv4 only.
  Error last;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor acc(st.ioc);
    std::string step = "socket";
    acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      acc.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) acc.non_blocking(true, ec);
    if (!ec) {
      std::lock_guard lock(st.mu);
      st.acceptor.emplace(std::move(acc));
      return {};
    }
    last = fail(step + ": " + ec.message());
    if (step == "bind" || step == "listen") break;  // the address itself is the problem
  }
  return last;
}

int Server::Port() const {
  std::lock_guard lock(state_->mu);
  if (!state_->acceptor) return 0;
  error_code ec;
  auto ep = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopping) return Error("http: server closed");
    if (!st.acceptor) return Error("http: server is not listening");
    if (st.serving) return Error("http: server is already serving");
    st.serving = true;
  }
  tcp::acceptor& acceptor = *st.acceptor;
  auto finish = [&](Error err) {
    std::lock_guard lock(st.mu);
    error_code ignored;
    acceptor.close(ignored);
    st.serving = false;
    st.cv.notify_all();
    return err;
  };
  error_code pec;
  const tcp proto = acceptor.local_endpoint(pec).protocol();
  std::chrono::milliseconds pause{0};
  const std::size_t cap = st.opts.MaxConnections;
  for (;;) {
    if (cap > 0) {
      // At the cap nothing is accepted: further clients wait in the listen backlog, costing
      // no thread, until a connection of ours ends.
      std::unique_lock lock(st.mu);
      while (!st.stopping && st.live >= cap) {
        if (st.cv.wait_for(lock, kWatchEvery) == std::cv_status::timeout && st.workers > 0) {
          lock.unlock();
          Watch(state_);
          lock.lock();
        }
      }
      if (st.stopping) {
        lock.unlock();
        return finish(Error("http: server closed"));
      }
    }
    pollfd fds[3] = {{acceptor.native_handle(), POLLIN, 0}, {st.wake[0], POLLIN, 0}, {st.watchFd, POLLIN, 0}};
    int rc = ::poll(fds, 3, WorkersBusy(st) ? static_cast<int>(kWatchEvery.count()) : -1);
    if (rc < 0 && errno != EINTR) {
      return finish(Error(std::string("http: poll: ") + std::strerror(errno)));
    }
    if (fds[2].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(st.watchFd, &count, sizeof count);
    }
    if (rc == 0 || (fds[2].revents != 0 && fds[0].revents == 0 && fds[1].revents == 0)) {
      Watch(state_);
      continue;
    }
    if (fds[1].revents != 0) return finish(Error("http: server closed"));
    error_code ec;
    tcp::socket sock = acceptor.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
      continue;
    }
    if (ec) {
      if (!TransientAcceptError(ec)) return finish(Error("http: accept: " + ec.message()));
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      st.Log("http: accept error: " + ec.message() + "; retrying in " +
             std::to_string(pause.count()) + "ms");
      // The pending connection keeps the listener readable, so the pause waits on Stop only.
      pollfd wake{st.wake[0], POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(pause.count())) > 0) {
        return finish(Error("http: server closed"));
      }
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // Small answers and chunk ends must not wait for more data to fill a packet.
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    if (!st.opts.TLS) {
      std::uint64_t id = st.Register(sock.native_handle());
      if (id != 0) Admit(state_, std::move(sock), id);
      continue;  // unregistered (the server is stopping), the socket closes itself
    }
    // A TLS connection keeps a thread of its own: its stream may hold input that the socket
    // no longer shows. The thread gets the bare descriptor, so that a thread that cannot be
    // started leaves it here, to be forgotten before it is closed.
    int fd = sock.release(ec);
    if (ec) continue;  // the socket closes itself
    std::uint64_t id = st.Register(fd);
    if (id == 0) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([state = state_, id, proto, fd]() mutable {
        {
          tcp::socket s(state->ioc);
          error_code aec;
          s.assign(proto, fd, aec);
          if (aec) {
            state->Forget(id);
            ::close(fd);
          } else {
            RunTLSConnection(*state, std::move(s), id);
          }
        }
        // The server keeps the state alive until every connection has finished (Stop waits for
        // it), so this thread lets go of its share first: once Finished returns, the server's
        // end may free the state, TLS context included, without waiting for this thread.
        State* st = state.get();
        state.reset();
        st->Finished();
      }).detach();
    } catch (const std::system_error& e) {
      st.Log(std::string("http: cannot start a connection thread: ") + e.what());
      st.Forget(id);
      ::close(fd);
      st.Finished();
    }
  }
}

void Server::Stop() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (!st.stopping) {
    st.stopping = true;
    st.cv.notify_all();  // Serve may be waiting for a free connection slot
    char one = 1;
    [[maybe_unused]] ssize_t n = ::write(st.wake[1], &one, 1);
    for (const auto& [id, fd] : st.conns) ::shutdown(fd, SHUT_RDWR);
  }
  st.cv.wait(lock, [&] { return !st.serving && st.live == 0; });
  if (st.acceptor) {
    error_code ignored;
    st.acceptor->close(ignored);
  }
}

}  // namespace platform::http
