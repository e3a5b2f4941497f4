// The HTTP/1.1 server under every listener (and the profiling listener): plain or TLS,
// keep-alive with the requests of a connection handled one after another. The whole request
// body is read before the handler runs; the answer streams out as written.
//
// Threads: a plain connection waiting for its next request (or its first), or for the rest of a
// request head, holds no thread; it waits in an epoll set with what it has read so far. A pool of
// workers takes in whichever connections have input, without waiting, and serves a request
// once its whole head is there (reading its body, running the handler, writing the answer),
// until the connection waits again. `Workers` of them stay; when every worker has been held for 10 ms
// without one taking up a connection (long handlers, slow clients), one more is started, and
// such extra workers end after 10 s with nothing to do. A TLS connection has a thread of its
// own from its handshake to its end, slow heads included: its stream may hold input that the
// socket no longer shows, so epoll cannot tell when it has more.
//
// Timeouts and limits (ServerOptions; every one is set right before the operation it guards):
//   ReadTimeout > 0    the request, headers and body, must arrive within it from its first byte
//   ReadTimeout == 0   headers within HeaderTimeout (60 s) of the request's first byte, the whole
//                      request within RequestTimeout (10 min)
//   WriteTimeout > 0   the whole answer must be written within it from the end of the request
//   WriteTimeout == 0  every socket write must go through within WriteStallTimeout (60 s)
//   IdleTimeout        120 s for a kept-alive connection to start its next request; above the
//                      90 s for which the dashboard's proxy reuses idle connections
//   TLS handshake      ReadTimeout when set, else HeaderTimeout
//   MaxHeaderBytes     1 MiB of request line and header fields, else 431 and close
//   MaxBodyBytes       32 MiB of request body, else 413 and close; the body is refused as soon
//                      as it crosses the limit, and reading it never holds more than the limit
//   MaxConnections     1,024 connections open at once; beyond it nothing is accepted and new
//                      clients wait in the listen backlog until one ends; 0: no cap
//   Workers            0: three per processor
//   ResponseBufferBytes 16 KiB: an answer that ends within it goes out with Content-Length; a
//                      longer one is sent as it is written, chunked (close-delimited for HTTP/1.0),
//                      gathered into writes of 64 KiB (or ResponseBufferBytes when larger)
//   SpillMemoryBytes   8 MiB: what a handler writes under NoWait (see http.h) and the client
//                      does not take at once is kept in memory up to this, beyond it in an
//                      unlinked temporary file under TMPDIR; it is sent when the handler next
//                      writes with waiting on or returns, under the write timeouts above. Kept
//                      bytes that do not move within them cut the client off as a blocked write would.
//   SpillFileBytes     1 GiB: the most one connection's temporary file takes
//   Spills             what all connections' kept bytes draw on together: by default one budget
//                      for the whole process, 256 MiB in memory and 2 GiB on disk; past its
//                      memory part kept bytes go to the file, past its disk part they are not kept
// An answer whose rest cannot be kept (a budget spent, the file at its bound, no file to be had
// or no room on its disk) is cut: the connection closes at once, the write fails, and a line
// says why. The writer never waits for the client while waiting is off.
// A malformed request gets "400 Bad Request" (text/plain, Connection: close) and the connection
// closes. A client that vanishes or times out before the end of its header is dropped without an
// answer; a body that ends early or stalls past its deadline still reaches the handler, with what
// arrived and Request::bodyError, and the connection closes after the answer.
//
// A handler that throws ends its connection where it stands (an unfinished answer stays
// unfinished, so the client sees the failure) and a diagnostic line goes to ErrorLog.
//
// Listen, Serve and Stop may be called from different threads; Serve runs in one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/http/spill.h"
#include "platform/http/tls.h"
#include "platform/text/duration.h"

namespace platform::http {

struct ServerOptions {
  text::Duration ReadTimeout{0};
  text::Duration WriteTimeout{0};
  // When set, every accepted connection speaks TLS with these settings.
  std::optional<TLSConfig> TLS;

  text::Duration HeaderTimeout = std::chrono::seconds(60);
  text::Duration RequestTimeout = std::chrono::minutes(10);
  text::Duration WriteStallTimeout = std::chrono::seconds(60);
  text::Duration IdleTimeout = std::chrono::seconds(120);
  std::size_t MaxHeaderBytes = 1 << 20;
  std::size_t MaxBodyBytes = 32 << 20;
  std::size_t MaxConnections = 1024;
  std::size_t Workers = 0;
  std::size_t ResponseBufferBytes = 16 << 10;
  std::size_t SpillMemoryBytes = 8 << 20;
  std::size_t SpillFileBytes = std::size_t{1} << 30;
  // Unset: the process-wide budget (ProcessSpillBudget).
  std::shared_ptr<SpillBudget> Spills;

  // Receives the server's diagnostic lines (handler failures, TLS handshake errors, accept
  // retries), without line end. Unset: each line goes to standard error in one write.
  std::function<void(std::string_view line)> ErrorLog;
};

// The budget every server's connections share unless ServerOptions::Spills names another.
constexpr std::size_t kSpillMemoryBudget = std::size_t{256} << 20;
constexpr std::size_t kSpillFileBudget = std::size_t{2} << 30;
std::shared_ptr<SpillBudget> ProcessSpillBudget();

// Across every server of the process, for metrics: the connections not yet finished and the
// pool's workers alive (a TLS connection's own thread is not a worker). Read without a lock.
struct ServerCounts {
  long connections = 0;
  long workers = 0;
};
ServerCounts ProcessServerCounts();

enum class Network {
  kTCP4,  // IPv4 only: the service's listeners
  kTCP,   // every local address, IPv4 and IPv6, when the host is empty
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops the server (see Stop). Serve must have returned, or be about to, in another thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (host may be empty, a name, or an address; an IPv6
  // address in brackets). Port 0 picks a free port; Port() tells which.
  Error Listen(std::string_view address, Network network = Network::kTCP4);
  int Port() const;

  // Accepts connections until accepting fails for good or Stop is called, and returns why.
  // Transient failures (out of descriptors, for example) are retried after a growing pause.
  Error Serve();

  // Ends Serve, cuts every open connection and waits until their threads have finished
  // (a handler still running is waited for). For tests and orderly ends; idempotent.
  void Stop();

  struct State;  // defined and used inside the implementation only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
