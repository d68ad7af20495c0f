// A keyed hash of grouping keys made of plain scalars.
//
// Most grouping keys are a few integers, floats or short texts. SipHash takes a tag byte and a
// few words per part through its byte stream, which costs more than the rest of finding the
// group. A key whose parts are all nodes, nulls, booleans, integers, unique ids, floats, dates
// or texts is hashed here instead: one multiply-fold per word, under the same per-table random
// key, so the data still cannot choose keys that crowd one bucket without knowing the key.
// Parts are fed as Value::hash_sip feeds them (a unique id as the integer it equals, floats
// canonicalised), so keys equal by value hash alike. Any other part (lists, maps, graph
// values, durations, points) leaves the whole key to SipHash.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value.h"

namespace tovlex::cypher {

class GroupKeyPart;

// The word hash of a key, fed part by part.
class ScalarKeyHasher {
 public:
  explicit ScalarKeyHasher(SipKey key) noexcept
      : h_(key.k0 ^ 0x243f6a8885a308d3ULL), k_(key.k1 | 1) {}
  void word(std::uint64_t w) noexcept { h_ = fold(h_ ^ w, k_ ^ 0x9e3779b97f4a7c15ULL); }
  // Feeds `v`; false when its kind is not one this hash takes.
  bool value(const Value& v) noexcept;
  void node(std::uint32_t index) noexcept {
    word(kNodeWord);
    word(index);
  }
  std::uint64_t finish() const noexcept { return fold(h_ ^ 0x13198a2e03707344ULL, k_); }

 private:
  static constexpr std::uint64_t kNodeWord = 0xa4093822299f31d0ULL;
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  }
  void text(std::string_view s) noexcept;
  std::uint64_t h_;
  std::uint64_t k_;
};

// The word hash of `parts` (node parts or values) under `sip`; none when a part needs SipHash.
template <class Parts, class Feed>
std::optional<std::uint64_t> scalar_key_hash(const Parts& parts, SipKey sip, Feed feed) noexcept {
  ScalarKeyHasher h(sip);
  h.word(parts.size());
  for (const auto& part : parts) {
    if (!feed(h, part)) return std::nullopt;
  }
  return h.finish();
}

}  // namespace tovlex::cypher
