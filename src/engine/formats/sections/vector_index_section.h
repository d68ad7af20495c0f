// The vector-index sections of the portable graph file ("vector_index" for node stores,
// "edge_vector_index" for relationship stores).
//
// Layout: the magic "TVXVIDX1", the format version 3 (u32 little-endian), then the compact
// encoding of the record list: per record the store key (type name, text column), the index's
// tuning parameters, metric code, dimension and point count, the level byte per point, the
// neighbour lists per point and layer, the optional entry point, top level, level seed and level
// draws, then the store's change tracking (indexed slots, auto_refresh_limit, pending slots
// ascending). Records come in ascending key order, so equal indexes give equal bytes.
//
// The reader is a cache reader: any damage gives no records at all rather than an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/codec/compact.h"

namespace tovlex {

inline constexpr std::string_view kVectorIndexSectionMagic = "TVXVIDX1";
inline constexpr std::uint32_t kVectorIndexSectionVersion = 3;

struct VectorIndexRecord {
  std::string type_name;
  std::string text_column;
  std::uint64_t m = 0;
  std::uint64_t ef_construction = 0;
  std::uint64_t ef_search = 0;
  std::uint8_t metric = 0;  // 0 cosine, 1 dot_product, 2 euclidean
  std::uint64_t dimension = 0;
  std::uint64_t point_count = 0;
  std::vector<std::uint8_t> levels;
  std::vector<std::vector<std::vector<std::uint32_t>>> neighbours;
  std::optional<std::uint32_t> entry_point;
  std::uint64_t top_level = 0;
  std::uint64_t level_seed = 0;
  std::uint64_t level_draws = 0;
  std::uint32_t indexed_slots = 0;
  std::uint64_t auto_refresh_limit = 0;
  std::vector<std::uint32_t> pending_slots;  // ascending
  bool operator==(const VectorIndexRecord&) const = default;
};

namespace binary_codec {

// The section bytes (header included) of `records`, written in the given order. A payload past
// 2 GiB throws BinaryCodecError.
Bytes encode_vector_index_section(const std::vector<VectorIndexRecord>& records);

// The records of a section; empty for a short or foreign header, another version, a payload
// past 2 GiB, a metric code above 2, any malformed field or trailing bytes.
std::vector<VectorIndexRecord> decode_vector_index_section(ByteView bytes);

}  // namespace binary_codec
}  // namespace tovlex
