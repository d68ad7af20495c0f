/*
 * Steps over one encoded value at a time, testing lengths, texts and numbers against the bytes
 * left, and notes whether a node reference turned up. walk_value reads the variant number, hands
 * the payload to the varint readers, walk_text or walk_skip, and calls itself for list and map
 * elements. They all move the one WalkCursor, so a failed step leaves it part-way into the value.
 */
#include "engine/formats/codec/value_walk.h"

#include <string_view>

#include "engine/util/utf8.h"

namespace tovlex::binary_codec {

namespace {

// Bounds the recursion of walk_value: depths 0 to 128 are walked, a value at depth 129 is
// Undecided.
constexpr std::uint32_t kMaxWalkDepth = 128;

bool walk_skip(WalkCursor& c, std::uint64_t n) noexcept {
  if (n > c.left) return false;
  c.at += n;
  c.left -= static_cast<std::size_t>(n);
  return true;
}

bool walk_text(WalkCursor& c) noexcept {
  const std::optional<std::uint64_t> len = read_varint_u64(c);
  if (!len || *len > c.left) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(c.at), static_cast<std::size_t>(*len));
  if (!is_valid_utf8(bytes)) return false;
  return walk_skip(c, *len);
}

}  // namespace

std::optional<std::uint64_t> read_varint_u64(WalkCursor& c) noexcept {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (c.left == 0) return std::nullopt;
    const std::uint8_t byte = *c.at++;
    --c.left;
    // The tenth byte is shifted by 63, where one bit fits; a greater value or a continuation bit
    // would overflow.
    if (i == 9 && byte > 1) return std::nullopt;
    // The low seven bits come first: the bytes AC 02 give 0x2C + (2 << 7) = 300.
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80u) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_varint_u32(WalkCursor& c) noexcept {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (c.left == 0) return std::nullopt;
    const std::uint8_t byte = *c.at++;
    --c.left;
    // The fifth byte lands at bit 28, which leaves room for four bits.
    if (i == 4 && byte > 15) return std::nullopt;
    value |= std::uint32_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80u) == 0) return value;
  }
  return std::nullopt;
}

WalkResult walk_value(WalkCursor& c, std::uint32_t depth) noexcept {
  if (depth > kMaxWalkDepth) return WalkResult::Undecided;
  const std::optional<std::uint32_t> variant = read_varint_u32(c);
  if (!variant) return WalkResult::Undecided;
  auto clean_if = [](bool ok) { return ok ? WalkResult::Clean : WalkResult::Undecided; };
  switch (*variant) {
    case 0: return clean_if(read_varint_u32(c).has_value());  // UniqueId
    case 1: return clean_if(read_varint_u64(c).has_value());  // Int64
    case 2: return clean_if(walk_skip(c, 8));                 // Float64
    case 3: return clean_if(walk_text(c));                    // String
    case 4: {                                                 // Boolean
      if (c.left == 0 || *c.at > 1) return WalkResult::Undecided;
      return clean_if(walk_skip(c, 1));
    }
    case 6: return clean_if(walk_skip(c, 16));  // Point
    case 7: return WalkResult::Clean;           // Null
    case 8:                                     // NodeRef
      return read_varint_u32(c) ? WalkResult::HasNodeRef : WalkResult::Undecided;
    case 9:  // Duration
      return clean_if(read_varint_u32(c) && read_varint_u32(c) && read_varint_u64(c));
    case 13:    // List
    case 14: {  // Map
      const std::optional<std::uint64_t> count = read_varint_u64(c);
      if (!count) return WalkResult::Undecided;
      WalkResult out = WalkResult::Clean;
      // The count needs no limit of its own: an element takes at least its variant byte, so an
      // inflated count ends as Undecided once the bytes run out.
      for (std::uint64_t i = 0; i < *count; ++i) {
        if (*variant == 14 && !walk_text(c)) return WalkResult::Undecided;
        const WalkResult element = walk_value(c, depth + 1);
        if (element == WalkResult::Undecided) return WalkResult::Undecided;
        // A reference does not end the walk, because the later elements must still prove well
        // formed and the cursor must reach the end of the value.
        if (element == WalkResult::HasNodeRef) out = WalkResult::HasNodeRef;
      }
      return out;
    }
    default: return WalkResult::Undecided;  // DateTime, graph values, Timestamp, unknown
  }
}

}  // namespace tovlex::binary_codec
