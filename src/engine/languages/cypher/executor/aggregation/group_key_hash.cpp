/*
 * Feeds scalar values into the running word hash, a tag word first and the payload after it, so
 * that the integer 1 and true give different input. Node parts and the final fold are handled in
 * the header, where scalar_key_hash drives the hasher over a whole key.
 */
#include "engine/languages/cypher/executor/aggregation/group_key_hash.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace tovlex::cypher {

namespace {

// Floats equal by value (every NaN, both zeros) give one word.
std::uint64_t float_word(double f) noexcept {
  if (std::isnan(f)) return 0x7ff8000000000000ULL;
  if (f == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(f);
}

}  // namespace

void ScalarKeyHasher::text(std::string_view s) noexcept {
  // The length goes in first because the last partial word is padded with zero bytes; without it a
  // text and the same text followed by a zero byte could feed equal words. An 11-byte text feeds
  // three words: 11, its first 8 bytes, and the last 3 bytes padded.
  word(s.size());
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    word(w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    word(w);
  }
}

bool ScalarKeyHasher::value(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Null: word(static_cast<std::uint64_t>(ValueTag::Null)); return true;
    case ValueTag::Boolean:
      word(static_cast<std::uint64_t>(ValueTag::Boolean));
      word(v.as_bool() ? 1 : 0);
      return true;
    // A unique id hashes as the integer it equals.
    case ValueTag::UniqueId:
      word(static_cast<std::uint64_t>(ValueTag::Int64));
      word(static_cast<std::uint64_t>(v.as_unique_id()));
      return true;
    case ValueTag::Int64:
      word(static_cast<std::uint64_t>(ValueTag::Int64));
      word(static_cast<std::uint64_t>(v.as_int64()));
      return true;
    case ValueTag::Float64:
      word(static_cast<std::uint64_t>(ValueTag::Float64));
      word(float_word(v.as_float64()));
      return true;
    case ValueTag::DateTime:
      word(static_cast<std::uint64_t>(ValueTag::DateTime));
      word(static_cast<std::uint32_t>(v.as_date().days));
      return true;
    case ValueTag::String:
      word(static_cast<std::uint64_t>(ValueTag::String));
      text(v.as_str());
      return true;
    // Earlier parts of the key are already mixed in by now, so after a false the hasher's state is
    // dropped and the key is hashed from the start another way.
    default: return false;
  }
}

}  // namespace tovlex::cypher
