// The compressed fast-load copies of a disk graph's type and id indexes
// ("type_indices.bin.zst", "id_indices.bin.zst"), read from their decompressed bytes.
//
// type_indices.bin.zst: "TVXTIDX1", version u32 = 1, type count T u32, node count N u64, T type
// keys u64 (strictly increasing), T + 1 offsets u64 (0 first, N last), N node indices u32
// (strictly increasing within a type); exactly 32 + 16 T + 4 N bytes.
// id_indices.bin.zst: "TVXIIDX1", version u32 = 1, block count E u32, then E blocks ascending by
// type key: key u64, kind u8 (0 integer, 1 general), 7 unused bytes, then for an integer block n
// u64, n ids u32 (strictly increasing) and their n node indices u32; for a general block a byte
// length u64 and the encoded map. Nothing follows the last block.
//
// Both readers answer "not this format" (none), the parsed index, or an invalid-data error; the
// loader treats the first and last alike and falls back to the rebuild.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/id_index_file.h"

namespace tovlex {

class StringInterner;

namespace fast_load {

std::optional<std::map<std::string, std::vector<std::uint32_t>>> read_type_indices(
    std::span<const std::uint8_t> bytes, const StringInterner& interner);

// Integer ids come back as unique-id keys. A file holding a general block is not taken (none).
std::optional<std::map<std::string, GeneralIdMap>> read_id_indices(
    std::span<const std::uint8_t> bytes, const StringInterner& interner);

}  // namespace fast_load
}  // namespace tovlex
