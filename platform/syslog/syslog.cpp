/*
 * Opens a Unix-domain socket to the system-log path and sends framed lines through it. dial tries
 * a datagram socket first and a stream socket second. Writer keeps the descriptor and whether it
 * is a stream. Write builds the whole line before it takes mu_, then sends it. If the send fails,
 * it redials once and sends again, so after construction fd_ and stream_ change only under mu_.
 */
#include "platform/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform::syslog {

std::string SocketPath = "/dev/log";

namespace {

Error errnoError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// Opens a socket of `type` connected to the system-log path.
Result<int> dialType(int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr supplies the terminating zero, so the path must be shorter than sun_path; a
  // path of exactly sizeof sun_path bytes is refused.
  if (SocketPath.size() >= sizeof addr.sun_path) return Error("syslog: socket path too long");
  std::memcpy(addr.sun_path, SocketPath.data(), SocketPath.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("syslog: socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is built before close so that errno still holds the connect failure.
    Error e = errnoError(("dial unix " + SocketPath).c_str());
    ::close(fd);
    return e;
  }
  return fd;
}

Result<std::pair<int, bool>> dial() {
  auto d = dialType(SOCK_DGRAM);
  if (d.ok()) return std::pair<int, bool>(d.value(), false);
  auto s = dialType(SOCK_STREAM);
  if (s.ok()) return std::pair<int, bool>(s.value(), true);
  // When both socket kinds fail, the datagram error is the one reported.
  return d.error();
}

}  // namespace

Result<std::unique_ptr<Writer>> Writer::Dial(int priority, std::string tag) {
  auto d = dial();
  if (!d.ok()) return d.error();
  return std::unique_ptr<Writer>(new Writer(d.value().first, d.value().second, priority, std::move(tag)));
}

Writer::Writer(int fd, bool stream, int priority, std::string tag)
    : fd_(fd), stream_(stream), priority_(priority), tag_(std::move(tag)) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Error Writer::connectLocked() {
  // fd_ is set to -1 before redialling, so a failed dial leaves the writer answering "not
  // connected" rather than reusing a closed descriptor; callers hold mu_.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto d = dial();
  if (!d.ok()) return d.error();
  fd_ = d.value().first;
  stream_ = d.value().second;
  return {};
}

Error Writer::sendLocked(const std::string& msg) {
  if (fd_ < 0) return Error("syslog: not connected");
  size_t off = 0;
  while (off < msg.size()) {
    ssize_t n = ::send(fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("syslog: write");
    }
    if (!stream_) return {};  // a datagram goes whole or not at all
    // On a stream socket a short send advances off and the loop sends the rest; EINTR retries the
    // same chunk without moving off.
    off += static_cast<size_t>(n);
  }
  return {};
}

Error Writer::Write(std::string_view text) {
  char stamp[32];
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  ::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string msg = "<" + std::to_string(priority_) + ">" + stamp + " " + tag_ + "[" +
                    std::to_string(::getpid()) + "]: ";
  msg.append(text);
  // Each line ends with exactly one added newline at most; an empty text still gets the header and
  // a newline.
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // An Error tests true only when it holds a failure, so a successful first send returns at once;
  // otherwise the writer redials once and resends the same bytes.
  if (!sendLocked(msg)) return {};
  if (Error e = connectLocked()) return e;
  return sendLocked(msg);
}

}  // namespace platform::syslog
