// WalRecord: one change of a committed write, as the write-ahead log carries it.
//
// A commit's frame holds a list of these. The capture side builds them (the drain of captured
// mutations, and the schema, index, embedding and metadata operations that record their own
// changes through a declaration), and replay applies them to a graph opened later. Records
// never hold interned keys or slot numbers: types, labels and property names are text, nodes are
// named by (node type, id) and relationships by their type and both endpoints, so a log replays
// onto a graph whose interner and slot numbering differ from the writer's.
//
// The alternatives of WalRecord::Variant keep their order: the position of an alternative is the
// variant index written in front of it in the log, and fields are declared in the order they are
// written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/formats/sections/section_codecs.h"

namespace tovlex {

// (property name, value) pairs in the order the capture produced them.
using WalPropertyList = std::vector<std::pair<std::string, Value>>;

// Names a relationship: its type and both endpoints by (type, id).
struct WalRelationshipIdentity {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  friend bool operator==(const WalRelationshipIdentity&, const WalRelationshipIdentity&) = default;
};

struct EmbeddingVector {
  std::vector<float> vector;
  std::optional<std::uint64_t> source_hash;  // hash of the text the vector was computed from
  friend bool operator==(const EmbeddingVector&, const EmbeddingVector&) = default;
};

struct EmbeddingEntry {
  Value id;
  std::vector<float> vector;
  std::optional<std::uint64_t> source_hash;
  friend bool operator==(const EmbeddingEntry&, const EmbeddingEntry&) = default;
};

namespace embedding_cell {
struct Keep {
  friend bool operator==(const Keep&, const Keep&) = default;
};
struct Set {
  EmbeddingVector value;
  friend bool operator==(const Set&, const Set&) = default;
};
struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};
}  // namespace embedding_cell
using EmbeddingCellChange =
    std::variant<embedding_cell::Keep, embedding_cell::Set, embedding_cell::Clear>;

namespace embedding_member {
// A member that keeps its position: one cell change per store.
struct Patch {
  std::uint32_t member;
  std::vector<EmbeddingCellChange> cells;
  friend bool operator==(const Patch&, const Patch&) = default;
};
struct Full {
  std::vector<std::optional<EmbeddingVector>> vectors;
  friend bool operator==(const Full&, const Full&) = default;
};
}  // namespace embedding_member
using EmbeddingMemberChange = std::variant<embedding_member::Patch, embedding_member::Full>;

enum class IndexChangeKind : std::uint8_t { Property = 0, Range = 1, Composite = 2 };
enum class EmbeddingStoreChangeKind : std::uint8_t { Set = 0, Added = 1, Removed = 2 };

namespace wal {

struct NodeUpsert {  // 0
  std::string node_type;
  Value id;
  Value title;
  WalPropertyList properties;
  friend bool operator==(const NodeUpsert&, const NodeUpsert&) = default;
};
struct NodeDelete {  // 1
  std::string node_type;
  Value id;
  friend bool operator==(const NodeDelete&, const NodeDelete&) = default;
};
struct EdgeUpsert {  // 2
  WalRelationshipIdentity rel;
  WalPropertyList properties;
  friend bool operator==(const EdgeUpsert&, const EdgeUpsert&) = default;
};
struct EdgeDelete {  // 3
  WalRelationshipIdentity rel;
  friend bool operator==(const EdgeDelete&, const EdgeDelete&) = default;
};
struct NodeLabels {  // 4
  std::string node_type;
  Value id;
  std::vector<std::string> labels;
  friend bool operator==(const NodeLabels&, const NodeLabels&) = default;
};
struct NodeState {  // 5
  std::string node_type;
  Value id;
  Value title;
  WalPropertyList properties;
  std::vector<std::string> labels;
  bool created = false;
  friend bool operator==(const NodeState&, const NodeState&) = default;
};
struct EdgeGroup {  // 6
  WalRelationshipIdentity rel;
  std::vector<WalPropertyList> members;  // one per relationship, by slot
  friend bool operator==(const EdgeGroup&, const EdgeGroup&) = default;
};
struct TypeFieldAliases {  // 7
  std::string node_type;
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;  // empty: the type's title alias was cleared
  friend bool operator==(const TypeFieldAliases&, const TypeFieldAliases&) = default;
};
struct ParentType {  // 8
  std::string node_type;
  std::optional<std::string> parent;
  friend bool operator==(const ParentType&, const ParentType&) = default;
};
struct Ontology {  // 9
  std::string ontology;  // compact JSON text
  friend bool operator==(const Ontology&, const Ontology&) = default;
};
struct SchemaVersion {  // 10
  std::uint32_t version = 0;
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};
struct SpatialConfig {  // 11
  std::string node_type;
  std::string config;  // JSON text
  friend bool operator==(const SpatialConfig&, const SpatialConfig&) = default;
};
struct IndexChange {  // 12
  std::string node_type;
  std::vector<std::string> properties;
  IndexChangeKind kind = IndexChangeKind::Property;
  bool created = false;
  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};
struct ConstraintChange {  // 13
  std::optional<std::string> name;
  std::uint8_t entity = 0;  // 0 node, 1 relationship
  std::uint8_t kind = 0;    // unique, not null, node key, property type
  std::string type_name;
  std::vector<std::string> properties;
  std::optional<std::uint8_t> property_type;  // only for the property-type kind
  bool created = false;
  friend bool operator==(const ConstraintChange&, const ConstraintChange&) = default;
};
struct NodeTimeseries {  // 14
  std::string node_type;
  Value id;
  TimeSeries series;
  friend bool operator==(const NodeTimeseries&, const NodeTimeseries&) = default;
};
struct TimeseriesConfig {  // 15
  std::string node_type;
  std::string config;  // JSON text
  friend bool operator==(const TimeseriesConfig&, const TimeseriesConfig&) = default;
};
struct EmbeddingStoreChange {  // 16
  std::string node_type;
  std::string text_column;
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model_id;
  std::vector<EmbeddingEntry> entries;
  EmbeddingStoreChangeKind change = EmbeddingStoreChangeKind::Set;
  friend bool operator==(const EmbeddingStoreChange&, const EmbeddingStoreChange&) = default;
};
// The build parameters of a vector index, shared by variants 17 and 21.
struct VectorIndexSettings {
  std::optional<std::string> metric;
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::optional<std::uint64_t> ef_search;
  std::optional<std::uint64_t> auto_refresh_limit;
  bool built = false;
  friend bool operator==(const VectorIndexSettings&, const VectorIndexSettings&) = default;
};
struct NodeVectorIndex {  // 17
  std::string node_type;
  std::string text_column;
  VectorIndexSettings index;
  friend bool operator==(const NodeVectorIndex&, const NodeVectorIndex&) = default;
};
struct RelationshipStoreSettings {
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model_id;
  friend bool operator==(const RelationshipStoreSettings&,
                         const RelationshipStoreSettings&) = default;
};
struct RelationshipEmbeddingStore {  // 18
  std::string relationship_type;
  std::string text_column;
  std::optional<RelationshipStoreSettings> store;
  friend bool operator==(const RelationshipEmbeddingStore&,
                         const RelationshipEmbeddingStore&) = default;
};
struct EdgeGroupEmbeddingColumn {
  std::string text_column;
  std::vector<std::optional<EmbeddingVector>> vectors;  // one per member
  friend bool operator==(const EdgeGroupEmbeddingColumn&,
                         const EdgeGroupEmbeddingColumn&) = default;
};
struct EdgeGroupEmbeddings {  // 19
  WalRelationshipIdentity rel;
  std::uint64_t member_count = 0;
  std::vector<EdgeGroupEmbeddingColumn> columns;
  friend bool operator==(const EdgeGroupEmbeddings&, const EdgeGroupEmbeddings&) = default;
};
using Digest = std::array<std::uint8_t, 32>;
struct EdgeGroupEmbeddingPatch {  // 20
  WalRelationshipIdentity rel;
  Digest first_digest{};
  Digest second_digest{};
  std::vector<std::string> first_columns;
  std::vector<std::string> second_columns;
  std::vector<EmbeddingMemberChange> members;
  friend bool operator==(const EdgeGroupEmbeddingPatch&, const EdgeGroupEmbeddingPatch&) = default;
};
struct RelationshipVectorIndex {  // 21
  std::string relationship_type;
  std::string text_column;
  VectorIndexSettings index;
  friend bool operator==(const RelationshipVectorIndex&, const RelationshipVectorIndex&) = default;
};

// The declared schema a define_schema or clear_schema left: the whole installed definition as
// compact JSON (the form a saved file's metadata holds it in), or none when no schema is left.
struct SchemaDefinitionChange {  // 22
  std::optional<std::string> definition;
  friend bool operator==(const SchemaDefinitionChange&, const SchemaDefinitionChange&) = default;
};

// The property kinds a node type's metadata records, whole, as a write left them: parallel
// lists of property names (ascending) and kind names; `present` false when the type's entry
// was removed. Replay sets the entry to this state, so a recovered graph records what the
// live one did.
struct NodeTypeKinds {  // 23
  std::string node_type;
  std::vector<std::string> properties;
  std::vector<std::string> kinds;
  bool present = true;
  friend bool operator==(const NodeTypeKinds&, const NodeTypeKinds&) = default;
};

// The validity declaration of a node type or a relationship type, whole, as a set_temporal left
// it: parallel lists of the "valid from" and "valid to" property names (a node type has at most
// one pair, a relationship type one per declaration); empty lists: none declared.
struct TemporalDeclaration {  // 24
  std::string type_name;
  bool relationship = false;
  std::vector<std::string> valid_from;
  std::vector<std::string> valid_to;
  friend bool operator==(const TemporalDeclaration&, const TemporalDeclaration&) = default;
};

// A BM25 text index over one node type's or relationship type's property, as a build or a drop
// left it: built, with the auto-refresh limit it keeps, or gone. Replay builds it again over the
// recovered entities, or drops it.
struct TextIndexDeclaration {  // 25
  std::string type_name;
  std::string property;
  bool relationship = false;
  bool built = false;
  std::uint64_t auto_refresh_limit = 0;
  friend bool operator==(const TextIndexDeclaration&, const TextIndexDeclaration&) = default;
};

}  // namespace wal

struct WalRecord {
  using Variant =
      std::variant<wal::NodeUpsert, wal::NodeDelete, wal::EdgeUpsert, wal::EdgeDelete,
                   wal::NodeLabels, wal::NodeState, wal::EdgeGroup, wal::TypeFieldAliases,
                   wal::ParentType, wal::Ontology, wal::SchemaVersion, wal::SpatialConfig,
                   wal::IndexChange, wal::ConstraintChange, wal::NodeTimeseries,
                   wal::TimeseriesConfig, wal::EmbeddingStoreChange, wal::NodeVectorIndex,
                   wal::RelationshipEmbeddingStore, wal::EdgeGroupEmbeddings,
                   wal::EdgeGroupEmbeddingPatch, wal::RelationshipVectorIndex,
                   wal::SchemaDefinitionChange, wal::NodeTypeKinds,
                   wal::TemporalDeclaration, wal::TextIndexDeclaration>;
  static constexpr std::uint32_t kVariantCount = std::variant_size_v<Variant>;

  Variant v;

  WalRecord() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, WalRecord>)
  WalRecord(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: records are built from their variants

  // The variant index written in front of the record.
  std::uint32_t variant_index() const noexcept { return static_cast<std::uint32_t>(v.index()); }

  // The variant index, then the fields in declaration order, in the compact encoding.
  void write_binary(binary_codec::Writer& w) const;
  // One record; a malformed one throws CompactError.
  static WalRecord read_binary(binary_codec::Reader& r);
  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

static_assert(WalRecord::kVariantCount == 26);

// Largest frame payload the log accepts.
inline constexpr std::uint64_t kWalPayloadLimit = 4294967295ull;

// Appends each record in list order (the caller writes the log sequence number and the count).
void write_wal_records(binary_codec::Writer& w, const std::vector<WalRecord>& records);
// A whole frame payload: the sequence number, the count, the records.
binary_codec::Bytes encode_wal_frame(std::uint64_t lsn, const std::vector<WalRecord>& records);

namespace binary_codec {
// Decodes one frame payload into (log sequence number, records). A payload of 4 GiB or more, an
// allocation over its limit, a malformed record or bytes after the last record are refused as
// BinaryCodecError; no record survives a failure.
std::pair<std::uint64_t, std::vector<WalRecord>> read_wal_frame(ByteView payload,
                                                                std::uint64_t payload_length,
                                                                std::uint64_t allocation_size,
                                                                std::uint64_t allocation_limit);
// read_wal_frame for a payload it refused, with every text that is not UTF-8 (which an earlier
// release could log) read with U+FFFD in place of its bad bytes; `mended` gets the indices of the
// records that held one. Refuses as read_wal_frame does any payload wrong in another way.
std::pair<std::uint64_t, std::vector<WalRecord>> read_wal_frame_mending(
    ByteView payload, std::vector<std::uint32_t>& mended);
}  // namespace binary_codec

}  // namespace tovlex
