// Test helpers of the table store: a capture of the log messages that tests can wait on, a
// temporary directory, and small file helpers. Only the store's tests include this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "vkcore/log.h"

namespace filter::dal::testing {

// Replaces the info, warning and error loggers while it lives and keeps each message (the text
// after the date, time and source location, without its line end).
class LogCapture {
 public:
  LogCapture() {
    for (auto level : kLevels) {
      saved_.push_back(vkcore::GetLogger(level));
      vkcore::SetLogger(level, sink_);
    }
  }
  ~LogCapture() {
    for (size_t i = 0; i < kLevels.size(); ++i) vkcore::SetLogger(kLevels[i], saved_[i]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }
  // Messages that contain `needle`.
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(sink_->m);
    size_t n = 0;
    for (const auto& l : sink_->lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits until at least `times` messages contain `needle`; false after `timeout`.
  bool WaitFor(std::string_view needle, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(sink_->m);
    return sink_->cv.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& l : sink_->lines) n += l.find(needle) != std::string::npos;
      return n >= times;
    });
  }
  void Clear() {
    std::lock_guard lock(sink_->m);
    sink_->lines.clear();
  }

 private:
  struct Sink : vkcore::Logger {
    void Output(std::string_view body) override {
      // body: "yyyy/mm/dd hh:mm:ss.uuuuuu file:line: message\n"
      size_t at = body.find(": ", 27);
      std::string_view msg = at == std::string_view::npos ? body : body.substr(at + 2);
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      {
        std::lock_guard lock(m);
        lines.emplace_back(msg);
      }
      cv.notify_all();
    }
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  static constexpr std::array<vkcore::Level, 3> kLevels = {vkcore::Level::Info, vkcore::Level::Warn,
                                                          vkcore::Level::Error};
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::shared_ptr<vkcore::Logger>> saved_;
};

using TempDir = ::testsupport::TempDir;

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Sets the modification time to `seconds` since the epoch.
inline void SetModTime(const std::string& path, long long seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace filter::dal::testing
