/*
 * Turns a node graph into the compressed topology section and back. Saving encodes the graph with
 * its interner, checks the payload size and compresses it. Loading takes the stored bytes from the
 * cursor, decompresses them, checks the payload's envelope and only then decodes the graph, with
 * its string table and the list of mended cells. Codec errors leave as EngineError: kind other
 * when encoding, invalid data when decoding.
 */
#include "engine/io/file/portable/topology_section.h"

#include <utility>

#include <fmt/format.h>

#include "engine/io/file/portable/graph_body.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

using binary_codec::BinaryCodecError;
using binary_codec::CompactError;
using binary_codec::kSectionPayloadLimit;

Bytes encode_topology_payload(const NodeGraph& graph, const StringInterner& interner) {
  Bytes out;
  try {
    // Both guards must be alive while write_binary runs; they end with the try block, also when it
    // throws.
    SerializeInternerGuard names(interner);
    SerializeColumnarGuard columnar;
    GraphBody::write_binary(graph, out);
  } catch (const CompactError& e) {
    throw EngineError::file_io(BinaryCodecError::encode(e.what()).text(), IoKind::Other);
  }
  if (out.size() > kSectionPayloadLimit)
    throw EngineError::file_io(
        BinaryCodecError::payload_too_large(out.size(), kSectionPayloadLimit).text(),
        IoKind::Other);
  return out;
}

Bytes encode_topology_section(const NodeGraph& graph, const StringInterner& interner) {
  return compress_section(encode_topology_payload(graph, interner));
}

void check_compact_payload_envelope(const Bytes& payload) {
  auto envelope = [](const BinaryCodecError& e) {
    return EngineError::file_io(fmt::format("binary payload envelope is invalid: {}", e.text()),
                                IoKind::InvalidData);
  };
  if (payload.size() > kSectionPayloadLimit)
    throw envelope(BinaryCodecError::payload_too_large(payload.size(), kSectionPayloadLimit));
  // Capacity is checked apart from size, since a buffer can reserve more than it holds; a payload
  // of exactly the limit passes both tests.
  if (payload.capacity() > kSectionPayloadLimit)
    throw envelope(
        BinaryCodecError::allocation_too_large(payload.capacity(), kSectionPayloadLimit));
}

DecodedTopology decode_topology_payload(const Bytes& payload) {
  check_compact_payload_envelope(payload);

  StringInterner table;
  std::vector<MendedRelationshipCell> mended;
  try {
    NodeGraph graph;
    {
      // The inner block ends the guards before `table` and `mended`, which they were given, are
      // moved into the result.
      DeserializeInternerGuard bind(table);
      MendEdgeTextsGuard mend(mended);
      graph = binary_codec::decode_all(ByteView(payload), [](binary_codec::Reader& r) {
        return GraphBody::read_binary(r);
      });
    }
    return DecodedTopology{MemoryGraph::from_graph(std::move(graph)), std::move(table),
                           std::move(mended)};
  } catch (const BinaryCodecError& e) {
    throw EngineError::file_io(fmt::format("binary deserialization failed: {}", e.text()),
                               IoKind::InvalidData);
  }
}

LoadedTopology load_topology(SectionCursor& cursor, const FileMetadata& metadata) {
  // The cursor must stand at the start of the topology section; afterwards it stands at the
  // section that follows.
  ByteView stored = cursor.read_section(metadata.topology_compressed_size, kTopologyKey);
  Bytes payload = decode_section(stored);
  LoadedTopology out{decode_topology_payload(payload), metadata.column_sections, {}};
  // Only sizes are gathered here, indexed by NamedSection value; those sections are not read yet.
  for (std::size_t i = 0; i < kNamedSectionCount; ++i)
    out.later_section_sizes[i] = named_section_size(metadata, static_cast<NamedSection>(i));
  return out;
}

}  // namespace tovlex::graph_file
