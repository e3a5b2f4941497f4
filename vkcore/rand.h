// The process-wide pseudo-random generator, seeded once at start-up by SeedRandom.
#pragma once

#include <cstdint>
#include <random>

namespace vkcore {

// Not guarded: seeded on the main thread before any other thread exists.
std::mt19937_64& Random();

// Seeds the process-wide pseudo-random generator from the clock and the system's entropy.
void SeedRandom();

// The seed: `nowNanos + entropy` in wrapping 64-bit arithmetic.
uint64_t seedFrom(int64_t nowNanos, uint64_t entropy);

}  // namespace vkcore
