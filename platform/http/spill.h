// What a connection could not send yet, kept in order until the client takes it: in memory up to
// a bound, beyond it in a temporary file under TMPDIR (/tmp when unset) that is unlinked as soon
// as it is made, so nothing is left behind however the process ends. The HTTP server's
// connections use it so that a handler holding a lock never waits for a slow client.
// Not thread-safe: the connection's thread owns it; the SpillBudget it draws on is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace platform::http {

// What every Spill drawing on it may hold together: bytes in memory and bytes taken on disk, so
// that many connections' bounds do not add up to more than the machine has. Thread-safe.
class SpillBudget {
 public:
  SpillBudget(std::size_t memoryBytes, std::size_t fileBytes) : memoryCap_(memoryBytes), fileCap_(fileBytes) {}
  SpillBudget(const SpillBudget&) = delete;
  SpillBudget& operator=(const SpillBudget&) = delete;

  // Takes `n` bytes of the memory (or disk) budget; false, taking nothing, when they are not left.
  bool TakeMemory(std::size_t n) { return Take(memory_, memoryCap_, n); }
  bool TakeFile(std::size_t n) { return Take(file_, fileCap_, n); }
  void GiveMemory(std::size_t n) { memory_.fetch_sub(n, std::memory_order_relaxed); }
  void GiveFile(std::size_t n) { file_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t MemoryUsed() const { return memory_.load(std::memory_order_relaxed); }
  std::size_t FileUsed() const { return file_.load(std::memory_order_relaxed); }
  std::size_t MemoryCap() const { return memoryCap_; }
  std::size_t FileCap() const { return fileCap_; }

 private:
  static bool Take(std::atomic<std::size_t>& used, std::size_t cap, std::size_t n) {
    std::size_t now = used.load(std::memory_order_relaxed);
    do {
      if (n > cap || now > cap - n) return false;
    } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
  }

  const std::size_t memoryCap_;
  const std::size_t fileCap_;
  std::atomic<std::size_t> memory_{0};
  std::atomic<std::size_t> file_{0};
};

class Spill {
 public:
  // `fileBytes` bounds the file: what it has taken since it was last emptied. With a budget,
  // memory and file bytes are also drawn from it (and given back as they are sent or dropped);
  // the budget must outlive the Spill.
  explicit Spill(std::size_t memoryBytes, std::size_t fileBytes = SIZE_MAX, SpillBudget* budget = nullptr)
      : memoryBytes_(memoryBytes), fileBytes_(fileBytes), budget_(budget) {}
  ~Spill() { Clear(); }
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
  // bound or the budget's, none of it and the error.
  [[nodiscard]] Error Append(std::string_view data);

  // The next bytes in order: at least one byte unless Empty; the file's error when they
  // cannot be read back.
  [[nodiscard]] Result<std::string_view> Front();

  // Drops the first `n` bytes of what Front returned last.
  void Consume(std::size_t n);

  // Drops everything; the file, if any, is closed.
  void Clear();

 private:
  // Gives back to the budget the memory bytes no longer held.
  void GiveBackMemory();

  const std::size_t memoryBytes_;
  const std::size_t fileBytes_;
  SpillBudget* const budget_;
  std::size_t memCharged_ = 0;  // memory bytes drawn from the budget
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
