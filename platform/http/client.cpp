// The client's exchange over Beast: one io_context per exchange, run on the caller's thread
// until each step completes, so that the deadlines of Beast's tcp_stream bound every step.
#include "platform/http/client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <memory>

#include "platform/http/beast.h"

namespace platform::http {

namespace {

// Runs `ioc` until the one operation started on it has completed.
void Complete(asio::io_context& ioc) {
  // Without restart, a context whose previous run() ran out of work would return at once, the
  // handler would never run, and `ec` would keep the last step's value. Each step of Post starts
  // exactly one operation and then calls this.
  ioc.restart();
  ioc.run();
}

// Names one tried address in the connect failure list, with brackets for IPv6: ::1 on port 9 gives
// "[::1]:9".
std::string EndpointText(const tcp::endpoint& ep) {
  std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + port
                              : ep.address().to_string() + ":" + port;
}

// Sets the deadline of the stream's next operations: `at`, or none when `at` is max().
void ExpiresAt(beast::tcp_stream& s, Clock::time_point at) {
  // max() is what After returns for a zero limit, so a Timeout of 0 lifts every deadline.
  if (at == Clock::time_point::max()) {
    s.expires_never();
  } else {
    s.expires_at(at);
  }
}

// A positive duration counts from now; zero or less means no limit, for example Timeout 0 gives
// max().
Clock::time_point After(text::Duration d) {
  return d > text::Duration::zero() ? Clock::now() + d : Clock::time_point::max();
}

// Connect failures in the same words on every system.
std::string ConnectFailure(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  return ec.message();
}

// Errors that mean the peer stopped sending or dropped the connection. ReadError reads them as
// "closed without answering" when no byte had arrived and as "cut short" otherwise.
bool IsCutShort(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The error of a failed read of the answer.
Error ReadError(const error_code& ec, const Client& c, bool started) {
  const std::string& addr = c.Address();
  // Same words as Post's timedOut, so a timeout reads alike whether it struck while sending or
  // while reading.
  if (ec == beast::error::timeout) {
    return Error("http client: no complete answer from " + addr + " within " +
                 text::FormatDuration(c.Options().Timeout));
  }
  // `started` is the parser's got_some(): a peer that read the request and closed without a byte
  // lands here.
  if (ec == bhttp::error::end_of_stream || (!started && IsCutShort(ec))) {
    return Error("http client: " + addr + " closed the connection without answering");
  }
  if (IsCutShort(ec)) {
    return Error("http client: answer from " + addr + " cut short" +
                 (ec == asio::error::connection_reset ? ": connection reset by peer" : ""));
  }
  // Any Beast HTTP error yields the parser's category. The cut-short checks above must come first
  // because partial_message and end_of_stream share it; what is left is a malformed answer, such
  // as "bad version" for a non-HTTP banner.
  static const boost::system::error_category& parseErrors =
      bhttp::make_error_code(bhttp::error::bad_target).category();
  if (ec.category() == parseErrors) {
    return Error("http client: malformed answer from " + addr + ": " + ec.message());
  }
  return Error("http client: reading the answer from " + addr + ": " + ec.message());
}

template <class Body>
void TakeHead(const bhttp::response_parser<Body>& p, ClientResponse& out) {
  const auto& m = p.get();
  out.status = static_cast<int>(m.result_int());
  for (const auto& f : m) {
    out.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                   std::string_view(f.value().data(), f.value().size()));
  }
}

}  // namespace

Result<Client> Client::New(std::string_view base, ClientOptions options) {
  auto fail = [&](std::string_view why) {
    // Every refusal quotes `base` whole, so the caller sees what was given.
    return Error("http client: bad server address \"" + std::string(base) + "\": " +
                 std::string(why));
  };
  constexpr std::string_view kScheme = "http://";
  if (!base.starts_with(kScheme)) {
    return fail(base.find("://") == std::string_view::npos ? "no http:// in front"
                                                           : "only http:// is supported");
  }
  std::string_view authority = base.substr(kScheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find_first_of("/?#@") != std::string_view::npos) {
    return fail("only a host and a port may follow http://");
  }
  Client c;
  std::string_view portText;
  // "[::1]:9" gives host "::1" and port text "9"; "[]" gives an empty host and fails below with
  // "no host".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ around the host");
    c.host_ = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("text after the host");
    if (!after.empty()) portText = after.substr(1);
  } else {
    // Without a colon, rfind gives npos and substr takes the whole authority. "::1:9" leaves host
    // "::1", which still holds a colon and is refused; ":8086" leaves an empty host.
    std::size_t colon = authority.rfind(':');
    c.host_ = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (c.host_.find(':') != std::string::npos) return fail("an IPv6 host needs brackets");
  }
  if (c.host_.empty()) return fail("no host");
  unsigned port = 80;
  // "localhost:" ends in ':' with empty port text and is refused. from_chars must consume every
  // character, so "80x" fails, and 0 and 65536 fall outside the range.
  if (authority.ends_with(':') || !portText.empty()) {
    auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || perr != std::errc() || p != portText.data() + portText.size() ||
        port == 0 || port > 65535) {
      return fail("bad port \"" + std::string(portText) + "\"");
    }
  }
  c.port_ = std::to_string(port);
  c.hostHeader_ = std::string(authority);
  bool v6 = c.host_.find(':') != std::string::npos;
  c.address_ = (v6 ? "[" + c.host_ + "]" : c.host_) + ":" + c.port_;
  c.options_ = std::move(options);
  return c;
}

Result<ClientResponse> Client::Post(std::string_view target, std::string_view contentType,
                                    std::string_view body, const BodySink& sink) const {
  // Every call builds its own context, resolver and stream and writes no member, so one Client can
  // serve several threads.
  asio::io_context ioc;
  error_code ec;
  tcp::resolver resolver(ioc);
  // Resolution is synchronous and runs before the deadline is taken, so no limit of this client
  // bounds it.
  auto addresses = resolver.resolve(host_, port_, ec);
  if (ec || addresses.empty()) {
    return Error("http client: cannot resolve " + host_ + ": " +
                 (ec == asio::error::host_not_found || !ec ? std::string("host not found")
                                                           : ec.message()));
  }

  // Taken once: connecting, sending and every read below count against this single point.
  const Clock::time_point deadline = After(options_.Timeout);
  auto timedOut = [&] {
    return Error("http client: no complete answer from " + address_ + " within " +
                 text::FormatDuration(options_.Timeout));
  };
  beast::tcp_stream stream(ioc);
  std::string failures;
  bool connected = false;
  for (const auto& entry : addresses) {
    const tcp::endpoint ep = entry.endpoint();
    // An address that neither accepts nor refuses (a dropped route) gets its own short limit,
    // so that the next address still has a chance within the whole exchange's time.
    Clock::time_point own = After(options_.ConnectTimeout);
    // With ConnectTimeout 5 s and Timeout 3 s, `by` is the deadline, and a connect timeout there
    // ends the whole exchange. With Timeout 0, `by` is the address's own limit.
    Clock::time_point by = std::min(own, deadline);
    if (by <= Clock::now()) return timedOut();
    ExpiresAt(stream, by);
    stream.async_connect(ep, [&](const error_code& e) { ec = e; });
    Complete(ioc);
    if (!ec) {
      connected = true;
      break;
    }
    if (ec == beast::error::timeout && by == deadline) return timedOut();
    if (!failures.empty()) failures += "; ";
    failures += EndpointText(ep) + " ";
    failures += ec == beast::error::timeout
                    ? "did not accept within " + text::FormatDuration(options_.ConnectTimeout)
                    : ConnectFailure(ec);
    // A failed connect leaves the socket open, and the next address may be of the other family.
    error_code ignored;
    stream.socket().close(ignored);
  }
  if (!connected) return Error("http client: cannot connect to " + address_ + ": " + failures);

  // 11 is Beast's encoding of HTTP/1.1.
  bhttp::request<bhttp::string_body> req{bhttp::verb::post,
                                         beast::string_view(target.data(), target.size()), 11};
  req.set(bhttp::field::host, hostHeader_);
  req.set(bhttp::field::user_agent, options_.UserAgent);
  if (!contentType.empty()) {
    req.set(bhttp::field::content_type,
            beast::string_view(contentType.data(), contentType.size()));
  }
  // One request per connection: the server may close as soon as it has answered.
  req.set(bhttp::field::connection, "close");
  req.body().assign(body.data(), body.size());
  // Sets Content-Length from the body just assigned.
  req.prepare_payload();
  // Sending and the whole answer share the exchange's one deadline.
  ExpiresAt(stream, deadline);
  bhttp::async_write(stream, req, [&](const error_code& e, std::size_t) { ec = e; });
  Complete(ioc);
  if (ec == beast::error::timeout) return timedOut();
  if (ec) return Error("http client: sending to " + address_ + ": " + ec.message());

  beast::flat_buffer buffer;
  ClientResponse out;
  if (!sink) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(options_.MaxBodyBytes);
    ExpiresAt(stream, deadline);
    bhttp::async_read(stream, buffer, parser, [&](const error_code& e, std::size_t) { ec = e; });
    Complete(ioc);
    // No byte yet means the peer closed without answering.
    if (ec) return ReadError(ec, *this, parser.got_some());
    TakeHead(parser, out);
    out.body = std::move(parser.get().body());
    return out;
  }

  // A buffer_body parser writes body bytes into whatever buffer the body points at, here the
  // piece. There is no limit, because the sink bounds what it keeps.
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  ExpiresAt(stream, deadline);
  bhttp::async_read_header(stream, buffer, parser,
                           [&](const error_code& e, std::size_t) { ec = e; });
  Complete(ioc);
  if (ec) return ReadError(ec, *this, parser.got_some());
  TakeHead(parser, out);
  // 64 KiB, allocated once and reused for every read.
  constexpr std::size_t kPiece = 64 << 10;
  auto piece = std::make_unique<char[]>(kPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.get();
    parser.get().body().size = kPiece;
    ExpiresAt(stream, deadline);
    bhttp::async_read(stream, buffer, parser, [&](const error_code& e, std::size_t) { ec = e; });
    Complete(ioc);
    // need_buffer only says that the piece is full.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return ReadError(ec, *this, true);
    // After a read, size holds the room left in the piece, so a read that wrote 1000 bytes leaves
    // 65536-1000 and n is 1000.
    std::size_t n = kPiece - parser.get().body().size;
    if (n > 0) {
      // The sink's error is returned unchanged; the stream is destroyed on return, which ends the
      // connection.
      if (Error err = sink(out, std::string_view(piece.get(), n))) return err;
    }
  }
  return out;
}

}  // namespace platform::http
