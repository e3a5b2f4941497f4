#include "vkcore/rand.h"

#include <chrono>
#include <sys/random.h>

#include <random>

#include "vkcore/log.h"

namespace vkcore {

std::mt19937_64& Random() {
  static std::mt19937_64 generator;
  return generator;
}

uint64_t seedFrom(int64_t nowNanos, uint64_t entropy) {
  return static_cast<uint64_t>(nowNanos) + entropy;  // unsigned: an overflow wraps
}

void SeedRandom() {
  uint64_t entropy = 0;
  // Uniform in [0, 2^63-1): 63 random bits, redrawn on the one value outside the range.
  for (;;) {
    uint64_t x;
    if (::getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
      LogWarning("Failed to get entropy from OS for random number generation");
      entropy = 0;
      break;
    }
    entropy = x & ((uint64_t{1} << 63) - 1);
    if (entropy != (uint64_t{1} << 63) - 1) break;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Random().seed(seedFrom(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), entropy));
}

}  // namespace vkcore
