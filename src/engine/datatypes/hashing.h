// Hash functions of the engine.
//
// Two families serve the hash tables:
//   - FxHasher, a fast unkeyed multiply-and-rotate hash over 64-bit words, for maps whose keys
//     are not chosen from outside (node, edge and type integers, interned keys). Its values are
//     never stored, so the mixing function may change freely.
//   - SipHasher13, SipHash-1-3 with a random key per map, for maps keyed by text or by user
//     data, where an attacker could otherwise pick keys that all land in one bucket.
// fnv1a64 is the fixed name hash behind InternedKey; unlike the two above its values are
// persistent (every key of a graph is one), so it must never change.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovlex {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a, 64 bits, over the bytes of `s`.
constexpr std::uint64_t fnv1a64(std::string_view s) noexcept {
  std::uint64_t h = kFnvOffsetBasis;
  for (char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

// A fast 64-bit hash of a byte string (XXH3). Used to compress a string into one word for the
// unkeyed hasher.
std::uint64_t hash_bytes_fast(const void* data, std::size_t len) noexcept;

// The unkeyed word hasher. Every integer, of any width, is fed zero-extended as one word.
class FxHasher {
 public:
  void write_u64(std::uint64_t w) noexcept {
    h_ = (rotl5(h_) ^ w) * kSeed;
  }
  // A byte string: compressed to one word, then that word and the terminator 0xFF.
  void write_str(std::string_view s) noexcept {
    write_u64(hash_bytes_fast(s.data(), s.size()));
    write_u64(0xFF);
  }
  // The raw multiply-rotate state is weak in its low bits, which open-addressing tables use to
  // pick a group; a final avalanche spreads every input bit over the whole word.
  std::uint64_t finish() const noexcept {
    std::uint64_t x = h_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }

 private:
  static constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;
  static constexpr std::uint64_t rotl5(std::uint64_t x) noexcept { return (x << 5) | (x >> 59); }
  std::uint64_t h_ = 0;
};

// The 128-bit key of a SipHash map.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  // A fresh key: the process draws one seed from the operating system, then every key is a
  // different mix of it, so each map gets its own key without a system call per map.
  static SipKey random() noexcept;
};

// SipHash-1-3, streaming. Integers are fed as their little-endian bytes at their natural width.
class SipHasher13 {
 public:
  explicit SipHasher13(SipKey key) noexcept
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  // The bytes go in a word at a time: group keys and the like feed a tag byte and a few words
  // per value, millions of times per query.
  void write(const void* data, std::size_t len) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    total_len_ += len;
    if (ntail_ > 0) {
      // Fill the pending word first.
      const std::size_t take = len < 8 - ntail_ ? len : 8 - ntail_;
      tail_ |= load_le(p, take) << (8 * ntail_);
      ntail_ += take;
      p += take;
      len -= take;
      if (ntail_ < 8) return;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; len >= 8; p += 8, len -= 8) compress(load_le(p, 8));
    if (len > 0) {
      tail_ = load_le(p, len);
      ntail_ = len;
    }
  }
  void write_u8(std::uint8_t x) noexcept { write(&x, 1); }
  void write_u32(std::uint32_t x) noexcept { write_word(x, 4); }
  void write_u64(std::uint64_t x) noexcept { write_word(x, 8); }
  // A byte string: its bytes, then the terminator byte 0xFF.
  void write_str(std::string_view s) noexcept {
    write(s.data(), s.size());
    write_u8(0xFF);
  }
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
    v0_ ^= m;
  }
  // The first `n` (at most 8) bytes at `p` as a little-endian number.
  static std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t m = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&m, p, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return m;
  }
  // The low `n` bytes of `x`, least significant first.
  void write_word(std::uint64_t x, std::size_t n) noexcept {
    unsigned char b[8];
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
    write(b, n);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t ntail_ = 0;       // how many bytes of tail_ are filled
  std::uint64_t total_len_ = 0;
};

// Hash functor for integer-like keys of the unkeyed maps (node, edge and type numbers).
struct FxHash {
  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  std::size_t operator()(T x) const noexcept {
    FxHasher h;
    h.write_u64(static_cast<std::uint64_t>(x));
    return static_cast<std::size_t>(h.finish());
  }
};

// Keyed hash functor for maps keyed by text; each map instance draws its own key.
// Transparent, so a map keyed by std::string can be probed with a std::string_view.
class SipStringHash {
 public:
  using is_transparent = void;
  SipStringHash() noexcept : key_(SipKey::random()) {}
  explicit SipStringHash(SipKey key) noexcept : key_(key) {}
  std::size_t operator()(std::string_view s) const noexcept {
    SipHasher13 h(key_);
    h.write_str(s);
    return static_cast<std::size_t>(h.finish());
  }
  std::size_t operator()(const std::string& s) const noexcept {
    return (*this)(std::string_view(s));
  }
  std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }

 private:
  SipKey key_;
};

}  // namespace tovlex
