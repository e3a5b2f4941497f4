#include "filter/dblock/dblock.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "vkcore/log.h"

namespace filter::dblock {
namespace {

// Waits up to `limit` for `done`; generous, it only catches a hang.
bool WaitUntil(const std::atomic<bool>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done;
}

// A log reader that stops reading must not hold the database lock with it. The test runs itself
// again as a child (DBLOCK_CHILD set) whose standard output and error are a pipe that nobody
// reads; there a filler logs until the queue is full and it waits. Then a thread without the lock
// must wait to log (else the queue was not full), while one that logs holding the lock goes on
// and lets the lock go. The child's exit status says which step failed.
TEST(Guard, LogCallsUnderTheLockDoNotWaitForTheReader) {
  if (std::getenv("DBLOCK_CHILD") != nullptr) {
    int p[2];
    if (::pipe(p) != 0 || ::dup2(p[1], STDOUT_FILENO) < 0 || ::dup2(p[1], STDERR_FILENO) < 0) std::_Exit(10);
    auto db = platform::sql::Database::OpenMemory();
    if (!db.ok()) std::_Exit(11);
    Mutex mu(db.value());
    const std::string value(60 << 10, 'x');
    std::atomic<int> filled{0};
    std::thread([&] {
      for (int i = 0; i < 1000; ++i) {
        vkcore::LogInfof("filler %v %v", i, value);
        ++filled;
      }
    }).detach();
    // The filler stops for good once the queue and the pipe are full: its count holds still.
    for (int last = -1; filled != last;) {
      last = filled;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (filled == 1000) std::_Exit(12);  // the reader never stopped it

    std::atomic<bool> unlockedLogged{false};
    std::thread([&] {
      vkcore::LogInfo("without the lock");
      unlockedLogged = true;
    }).detach();
    std::atomic<bool> lockedLogged{false};
    std::thread([&] {
      Guard g = mu.Lock();
      vkcore::LogInfo("under the lock");
      lockedLogged = true;
    }).detach();
    if (!WaitUntil(lockedLogged, std::chrono::seconds(30))) std::_Exit(13);
    { Guard g = mu.Lock(); }  // released by the thread that logged under it
    if (unlockedLogged) std::_Exit(14);
    std::_Exit(0);
  }
  platform::process::Command cmd{"/proc/self/exe",
                                 {"--gtest_filter=Guard.LogCallsUnderTheLockDoNotWaitForTheReader"},
                                 "",
                                 {{"DBLOCK_CHILD", "1"}}};
  platform::process::Outcome out = platform::process::Run(cmd);
  EXPECT_EQ(out.Failure.message(), "") << out.Output;
}

}  // namespace
}  // namespace filter::dblock
