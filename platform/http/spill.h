// What a connection could not send yet, kept in order until the client takes it: in memory up to
// a bound, beyond it in a temporary file under TMPDIR (/tmp when unset) that is unlinked as soon
// as it is made, so nothing is left behind however the process ends. The HTTP server's
// connections use it so that a handler holding a lock never waits for a slow client.
// Not thread-safe: the connection's thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace platform::http {

class Spill {
 public:
  // `fileBytes` bounds the file: what it has taken since it was last emptied.
  explicit Spill(std::size_t memoryBytes, std::size_t fileBytes = SIZE_MAX)
      : memoryBytes_(memoryBytes), fileBytes_(fileBytes) {}
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  bool Empty() const { return Size() == 0; }
  // Bytes held, in memory and in the file.
  std::size_t Size() const {
    return (mem_.size() - memHead_) + (chunk_.size() - chunkHead_) + (fileTail_ - fileHead_);
  }
  // Whether some of the bytes held are in the file.
  bool InFile() const { return fileTail_ > fileHead_ || chunkHead_ < chunk_.size(); }

  // Appends all of `data` or, when the file cannot be made or written or would grow past its
  // bound, none of it and the error.
  [[nodiscard]] Error Append(std::string_view data);

  // The next bytes in order: at least one byte unless Empty; the file's error when they
  // cannot be read back.
  [[nodiscard]] Result<std::string_view> Front();

  // Drops the first `n` bytes of what Front returned last.
  void Consume(std::size_t n);

  // Drops everything; the file, if any, is closed.
  void Clear();

 private:
  const std::size_t memoryBytes_;
  const std::size_t fileBytes_;
  // In order: mem_ from memHead_, then chunk_ (read back from the file) from chunkHead_, then
  // the file from fileHead_ to fileTail_. mem_ grows only while the other two are empty.
  std::string mem_;
  std::size_t memHead_ = 0;
  std::string chunk_;
  std::size_t chunkHead_ = 0;
  std::optional<io::Fd> file_;
  std::size_t fileHead_ = 0;
  std::size_t fileTail_ = 0;
};

}  // namespace platform::http
