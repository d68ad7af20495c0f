// Loading a portable graph file, from a path or from bytes.
//
// The order of the checks is fixed: the container and its head first, then the memory ceiling,
// then the storage modes, and only then is a section decompressed, so a load that cannot be
// served fails without decoding any data. Sections are read in file order: topology (which
// also builds the graph object, applies the metadata and rebuilds the key-slot lists and the
// node-type index), the column sections, the declared indexes, then the optional sections.
// A failed load publishes nothing; its spill directory goes with the dropped graph.
#pragma once

#include "engine/io/file/portable/index_sections.h"
#include "engine/io/file/portable/graph_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io/file/portable/load_options.h"
#include "engine/io/file/portable/portable_format.h"

namespace tovlex::graph_file {

// Files below this size are read into memory; larger ones are memory-mapped for the load.
inline constexpr std::uint64_t kMapThresholdBytes = 65536;

// storage_mode_from_text; anything else is refused (invalid input) with kUnknownStorageModeText.
StorageMode parse_storage_mode(std::string_view name);

// The mode a head records (absent means memory). An unknown name is refused as invalid data.
StorageMode recorded_storage_mode(const FileMetadata& metadata);

// Moves a graph between the memory and mapped backends. Returns the refusal text when the
// conversion is impossible (to or from disk, or a backend wrapped for logging).
std::optional<std::string> apply_storage_mode(DirGraph& g, StorageMode target);

// Live node embedding stores from their decoded forms: each store's invariants hold and every
// component is finite (norms are not saved; they are computed here). Refused as invalid data.
EmbeddingStoreMap build_node_embedding_stores(binary_codec::NodeEmbeddingStores records);

// The secondary-label payload (see encode_secondary_labels). False, with the graph untouched,
// when the payload does not start with a known header. Labels of nodes the graph does not hold
// are dropped, each list is sorted without repeats, and a label left without nodes is dropped;
// when labels remain they replace the graph's and mark the graph as using labels. A damaged
// entry is refused (invalid data) and changes nothing.
bool decode_secondary_labels(ByteView payload, DirGraph& g);

// The sections after the column sections, in file order; a section of size 0 is not read.
// Embedding, time-series and label sections are decoded and checked; a saved vector or text
// index that does not decode or fails a check is left out, and so is a text index over a
// property in `rewritten` (its stored values were rewritten by this load).
void load_optional_sections(std::uint32_t core_data_version, DirGraph& g, SectionCursor& cursor,
                            const std::array<std::uint64_t, kNamedSectionCount>& sizes,
                            const RewrittenProperties& rewritten);

// The load proper, after the four-byte header check gave `container_label`.
Arc<DirGraph> load_body(ByteView bytes, std::string_view container_label,
                        const LoadOptions& options);

// A portable file at `path` (a directory is a disk graph, which this loader does not read).
// File-system failures keep their kind and name the action and the path.
Arc<DirGraph> load_path(const std::string& path, const LoadOptions& options);

// Portable bytes, as a save produced them.
Arc<DirGraph> load_from_bytes(ByteView bytes, const LoadOptions& options);

}  // namespace tovlex::graph_file
