// Memory figures of a process as the kernel keeps them in /proc/<pid>/status.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// The value in KiB of `key` ("VmRSS:", "VmHWM:") for `pid` ("self" for this process); 0 when absent.
inline long StatusKiB(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Lets VmHWM start again from the current resident set.
inline void ResetPeak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

}  // namespace bench
