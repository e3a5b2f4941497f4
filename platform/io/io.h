// File descriptors without stdio: an owning descriptor, whole writes, and file errors worded
// "open <name>: <reason>". Used wherever the service reads files or writes its lines, so that no
// stdio buffer can hold back or reorder output.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// "open /x: no such file or directory": the operation, the file (when named), and the reason in
// lower case.
inline Error FileError(std::string_view op, std::string_view filename, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text(op);
  if (!filename.empty()) text += " " + std::string(filename);
  return Error(text + ": " + reason);
}

// Writes all of `data`, retrying after interruptions; a failed write is "write <name>: <reason>".
inline Error WriteAll(int fd, std::string_view data, std::string_view name = {}) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Where temporary files go: $TMPDIR when it is set and not empty, else /tmp.
inline std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The whole content of a file; the error names the file ("open <name>: <reason>").
[[nodiscard]] Result<std::string> ReadFile(const std::string& filename);

// Replaces the content of a file in place, creating it with `mode` (less the umask) when it
// does not exist. A failed write may leave part of `data` in the file.
[[nodiscard]] Error WriteFile(const std::string& filename, std::string_view data, unsigned mode);

}  // namespace platform::io
