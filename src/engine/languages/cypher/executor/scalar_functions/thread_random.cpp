/*
 * Each thread steps its own 64-bit state without a lock; the shared counter is touched only while
 * a slot is being seeded, so threads that seed at the same clock reading still mix different
 * inputs.
 */
#include "engine/languages/cypher/executor/scalar_functions/thread_random.h"

#include <atomic>
#include <chrono>

namespace tovlex::cypher {

namespace {

std::atomic<std::uint64_t> g_rng_seed_counter{0};
thread_local std::optional<std::uint64_t> tl_rng_state;

}  // namespace

std::uint64_t& seed_thread_rng(std::optional<std::uint64_t>& slot) {
  if (!slot) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t t = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    const std::uint64_t n = g_rng_seed_counter.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t z = t + n * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = z ^ (z >> 31);
    // Xorshift maps zero to zero, so the low bit is forced on; a non-zero state never becomes zero
    // afterwards.
    slot = z | 1;
  }
  return *slot;
}

std::uint64_t next_thread_random() {
  std::uint64_t& state = seed_thread_rng(tl_rng_state);
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

double thread_random_unit() {
  // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53.
  return static_cast<double>(next_thread_random() >> 11) * 0x1.0p-53;
}

}  // namespace tovlex::cypher
