// A TLS connection from its handshake to its end, in the calling thread (its stream may hold
// input that the socket no longer shows, so it is not parked). Internal to the server's files.
#pragma once

#include <cstdint>

#include "platform/http/beast.h"
#include "platform/http/server_state.h"

namespace platform::http::internal {

// Serves the connection `sock`, registered as `id`, until it ends.
void RunTLSConnection(Server::State& st, tcp::socket sock, std::uint64_t id);

}  // namespace platform::http::internal
