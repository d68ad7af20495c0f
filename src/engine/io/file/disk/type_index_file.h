// type_indices.bin: the node lists of every node type of a disk graph generation.
//
// Layout (little-endian): "TVXTIDXR", version u32 = 1, type count N u32, total entries u64,
// data start u64 = 32 + 24 N; then N directory entries ascending by type key (key u64 = the
// type name's InternedKey, payload offset u64, payload length u64, a multiple of 4); then the
// payloads back to back in directory order, each strictly increasing u32 node indices, ending
// exactly at the end of the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/util/arc.h"

namespace tovlex {

class StringInterner;
struct TypeIndex;
struct TypeIndexFile;

inline constexpr const char* kTypeIndexFileName = "type_indices.bin";

// The file's bytes for (type name, node indices) lists; each list is sorted and deduplicated.
std::vector<std::uint8_t> encode_type_indices(
    std::span<const std::pair<std::string, std::vector<std::uint32_t>>> types);

// Writes "{dir}/type_indices.bin" for the graph's type index (replacing the file whole). None on
// success, else the message: a type whose name `interner` does not hold is left out when it has
// no nodes and refused when it has some ("type index for type '{}' holds {} nodes but the type
// name is not in the graph's interner; refusing to write a type_indices.bin that cannot be read
// back"), with nothing written; an I/O failure is "Failed to write type_indices.bin: {}".
// The file replaces the old one through a renamed sibling either way; `sync` also flushes it and
// its directory, which a writer into a generation stage leaves to the stage's publication (it
// flushes every file the stage holds).
std::optional<std::string> write_type_indices_file(const std::string& dir, const TypeIndex& index,
                                                   const StringInterner& interner,
                                                   bool sync = true);

// Reads and checks the bytes of a type_indices.bin: type name -> node indices. Every refusal is
// an invalid-data I/O error, "invalid type_indices.bin: {}" with the failed check (or the
// standalone "type_indices.bin has an invalid directory/data boundary").
std::map<std::string, std::vector<std::uint32_t>> decode_type_indices(
    std::span<const std::uint8_t> bytes, const StringInterner& interner);

// "{dir}/type_indices.bin" decoded; nothing when the file does not exist.
std::optional<std::map<std::string, std::vector<std::uint32_t>>> load_type_indices_file(
    const std::string& dir, const StringInterner& interner);

// "{dir}/type_indices.bin" checked as decode_type_indices does and kept as the packed read-only
// base of a type index (the node lists are read in place); null when the file does not exist.
Arc<TypeIndexFile> open_type_indices_file(const std::string& dir, const StringInterner& interner);

}  // namespace tovlex
