// The topology section of a portable file: the graph body (graph_body.h), compressed.
//
// Saving encodes the body of a memory graph's container with the graph's interner bound and the
// columnar flag set, and compresses it. Loading takes the section through the cursor (bounds and
// digest), decompresses it, decodes it with a fresh name table bound, and rebuilds the memory
// backend; the name table becomes the graph's interner.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/formats/codec/compact.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/formats/records/file_metadata.h"
#include "engine/io/file/mended_texts.h"

namespace tovlex::graph_file {

// ---- saving ---------------------------------------------------------------------------------

// The uncompressed body of `graph` as a save writes it: keys through `interner`, node property
// maps empty. The bindings are set for this call only and cleared on every way out. A Value that
// cannot be encoded fails with "postcard-v1 encode failed: {}" and a body over 2 GiB with
// "payload is {} bytes; limit is {}", both I/O errors of kind other; nothing is returned then.
Bytes encode_topology_payload(const NodeGraph& graph, const StringInterner& interner);

// The stored topology section: the payload above, compressed.
Bytes encode_topology_section(const NodeGraph& graph, const StringInterner& interner);

// ---- loading --------------------------------------------------------------------------------

// A decoded body: the memory backend (no column stores yet) and the names it used.
struct DecodedTopology {
  MemoryGraph backend;
  StringInterner interner;
  // Relationship texts saved with bytes that are not UTF-8, read mended (to be named once the
  // nodes' ids have loaded).
  std::vector<MendedRelationshipCell> mended_edge_texts;
};

// Decodes a decompressed topology payload. Refuses, as I/O errors of kind invalid data, a
// payload or allocation over 2 GiB ("binary payload envelope is invalid: {}"), and a malformed
// body or unread bytes after it ("binary deserialization failed: {}"). The name table is bound
// to this thread only during the decode.
// The envelope every compact-binary section payload must fit before it is decoded: at most
// 2 GiB, and no buffer reserved past that. Throws the invalid-data "binary payload envelope is
// invalid" error.
void check_compact_payload_envelope(const Bytes& payload);

DecodedTopology decode_topology_payload(const Bytes& payload);

// What the load of the topology hands to the later steps of a portable load.
struct LoadedTopology {
  // The rebuilt backend and its names. The graph object is made around them afterwards: the
  // backend becomes its storage and `interner` replaces the empty interner the object starts
  // with; then the metadata is applied (connectivity derived), the per-type key-slot lists and
  // the node-type index are rebuilt, and, when the object knows no connection type yet, its
  // connection-type keys are filled from the metadata's connection types or, without those,
  // from the relationships. Only then are the column sections read.
  DecodedTopology topology;
  // The head's column-section entries, in file order, for the column-section reader.
  std::vector<PortableColumnSection> column_sections;
  // The sizes of the sections after the column sections, in file order (NamedSection).
  std::array<std::uint64_t, kNamedSectionCount> later_section_sizes{};
};

// Reads the "topology" section at the cursor (advancing past it), decompresses and decodes it.
// Every failure is an I/O error of kind invalid data and nothing is kept.
LoadedTopology load_topology(SectionCursor& cursor, const FileMetadata& metadata);

}  // namespace tovlex::graph_file
