// Screening encoded values without decoding them: whether a value in the compact binary encoding
// is well formed and holds a node reference anywhere, answered without building anything. Loaders
// use it to skip records that cannot need rewriting; whatever the walk cannot vouch for goes to
// the full decoder, which reports damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovlex::binary_codec {

// Bytes still to read.
struct WalkCursor {
  const std::uint8_t* at = nullptr;
  std::size_t left = 0;
};

enum class WalkResult : std::uint8_t {
  Clean,       // well formed, no node reference
  HasNodeRef,  // well formed, a node reference at some depth
  Undecided,   // malformed, truncated, too deep or a variant not walked: decode in full
};

// Unsigned LEB128. The 64-bit form allows ten bytes, the last 0 or 1; the 32-bit form five, the
// last at most 15. Nothing when the number runs past the bytes or overflows.
std::optional<std::uint64_t> read_varint_u64(WalkCursor& c) noexcept;
std::optional<std::uint32_t> read_varint_u32(WalkCursor& c) noexcept;

// Walks one value at `depth` (callers pass 0). On Clean and HasNodeRef the cursor stands after
// the value. Date-times, timestamps and graph values are left Undecided.
WalkResult walk_value(WalkCursor& c, std::uint32_t depth) noexcept;

}  // namespace tovlex::binary_codec
