/*
 * Supplies the out-of-line parts of the hashers: the XXH3 byte hash, the drawing of SipHash keys
 * and the SipHash finalisation. Keys come from one seed per process combined with a shared atomic
 * counter, so threads may draw them concurrently. Finalisation picks up the state and pending
 * bytes that the streaming writes left behind.
 */
#include "engine/datatypes/hashing.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tovlex {

std::uint64_t hash_bytes_fast(const void* data, std::size_t len) noexcept {
  return XXH3_64bits(data, len);
}

namespace {

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t process_seed() noexcept {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
      // No entropy source: fall back to the clock, which still differs between processes.
      s = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
    }
    return s;
  }();
  return seed;
}

}  // namespace

SipKey SipKey::random() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  // Multiplying by an odd constant is one-to-one modulo 2^64, so distinct counts give distinct
  // states; relaxed order suffices because only the count's uniqueness matters.
  std::uint64_t state = process_seed() ^ (counter.fetch_add(1, std::memory_order_relaxed) *
                                          0xd1342543de82ef95ULL);
  SipKey k;
  k.k0 = splitmix64(state);
  k.k1 = splitmix64(state);
  return k;
}

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}
}  // namespace

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes are pending, so the length's low byte fits above them: "abc" plus the
  // terminator 0xFF gives 0x04000000FF636261.
  std::uint64_t b = (total_len_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tovlex
