#include "platform/io/io.h"

#include <fcntl.h>

namespace platform::io {

Result<std::string> ReadFile(const std::string& filename) {
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileError("open", filename, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", filename, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error WriteFile(const std::string& filename, std::string_view data, unsigned mode) {
  Fd fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return FileError("open", filename, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", filename, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return FileError("close", filename, errno);
  return {};
}

}  // namespace platform::io
