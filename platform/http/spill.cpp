#include "platform/http/spill.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace platform::http {

namespace {

// Read back from the file in pieces of this size: one socket write's worth and then some.
constexpr std::size_t kChunkBytes = 256 << 10;

}  // namespace

Error Spill::Append(std::string_view data) {
  if (data.empty()) return {};
  std::size_t inMemory = mem_.size() - memHead_;
  if (!InFile() && inMemory + data.size() <= memoryBytes_ && (!budget_ || budget_->TakeMemory(data.size()))) {
    memCharged_ += data.size();
    // The bytes already sent are dropped once they outweigh those still held, so each byte is
    // moved at most about once.
    if (memHead_ > 0 && memHead_ >= inMemory) {
      mem_.erase(0, memHead_);
      memHead_ = 0;
    }
    mem_.append(data);
    return {};
  }
  if (data.size() > fileBytes_ - std::min(fileTail_, fileBytes_)) {
    return Error("spill file full: " + std::to_string(fileTail_) + " bytes kept, bound " + std::to_string(fileBytes_));
  }
  // The file's bytes stay on disk until it is closed: the budget gets them back at Clear.
  if (budget_ && !budget_->TakeFile(data.size())) {
    return Error("spill budget spent: " + std::to_string(budget_->FileUsed()) + " bytes kept on disk by all answers, bound " +
                 std::to_string(budget_->FileCap()));
  }
  if (!file_) {
    std::string path = io::TempDirectory() + "/filter-spill-XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      int errnum = errno;
      if (budget_) budget_->GiveFile(data.size());
      return io::FileError("open", path, errnum);
    }
    // Unlinked at once: the answer's bytes never outlive the connection, even after a crash.
    ::unlink(path.c_str());
    file_.emplace(fd);
  }
  std::size_t at = fileTail_;
  while (!data.empty()) {
    ssize_t n = ::pwrite(file_->get(), data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      int errnum = errno;
      // What did get written lies past fileTail_ and is overwritten by the next append.
      if (budget_) budget_->GiveFile(data.size() + (at - fileTail_));
      return io::FileError("write", "spill file", errnum);
    }
    at += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  fileTail_ = at;
  return {};
}

Result<std::string_view> Spill::Front() {
  if (memHead_ < mem_.size()) return std::string_view(mem_).substr(memHead_);
  if (chunkHead_ < chunk_.size()) return std::string_view(chunk_).substr(chunkHead_);
  if (fileHead_ == fileTail_) return std::string_view();
  chunk_.resize(std::min(kChunkBytes, fileTail_ - fileHead_));
  std::size_t got = 0;
  while (got < chunk_.size()) {
    ssize_t n = ::pread(file_->get(), chunk_.data() + got, chunk_.size() - got,
                        static_cast<off_t>(fileHead_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int errnum = n < 0 ? errno : EIO;
      chunk_.clear();
      return io::FileError("read", "spill file", errnum);
    }
    got += static_cast<std::size_t>(n);
  }
  fileHead_ += got;
  chunkHead_ = 0;
  return std::string_view(chunk_);
}

void Spill::Consume(std::size_t n) {
  if (memHead_ < mem_.size()) {
    memHead_ += std::min(n, mem_.size() - memHead_);
    GiveBackMemory();
  } else {
    chunkHead_ += std::min(n, chunk_.size() - chunkHead_);
  }
  if (Empty()) Clear();
}

void Spill::Clear() {
  // Memory and file go back as soon as an answer is through: an idle kept-alive connection
  // holds neither.
  if (budget_) budget_->GiveFile(fileTail_);
  memHead_ = mem_.size();
  GiveBackMemory();
  std::string().swap(mem_);
  std::string().swap(chunk_);
  memHead_ = chunkHead_ = fileHead_ = fileTail_ = 0;
  file_.reset();
}

void Spill::GiveBackMemory() {
  std::size_t held = mem_.size() - memHead_;
  if (budget_ && memCharged_ > held) budget_->GiveMemory(memCharged_ - held);
  memCharged_ = std::min(memCharged_, held);
}

}  // namespace platform::http
