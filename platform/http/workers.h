// The worker pool and the parked connections: plain connections wait in an epoll set between
// requests and while a request head trickles in; workers take whichever has input and serve it
// until it waits again; more workers are started while all are held. Internal to the server's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/http/beast.h"
#include "platform/http/conn.h"
#include "platform/http/deadline_socket.h"
#include "platform/http/server_state.h"

namespace platform::http {

struct Server::State::Parked {
  Parked(Server::State& st, tcp::socket s, std::uint64_t id, std::string remote)
      : sock(std::move(s), internal::Registration(&st, id), st.opts, st.spills.get()),
        conn(st, sock, std::move(remote), false, {}) {}
  internal::DeadlineSocket sock;
  internal::Conn<internal::DeadlineSocket> conn;
};

namespace internal {

// How often Serve looks whether the workers, all busy, still take up connections.
constexpr std::chrono::milliseconds kWatchEvery{10};

// A new plain connection waits among the parked ones for its first request.
void Admit(const std::shared_ptr<Server::State>& state, tcp::socket sock, std::uint64_t id);
// Called by Serve every kWatchEvery while no worker is idle: starts one more when all are held.
void Watch(const std::shared_ptr<Server::State>& state);
// Whether Serve must look at the workers while it waits (see Watch).
bool WorkersBusy(Server::State& st);

}  // namespace internal
}  // namespace platform::http
