// Test support: captures what the level loggers and the standard-output writer receive, for the
// life of the capturing object, with waits on what has arrived. The one capture every test
// program of the service uses.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vkcore/log.h"

namespace vkcore::testing {

// A logger that keeps every line it is given.
class Capture : public Logger {
 public:
  void Output(std::string_view body) override {
    {
      std::lock_guard<std::mutex> l(mu);
      lines.emplace_back(body);
    }
    cv.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  // Waits until at least `times` lines contain `needle`; false after `timeout`.
  bool WaitFor(std::string_view needle, size_t times, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] { return countLocked(needle) >= times; });
  }
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu);
    return countLocked(needle);
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    lines.clear();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

 private:
  size_t countLocked(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// The message of a logged line: without date, time and location.
inline std::string Message(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [^ :]+:\d+: )");
  return std::regex_replace(line, stamp, "");
}

// One level's lines, whole (date, time, location, message, line end).
class LevelCapture {
 public:
  explicit LevelCapture(Level level) : level_(level), old_(GetLogger(level)) { SetLogger(level, cap_); }
  ~LevelCapture() { SetLogger(level_, old_); }
  LevelCapture(const LevelCapture&) = delete;
  LevelCapture& operator=(const LevelCapture&) = delete;

  std::vector<std::string> lines() { return cap_->Lines(); }
  // The messages: the lines without date, time and location.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(Message(l));
    return out;
  }

 private:
  Level level_;
  std::shared_ptr<Logger> old_;
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
};

// The info, warning and error lines together, in the order logged, as messages without their
// line end; for tests that wait on a background task's lines.
class LogCapture {
 public:
  LogCapture() {
    for (auto level : kLevels) {
      saved_.push_back(GetLogger(level));
      SetLogger(level, cap_);
    }
  }
  ~LogCapture() {
    for (size_t i = 0; i < kLevels.size(); ++i) SetLogger(kLevels[i], saved_[i]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : cap_->Lines()) {
      std::string m = Message(l);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  // Messages that contain `needle`.
  size_t Count(std::string_view needle) const { return cap_->Count(needle); }
  // Waits until at least `times` messages contain `needle`; false after `timeout`.
  bool WaitFor(std::string_view needle, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return cap_->WaitFor(needle, times, timeout);
  }
  void Clear() { cap_->Clear(); }

 private:
  static constexpr std::array<Level, 3> kLevels = {Level::Info, Level::Warn, Level::Error};
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
  std::vector<std::shared_ptr<Logger>> saved_;
};

// What is written to standard output, direct prints and standard-output loggers alike.
class StdoutCapture {
 public:
  StdoutCapture() { SetStdout(cap_); }
  ~StdoutCapture() { SetStdout(nullptr); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() {
    std::string out;
    for (const auto& l : cap_->Lines()) out += l;
    return out;
  }

 private:
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
};

}  // namespace vkcore::testing
