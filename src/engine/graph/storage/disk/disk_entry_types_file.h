// The saved form of a disk graph's type bytes (disk_entry_types.h): "entry_types.bin" beside the
// sections it describes, written by every save of a segment and mapped by the open.
//
//   "TVXETYP1", u32 version (1), u32 type count T (at most 254),
//   u64 node slots and u64 endpoint records of the sections the bytes were made from,
//   u64 out entries, u64 in entries, u64 digest (XXH3 of the file but the digest itself: the
//   header, the type keys and the bytes), T u64 type keys (byte -> type), the out bytes, the in
//   bytes.
//
// The open reads only the header and the type keys: it takes the file when it is whole (its
// length is the header's), the header names the sections it lies beside (their node slots,
// records and adjacency lengths) and the digest the generation's record names for it (which ties
// the file to the generation), and leaves the digest to the first walk that would read the
// bytes (DiskEntryTypesSlot::kept), so an open does not grow with the relationships. A file that
// fails either keeps the road of sections without the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// The bytes saved in `dir` for the sections `s` opened from it, their digest not yet checked, or
// null (no file, one that is not whole or not theirs, or one whose header does not give the
// digest `recorded` the generation's record names for it; a record without one takes none).
std::unique_ptr<DiskEntryTypes> disk_open_entry_types(const std::string& dir,
                                                      const DiskSections& s,
                                                      std::optional<std::uint64_t> recorded);

// The digest the header of `dir`'s file records, or none (no file, or not one of this form).
// Reads the header only.
std::optional<std::uint64_t> disk_entry_types_recorded_digest(const std::string& dir);

// Whether the file the bytes were opened from gives the digest its header records.
bool disk_entry_types_check(const DiskEntryTypes& bytes);

// Whether `dir`'s file is whole, gives the digest its header records and was made from sections
// of `node_bound` node slots, `edge_bound` records and these many out and in adjacency entries:
// a later segment whose records and adjacency are those very files may share it.
bool disk_entry_types_file_fits(const std::string& dir, std::uint64_t node_bound,
                                std::uint64_t edge_bound, std::uint64_t out_entries,
                                std::uint64_t in_entries);

}  // namespace tovlex
