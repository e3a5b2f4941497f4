// What the fuzz harnesses share: loggers that drop every line (the parsers log as they go, and
// millions of runs would flood the terminal), and the check that stops a run on a broken
// property so that libFuzzer keeps the input. Harnesses only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "vkcore/log.h"

namespace fuzz {

inline void QuietLogs() {
  struct Drop : vkcore::Logger {
    void Output(std::string_view) override {}
  };
  auto drop = std::make_shared<Drop>();
  for (auto level : {vkcore::Level::Debug, vkcore::Level::Info, vkcore::Level::Warn, vkcore::Level::Error}) {
    vkcore::SetLogger(level, drop);
  }
}

// The harness's input as text.
inline std::string_view Text(const unsigned char* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz

// Stops the run when a property the harness checks does not hold.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
