// The embedding export file (".tvxe"): a graph's embedding stores apart from the graph.
//
// Layout: "TVXE", the version (u32 little-endian: 3 holds node stores only, 4 node and
// relationship stores), the codec tag 2, then one gzip member whose content is the compact
// encoding of the node store records (and, in version 4, the relationship store records). Node
// vectors are addressed by (node type, node id), relationship vectors by their endpoints'
// types and ids plus an optional key value, so a file fits any graph with the same entities.
//
// The writer builds the whole file in memory and replaces the target through a temporary
// sibling, so a failed export never damages an earlier file. The reader checks everything
// before the graph changes and installs its stores afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/skipped_keys.h"
#include "engine/datatypes/value.h"
#include "engine/formats/codec/compact.h"

namespace tovlex {

class DirGraph;

inline constexpr std::uint32_t kEmbeddingFileVersion = 4;
inline constexpr std::uint64_t kEmbeddingPayloadLimit = 2147483648ull;

struct NodeExportEntry {
  Value id;
  std::vector<float> vector;
  std::optional<std::uint64_t> text_hash;
  bool operator==(const NodeExportEntry&) const = default;
};

struct NodeExportStore {
  std::string node_type;
  std::string text_column;
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::vector<NodeExportEntry> entries;
  bool operator==(const NodeExportStore&) const = default;
};

struct PortableRelationshipEntry {
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  std::optional<Value> key_value;
  std::vector<float> vector;
  std::optional<std::uint64_t> text_hash;
  bool operator==(const PortableRelationshipEntry&) const = default;
};

struct PortableRelationshipStore {
  std::string relationship_type;
  std::string text_column;
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::optional<std::string> key_property;
  std::vector<PortableRelationshipEntry> entries;
  bool operator==(const PortableRelationshipStore&) const = default;
};

// The decoded payload of a file.
struct EmbeddingFilePayload {
  std::vector<NodeExportStore> node_stores;
  std::vector<PortableRelationshipStore> relationship_stores;
  bool operator==(const EmbeddingFilePayload&) const = default;
};

// Which node stores an export selects: every one, those of the listed types, or those of the
// mapped types whose text column is listed (an empty list selects the whole type).
using NodeTypeFilter =
    std::variant<std::monostate, std::vector<std::string>,
                 std::map<std::string, std::vector<std::string>>>;

// relationship type name -> key property name
using RelationshipKeys = std::map<std::string, std::string>;

struct ExportCounts {
  std::uint64_t stores = 0;
  std::uint64_t embeddings = 0;
  std::uint64_t relationship_stores = 0;
  std::uint64_t relationship_embeddings = 0;
  bool operator==(const ExportCounts&) const = default;
};

struct ImportCounts {
  std::uint64_t stores = 0;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t dropped_stores = 0;
  std::uint64_t relationship_stores = 0;
  std::uint64_t relationship_imported = 0;
  std::uint64_t relationship_skipped = 0;
  std::uint64_t relationship_dropped_stores = 0;
  // The node stores of the file with keys naming no node of the graph, in file order; the
  // relationship stores with vectors naming no relationship of the graph.
  std::vector<StoreSkippedKeys> skipped_keys;
  std::vector<StoreSkippedRelationships> skipped_relationships;
  bool operator==(const ImportCounts&) const = default;
};

// ---- the file bytes ----
// The whole file: header and gzip member. Throws EngineError (I/O, other) with "Failed to
// serialize embeddings: {}" when the payload cannot be encoded or passes 2 GiB.
binary_codec::Bytes encode_embedding_file(const EmbeddingFilePayload& payload);
// The payload of a file, every check of the header, the envelope and the vectors applied.
// Throws EngineError (I/O) with the kind and text of the first failure.
EmbeddingFilePayload decode_embedding_file(binary_codec::ByteView bytes);

// ---- graph operations ----
// The file of the selected stores of `g`, and what it holds. With a filter no relationship store
// is written. The caller writes the bytes where it was asked to, through the file-write gateway.
struct EmbeddingFileBytes {
  binary_codec::Bytes bytes;
  ExportCounts counts;
};
EmbeddingFileBytes embeddings_file_encode(const DirGraph& g, const NodeTypeFilter& node_types,
                                          const RelationshipKeys& relationship_keys);
// Reads `path` into `g`: nothing changes unless the whole file is valid and every relationship
// store resolves; then every store is installed and logged.
ImportCounts embeddings_file_read(DirGraph& g, const std::string& path,
                                  const RelationshipKeys& relationship_keys);

}  // namespace tovlex
