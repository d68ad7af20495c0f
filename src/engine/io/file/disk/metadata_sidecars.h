// The small sidecar files of a disk graph generation, and the framed sidecar form.
//
// Each metadata sidecar is one zstd frame (level 3) written plainly into the generation stage
// (the publication syncs it). node_type_metadata.bin.zst ("TVXNTM1\0"), 
// connection_type_metadata.bin.zst ("TVXCTM1\0") and type_connectivity.bin.zst ("TVXTCN1\0")
// start with the 8-byte magic, version 1 (u32) and an entry count (u32); strings inside are a
// u32 length and UTF-8 bytes; entries, and the names inside them, come in ascending byte order,
// so two saves of one graph give identical files. A node type entry is its name, a property
// count and (property, type text) pairs; a connection type entry is its name, then its sorted
// source types, target types and (property, type text) pairs, each group with its count. A
// connectivity record is the three InternedKeys (source type, connection type, target type) and
// the count, u64 each. interner.bin.zst is a framed sidecar whose payload is the sorted names.
//
// A framed sidecar is "TVXDSC1\0", the codec tag 2 and one value in the compact encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/storage/disk/disk_meta_records.h"

namespace tovlex {

class StringInterner;
struct ConnectionTypeMetadata;
struct ConnectivityTriple;

namespace disk_sidecar {

// "TVXDSC1" and a zero byte: the magic of a framed sidecar (magic, codec tag 2, payload).
inline constexpr char kDiskSidecarMagic[8] = {'T', 'V', 'X', 'D', 'S', 'C', '1', '\0'};

// magic, tag and payload in one buffer.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload);

// The column metadata list of a decompressed columns_meta.bin.zst (`allocation`: the capacity
// of the buffer holding it). Invalid-data I/O errors: the legacy refusal ("unframed disk
// sidecar"), "disk codec frame is truncated", "disk sidecar has an invalid codec tag: {}",
// "disk sidecar payload is undecodable: {}".
std::vector<ColumnTypeMeta> decode_framed(std::span<const std::uint8_t> bytes,
                                          std::uint64_t allocation);
// The name list of a decompressed interner.bin.zst, with the checks of decode_framed.
std::vector<std::string> framed_names(std::span<const std::uint8_t> bytes,
                                      std::uint64_t allocation);
// The payload of a framed sidecar after the checks of decode_framed on its magic and tag (same
// errors); the payload itself is for the caller to decode.
std::span<const std::uint8_t> framed_payload(std::span<const std::uint8_t> bytes);
// The payload form decode_framed reads.
std::vector<std::uint8_t> encode_column_meta_payload(const std::vector<ColumnTypeMeta>& types);

}  // namespace disk_sidecar

// The sidecar writers of a generation; each returns its failure text.
std::optional<std::string> write_node_type_metadata_sidecar(
    const std::string& dir, const std::map<std::string, std::map<std::string, std::string>>& m);
std::optional<std::string> write_connection_type_metadata_sidecar(
    const std::string& dir, const std::map<std::string, ConnectionTypeMetadata>& m);
std::optional<std::string> write_interner_sidecar(const std::string& dir,
                                                  const StringInterner& interner);
std::optional<std::string> write_type_connectivity_sidecar(
    const std::string& dir, const std::optional<std::vector<ConnectivityTriple>>& triples,
    const StringInterner& interner);

// Compresses `content` and writes it as `dir`/`file`: "{label} compression failed: {}" or
// "Failed to write {file}: {}".
std::optional<std::string> write_compressed_sidecar(const std::string& dir, std::string_view file,
                                                    std::string_view label,
                                                    std::span<const std::uint8_t> content);

namespace metadata_sidecar {

// The u32 at `cursor` (advanced by 4); "metadata sidecar truncated" (invalid data) when fewer
// than 4 bytes remain.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t& cursor);
// A u32 length and that many bytes as text; "metadata sidecar string truncated" (invalid data)
// when fewer bytes remain (the cursor has then moved past the length); bytes that are not UTF-8
// fail with the decoder's description (kind other).
std::string read_string(std::span<const std::uint8_t> bytes, std::size_t& cursor);

}  // namespace metadata_sidecar

// The readers of a generation directory. A missing file gives nothing; a type-metadata file with
// an unknown header (too short, another magic or version) is ignored (nothing); one cut short is
// refused.
std::optional<std::map<std::string, std::map<std::string, std::string>>>
read_node_type_metadata_sidecar(const std::string& dir);
std::optional<std::map<std::string, ConnectionTypeMetadata>>
read_connection_type_metadata_sidecar(const std::string& dir);
// Interns the names of interner.bin.zst, in file order, or when that file is absent the values of
// interner.json (a JSON object of strings; anything else is invalid data with the reader's text);
// a collision is refused (invalid data, the collision's text). Neither file interns nothing.
void read_interner_sidecar(const std::string& dir, StringInterner& interner);
// The connectivity triples whose three keys the interner resolves (others are skipped); nothing
// when the file is missing or its header unknown; "type_connectivity.bin.zst is truncated" when
// it holds fewer records than it declares.
std::optional<std::vector<ConnectivityTriple>> read_type_connectivity_sidecar(
    const std::string& dir, const StringInterner& interner);

}  // namespace tovlex
