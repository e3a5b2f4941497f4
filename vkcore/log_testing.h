// Test support: captures the lines of one level logger for the life of the object.
#pragma once

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "vkcore/log.h"

namespace vkcore::testing {

class Capture : public Logger {
 public:
  void Output(std::string_view body) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(body);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LevelCapture {
 public:
  explicit LevelCapture(Level level) : level_(level), old_(GetLogger(level)) {
    cap_ = std::make_shared<Capture>();
    SetLogger(level, cap_);
  }
  ~LevelCapture() { SetLogger(level_, old_); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(cap_->mu);
    return cap_->lines;
  }
  // The messages: the lines without date, time and location.
  std::vector<std::string> messages() {
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [^ :]+:\d+: )");
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(std::regex_replace(l, stamp, ""));
    return out;
  }

 private:
  Level level_;
  std::shared_ptr<Logger> old_;
  std::shared_ptr<Capture> cap_;
};

}  // namespace vkcore::testing
