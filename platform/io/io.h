// File descriptors without stdio: an owning descriptor, whole writes, and file errors worded
// "open <name>: <reason>". Used wherever the service reads files or writes its lines, so that no
// stdio buffer can hold back or reorder output.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace platform::io {

// Owns a descriptor and closes it on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "open /x: no such file or directory": the operation, the file, and the reason in lower case.
inline Error FileError(std::string_view op, std::string_view filename, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error(std::string(op) + " " + std::string(filename) + ": " + reason);
}

// Writes all of `data`, retrying after interruptions; returns the errno of a failed write, or 0.
inline int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace platform::io
