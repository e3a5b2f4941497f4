// The only file of the HTTP layer that sees Beast and Asio: connection threads, request reading
// with deadlines, the connection's ResponseWriter, and TLS streams.
#include "platform/http/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/http/beast.h"
#include "platform/http/spill.h"

namespace platform::http {

std::shared_ptr<SpillBudget> ProcessSpillBudget() {
  static const auto budget = std::make_shared<SpillBudget>(kSpillMemoryBudget, kSpillFileBudget);
  return budget;
}

struct Server::State {
  Handler handler;
  ServerOptions opts;
  // Owns the sockets' executor. It is never run: every socket operation here is synchronous.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  int wake[2] = {-1, -1};  // Stop writes to wake[1] to interrupt Serve's wait
  Error wakeErr;           // why the wake pipe could not be made; Listen reports it

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, int> conns;  // live connections' descriptors, for Stop
  std::uint64_t nextId = 0;
  std::size_t live = 0;  // connections not yet finished
  bool serving = false;
  bool stopping = false;

  // Plain connections between requests wait in an epoll set instead of a thread each; workers
  // take whichever has input and serve it until it waits again (see Work below). Guarded by mu.
  struct Parked;  // a plain connection and its stream
  struct Waiting {
    std::unique_ptr<Parked> conn;
    Clock::time_point deadline;  // for its next request to begin
  };
  int epfd = -1;
  std::unordered_map<std::uint64_t, Waiting> parked;
  Clock::time_point sweepAt = Clock::time_point::max();  // no waiting deadline passes before it
  std::size_t workers = 0;
  std::size_t idleWorkers = 0;  // workers waiting for a connection, or about to
  std::uint64_t taken = 0;      // connections that workers have taken up, ever
  std::uint64_t takenSeen = 0;  // `taken` when Serve last looked (see Watch)
  // Serve sleeps without a timeout while some worker is idle; the worker that takes the last
  // idle place wakes it through this descriptor so that it starts to watch.
  int watchFd = -1;
  bool watcherAsleep = false;

  // What every connection's kept answer bytes draw on (see ServerOptions::Spills).
  std::shared_ptr<SpillBudget> spills;

  State(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), spills(opts.Spills ? opts.Spills : ProcessSpillBudget()) {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      wakeErr = Error(std::string("pipe2: ") + std::strerror(errno));
      return;
    }
    watchFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watchFd < 0) {
      wakeErr = Error(std::string("eventfd: ") + std::strerror(errno));
      return;
    }
    // Stop's wake-up reaches the workers too; it stays readable, so every one of them sees it.
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epfd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake[0], &ev) != 0) {
      wakeErr = Error(std::string("epoll: ") + std::strerror(errno));
    }
  }
  ~State();

  void Log(const std::string& line) {
    if (opts.ErrorLog) {
      opts.ErrorLog(line);
      return;
    }
    std::string out = line + "\n";
    // One write keeps the line whole among other threads' output; a failure has nowhere to go.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  }

  // Zero when the server is stopping: the connection must not start.
  std::uint64_t Register(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    std::uint64_t id = ++nextId;
    conns.emplace(id, fd);
    ++live;
    return id;
  }
  // Must run before the descriptor is closed, so that Stop never shuts down a reused number.
  void Forget(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  void Finished() {
    std::lock_guard lock(mu);
    --live;
    // Notified under the lock: the waiter may destroy this State as soon as it can proceed.
    cv.notify_all();
  }
};

namespace {

// How long the header of a request may take from its start (see ServerOptions).
text::Duration HeaderTime(const ServerOptions& o) {
  return o.ReadTimeout > text::Duration::zero() ? o.ReadTimeout : o.HeaderTimeout;
}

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

DeadlineSocket& Lowest(DeadlineSocket& s) { return s; }
DeadlineSocket& Lowest(asio::ssl::stream<DeadlineSocket>& s) { return s.next_layer(); }

// What the response writer needs from its connection: sending bytes.
class Sender {
 public:
  virtual ~Sender() = default;
  // Sends the parts in order as one stream of bytes.
  virtual void Send(std::initializer_list<std::string_view> parts, error_code& ec) = 0;
  // See ResponseWriter::SetWait.
  virtual bool SetWait(bool wait) = 0;
};

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

// The Date header value of the current second, formatted once per second and thread.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = buf;
    cachedSecond = now;
  }
  return cached;
}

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

std::string AddressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

std::string RemoteAddress(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  return ec ? "unknown" : AddressText(ep);
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

// The common names of the certificates the client sent, its own first.
std::vector<std::string> PeerCommonNames(SSL* ssl) {
  std::vector<std::string> names;
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return names;
  names.push_back(CommonName(leaf));
  // On the server side the library leaves the client's own certificate out of this list.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (i == 0 && X509_cmp(c, leaf) == 0) continue;
      names.push_back(CommonName(c));
    }
  }
  X509_free(leaf);
  return names;
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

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

// A TLS connection, from its handshake to its end, in the calling thread.
void RunTLSConnection(Server::State& st, tcp::socket sock, std::uint64_t id) {
  std::string remote = RemoteAddress(sock);
  DeadlineSocket ds(std::move(sock), Registration(&st, id), st.opts, st.spills.get());
  SSL* ssl = SSL_new(st.opts.TLS->native_handle());
  if (!ssl) {
    st.Log("http: TLS setup failed for " + remote);
    return;
  }
  asio::ssl::stream<DeadlineSocket> stream(std::move(ds), ssl);
  auto timeout = HeaderTime(st.opts);
  stream.next_layer().SetReadDeadline(Clock::now() + timeout);
  stream.next_layer().SetWriteDeadline(Clock::now() + timeout);
  error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) {
    st.Log("http: TLS handshake error from " + remote + ": " + ec.message());
    return;
  }
  Conn<asio::ssl::stream<DeadlineSocket>> conn(st, stream, remote, true,
                                               PeerCommonNames(stream.native_handle()));
  conn.Serve();
}

}  // namespace

struct Server::State::Parked {
  Parked(Server::State& st, tcp::socket s, std::uint64_t id, std::string remote)
      : sock(std::move(s), Registration(&st, id), st.opts, st.spills.get()),
        conn(st, sock, std::move(remote), false, {}) {}
  DeadlineSocket sock;
  Conn<DeadlineSocket> conn;
};

Server::State::~State() {
  // Empty unless the server was never stopped: each connection forgets itself here.
  parked.clear();
  if (epfd >= 0) ::close(epfd);
  if (watchFd >= 0) ::close(watchFd);
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
}

namespace {

using Parked = Server::State::Parked;

// How long a worker beyond the standing ones stays, with nothing to do, for the next burst.
constexpr std::chrono::seconds kWorkerLinger{10};
// How often Serve looks whether the workers, all busy, still take up connections.
constexpr std::chrono::milliseconds kWatchEvery{10};

// See ServerOptions::Workers.
std::size_t StandingWorkers(const ServerOptions& o) {
  static const std::size_t byMachine = 3 * std::max(1u, std::thread::hardware_concurrency());
  return o.Workers > 0 ? o.Workers : byMachine;
}

void Work(std::shared_ptr<Server::State> state);

// With mu held: counts a worker about to be started (by StartWorker), as idle.
void ReserveWorker(Server::State& st) {
  ++st.workers;
  ++st.idleWorkers;
}

// Starts a worker counted by ReserveWorker; takes the count back when no thread can be had.
void StartWorker(const std::shared_ptr<Server::State>& state) {
  try {
    std::thread(Work, state).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(state->mu);
      --state->workers;
      --state->idleWorkers;
    }
    state->Log(std::string("http: cannot start a connection thread: ") + e.what());
  }
}

// With mu held: puts `conn` among the waiting connections until input arrives (or the client
// leaves) or `deadline` passes. Leaves `conn` with the caller when it cannot be done: the
// caller ends it, outside the lock.
void Park(Server::State& st, std::uint64_t id, std::unique_ptr<Parked>& conn, Clock::time_point deadline, bool fresh) {
  if (st.stopping) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(st.epfd, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn->sock.lowest_layer().native_handle(), &ev) != 0) {
    return;
  }
  st.parked.insert_or_assign(id, Server::State::Waiting{std::move(conn), deadline});
  st.sweepAt = std::min(st.sweepAt, deadline);
}

// With mu held: takes out the waiting connections whose deadline has passed.
void Sweep(Server::State& st, Clock::time_point now, std::vector<std::unique_ptr<Parked>>& ended) {
  if (now < st.sweepAt) return;
  st.sweepAt = Clock::time_point::max();
  for (auto it = st.parked.begin(); it != st.parked.end();) {
    if (it->second.deadline <= now) {
      ended.push_back(std::move(it->second.conn));
      it = st.parked.erase(it);
    } else {
      st.sweepAt = std::min(st.sweepAt, it->second.deadline);
      ++it;
    }
  }
}

// Ends connections outside the lock: each forgets its descriptor, closes and is counted off.
void End(Server::State& st, std::vector<std::unique_ptr<Parked>>& ended) {
  for (auto& c : ended) {
    c.reset();
    st.Finished();
  }
  ended.clear();
}

// A worker: waits for a parked connection with input, serves what has arrived, parks it again
// and repeats. The standing workers stay; one started beyond them (see Watch) ends when it has
// had nothing to do for a while.
void Work(std::shared_ptr<Server::State> state) {
  Server::State& st = *state;
  std::vector<std::unique_ptr<Parked>> ended;
  std::unique_ptr<Parked> conn;  // the connection just served, to wait for its next request
  bool served = false;
  std::uint64_t id = 0;
  auto idleSince = Clock::now();
  for (;;) {
    int timeout = 0;
    {
      std::lock_guard lock(st.mu);
      auto now = Clock::now();
      if (served) {
        if (conn) Park(st, id, conn, conn->conn.WaitUntil(now), false);
        if (conn) ended.push_back(std::move(conn));
        ++st.idleWorkers;
        idleSince = now;
        served = false;
      } else if (now - idleSince >= kWorkerLinger && st.workers > StandingWorkers(st.opts)) {
        --st.idleWorkers;
        --st.workers;
        break;
      }
      Sweep(st, now, ended);
      if (st.stopping && st.parked.empty()) {
        --st.idleWorkers;
        --st.workers;
        break;
      }
      auto wake = std::min(st.sweepAt, idleSince + kWorkerLinger);
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 1 << 30));
    }
    End(st, ended);

    epoll_event ev{};
    int n = ::epoll_wait(st.epfd, &ev, 1, timeout);
    if (n != 1 || ev.data.u64 == 0) {
      // A deadline, Stop, or a signal: the top of the loop sees to it. A failure other than a
      // signal cannot be waited out: pause rather than spin.
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool wakeWatcher = false;
    {
      std::lock_guard lock(st.mu);
      auto it = st.parked.find(ev.data.u64);
      if (it == st.parked.end()) continue;  // ended meanwhile by a sweep
      id = it->first;
      conn = std::move(it->second.conn);
      st.parked.erase(it);
      --st.idleWorkers;
      ++st.taken;
      if (st.idleWorkers == 0 && st.watcherAsleep) {
        st.watcherAsleep = false;
        wakeWatcher = true;
      }
    }
    if (wakeWatcher) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(st.watchFd, &one, sizeof one);
    }
    if (!conn->conn.ServeArrived()) ended.push_back(std::move(conn));
    served = true;
  }
  End(st, ended);
}

// A new plain connection waits among the parked ones for its first request.
void Admit(const std::shared_ptr<Server::State>& state, tcp::socket sock, std::uint64_t id) {
  Server::State& st = *state;
  auto now = Clock::now();
  std::string remote = RemoteAddress(sock);
  auto conn = std::make_unique<Parked>(st, std::move(sock), id, std::move(remote));
  conn->conn.FirstRequestFrom(now);
  bool spawn = false;
  {
    std::lock_guard lock(st.mu);
    if (st.workers < StandingWorkers(st.opts)) {
      ReserveWorker(st);
      spawn = true;
    }
    Park(st, id, conn, now + HeaderTime(st.opts), true);
  }
  if (spawn) StartWorker(state);
  if (conn) {
    conn.reset();
    st.Finished();
  }
}

// Called by Serve every kWatchEvery while no worker is idle: when none has taken up a
// connection since the last look, they are all held (by long handlers, slow clients, a
// stalled InfluxDB), and one more is started so that the others' connections are served.
void Watch(const std::shared_ptr<Server::State>& state) {
  Server::State& st = *state;
  {
    std::lock_guard lock(st.mu);
    bool stuck = st.idleWorkers == 0 && st.taken == st.takenSeen && !st.parked.empty() && !st.stopping;
    st.takenSeen = st.taken;
    if (!stuck) return;
    ReserveWorker(st);
  }
  StartWorker(state);
}

// Whether Serve must look at the workers while it waits (see Watch); when not, a worker wakes
// it once none is idle.
bool WorkersBusy(Server::State& st) {
  std::lock_guard lock(st.mu);
  bool busy = st.workers > 0 && st.idleWorkers == 0;
  st.watcherAsleep = !busy;
  return busy;
}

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
      std::thread([state = state_, id, proto, fd] {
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
        state->Finished();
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
