// Test helpers of the table store: the log capture, a temporary directory, and small file
// helpers. Only the store's tests include this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "vkcore/log_testing.h"

namespace filter::dal::testing {

using LogCapture = vkcore::testing::LogCapture;

using TempDir = ::testsupport::TempDir;

// Replaces the file at once (a new file renamed over it), so a watcher never reads it half
// written: a half-written first load would be kept until the next change of the whole-second
// modification time.
inline void WriteFile(const std::string& path, std::string_view content) {
  const std::string temp = path + ".writing";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::filesystem::rename(temp, path);
}

// Sets the modification time to `seconds` since the epoch.
inline void SetModTime(const std::string& path, long long seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace filter::dal::testing
