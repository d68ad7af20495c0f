// The column sections of a portable file: one packed column store per node type.
//
// A section's payload (after decompression) is the store's packed form: a u32 column count,
// then per column a u16-length name, a u16-length kind, a u64-length data block, all
// little-endian. "__id__", "__title__", "__overflow_offsets__" and "__overflow_data__" are the
// ids, titles and overflow cells; every other name is a property column. The head's entry for
// the section gives the row count, which must equal the number of nodes of the type, and the
// declared columns, which get key slots even when the payload holds no data for them.
//
// Sections are read after the topology: the rows of a type's store are its nodes in ascending
// slot order, and once every section has loaded each such node switches from inline properties
// to its row.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/graph/storage/column_spill.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/mended_text_log.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/formats/records/column_records.h"
#include "engine/formats/records/type_config_records.h"

namespace tovlex::graph_file {

// Live node slots of each node type, ascending: the row order of the type's column store.
using TypeNodeLists =
    absl::flat_hash_map<InternedKey, std::vector<std::uint32_t>, InternedKeyHash>;

// The node lists of a backend, from one pass over its slots (in chunks on the pool for a large
// graph).
TypeNodeLists type_node_lists(const GraphSlots& backend);

// The declared columns of a section entry that the payload has no property column for, in
// ascending byte order of their names; all of them when `packed_names` is empty.
std::vector<std::string> absent_declared_columns(const TextMap& declared,
                                                 const std::set<std::string, std::less<>>& packed_names);

// The property column names of a packed payload, in record order, after checking the frame of
// every record. Failures are I/O errors: "failed to fill whole buffer" (unexpected end),
// "packed column store declares too many columns", "invalid column name: {}", "packed column
// offset overflow", "packed column '{}' is truncated" (invalid data).
std::vector<std::string> scan_packed_column_names(ByteView payload);

// What loading the column sections changes besides the backend.
struct ColumnLoadContext {
  StringInterner& interner;
  const NodeTypeMetadata& node_type_metadata;
  // The graph's list of spill directories; the load's directory is added to it so that it is
  // removed with the graph.
  SpillDirList& spill_registry;
};

// Reads one column section per entry, in entry order, through the cursor, builds each type's
// store (large columns spilled into a private per-load directory) and registers it on
// `backend`; then turns every node of those types into a columnar record of its row (id and
// title cleared when the store keeps them). The first failure ends the load and is returned as
// an I/O error; nodes are switched only after every section has loaded.
void load_column_sections(GraphSlots& backend, const TypeNodeLists& node_lists,
                          ColumnLoadContext context, SectionCursor& cursor,
                          std::span<const PortableColumnSection> entries);

// A column section read, decompressed and decoded ahead of its turn: all of its load that
// needs neither the graph nor its names. Faults are kept for the turn of the section.
struct PrefetchedColumnSection {
  std::exception_ptr read_fault;   // reading or decompressing the stored bytes
  std::vector<std::string> names;  // the payload's property column names
  std::exception_ptr names_fault;
  ColumnStore::DecodedSection decoded;
  // The cells whose text the decoding mended (not UTF-8 in the file), to be named in a warning.
  std::vector<MendedTextLog::Entry> mended;
};

struct PrefetchedColumnSections {
  // One per entry, up to and including the first that could not be read.
  std::vector<PrefetchedColumnSection> sections;
  // The cursor past the last section, when every section was read.
  std::optional<SectionCursor> cursor_after;
};

// The private spill directory of one load's column sections, made when there are sections (the
// directory itself appears with the first spilled part); each section spills into "type_{i}".
std::optional<std::string> column_spill_base(std::span<const PortableColumnSection> entries);

// Reads the sections of `entries` from `cursor` on and decodes them, spilling large parts into
// {spill_base}/type_{i}. Never throws; may run while the topology is still being decoded.
PrefetchedColumnSections prefetch_column_sections(SectionCursor cursor,
                                                  std::span<const PortableColumnSection> entries,
                                                  const std::optional<std::string>& spill_base) noexcept;

// load_column_sections over sections prefetched from `cursor`'s position into a spill base
// already registered with the context: the same stores and the same first failure, and the
// cursor ends past the sections.
void load_prefetched_column_sections(GraphSlots& backend, const TypeNodeLists& node_lists,
                                     ColumnLoadContext context, SectionCursor& cursor,
                                     std::span<const PortableColumnSection> entries,
                                     PrefetchedColumnSections prefetched);

}  // namespace tovlex::graph_file
