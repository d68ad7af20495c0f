// The saved form of a disk graph's type bytes (disk_entry_types.h): "entry_types.bin" beside the
// sections it describes, written by every save of a segment and mapped by the open.
//
//   "TVXETYP1", u32 version (1), u32 type count T (at most 254),
//   u64 node slots and u64 endpoint records of the sections the bytes were made from,
//   u64 out entries, u64 in entries, u64 digest of the out and in bytes,
//   T u64 type keys (byte -> type), the out bytes, the in bytes.
//
// The open takes the bytes only when the file is whole (its length is the header's), the header
// names the sections it lies beside (their node slots, records and adjacency lengths) and the
// bytes give the digest; anything else keeps the road of sections without the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/storage/disk/disk_entry_types.h"

namespace tovlex {

struct DiskSections;

inline constexpr const char* kDiskEntryTypesFile = "entry_types.bin";

// The header and the type keys of the file of `bytes`, made from sections of `node_bound` node
// slots and `edge_bound` records; the out and in bytes follow it in the file.
std::vector<std::uint8_t> disk_entry_types_head(const DiskEntryTypes& bytes,
                                                std::uint64_t node_bound,
                                                std::uint64_t edge_bound);

// The bytes saved in `dir` for the sections `s` opened from it, or null (no file, or one that is
// not whole or not theirs).
std::unique_ptr<DiskEntryTypes> disk_open_entry_types(const std::string& dir,
                                                      const DiskSections& s);

}  // namespace tovlex
