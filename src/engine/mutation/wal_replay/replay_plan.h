// ReplayPlan: the net effect of the log frames written after a checkpoint.
//
// Recovery folds every record of the window into one plan before it touches the graph: the last
// row image of each node, the last action on each relationship group, so a value rewritten many
// times is written to the graph once. What the final state alone would lose is kept beside it:
// a node deleted or re-created inside the window is "replaced" (the checkpointed node of that
// identity is an earlier incarnation and goes first), and every node carries a generation that
// grows at each deletion and marked re-creation, so a relationship written before its endpoint
// was deleted is not attached to a later node with the same identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex::wal_replay {

struct NodeKey {
  std::string node_type;
  Value id;
  friend bool operator==(const NodeKey& a, const NodeKey& b) {
    return a.node_type == b.node_type && a.id == b.id;
  }
};

// A relationship group: all relationships of one type from one node to another.
struct EdgeKey {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  friend bool operator==(const EdgeKey& a, const EdgeKey& b) {
    return a.connection_type == b.connection_type && a.source_type == b.source_type &&
           a.target_type == b.target_type && a.source_id == b.source_id &&
           a.target_id == b.target_id;
  }
  static EdgeKey of(const WalRelationshipIdentity& r) {
    return EdgeKey{r.connection_type, r.source_type, r.source_id, r.target_type, r.target_id};
  }
};

// Keyed per plan (the keys come from the log).
class ReplayKeyHash {
 public:
  ReplayKeyHash() noexcept;
  std::size_t operator()(const NodeKey& k) const noexcept;
  std::size_t operator()(const EdgeKey& k) const noexcept;

 private:
  SipKey key_;
};

struct NodeImage {
  Value title;
  WalPropertyList properties;
};

struct NodeEntry {
  NodeKey key;
  std::optional<std::vector<std::string>> labels;
  std::optional<NodeImage> image;
  std::uint64_t generation = 0;
  bool deleted = false;
  // Sticky: deleted or re-created somewhere in the window.
  bool replaced = false;
};

struct EdgeEntry {
  EdgeKey key;
  std::optional<WalPropertyList> properties;
  std::optional<std::vector<WalPropertyList>> parallel_edges;
  std::uint64_t source_generation = 0;
  std::uint64_t target_generation = 0;
  // Sticky: some action in the window removed the edge or replaced its group.
  bool removal_seen = false;
};

// The settings, schema declarations, series and vectors of the window. Each declaration key
// keeps its last record at the position where the key first appeared, so a declaration made and
// withdrawn inside the window reaches the graph only in its final form, once.
struct FieldAliasEntry {
  std::string node_type;
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
};

struct NodeTimeseriesEntry {
  NodeKey key;
  TimeSeries series;
};

// The net change of one node embedding store (node type, text column) over the window.
struct NodeStoreDelta {
  std::string node_type;
  std::string text_column;
  std::vector<EmbeddingEntry> entries;
  std::optional<std::string> metric;
  std::optional<std::string> model;
  std::uint64_t dimension = 0;
  // Whether the store exists at the end of the window.
  bool present = false;
  // Whether the window re-created or removed the store: the checkpointed vectors are dropped.
  bool reset = false;

  void clear_entries();
  void put(const EmbeddingEntry& entry);
  void remove(const Value& id);

 private:
  absl::flat_hash_map<Value, std::size_t, ValueHashSip> index_;
};

// Identity of a keyed declaration: its record kind and the fields that name what it declares.
struct DeclarationKey {
  std::uint32_t kind = 0;  // the record's variant index
  std::uint32_t subkind = 0;  // index kind; constraint kind * 2 + entity
  std::string type_name;
  std::string column;
  std::vector<std::string> properties;  // sorted, unique
  friend bool operator==(const DeclarationKey&, const DeclarationKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DeclarationKey& k) {
    return H::combine(std::move(h), k.kind, k.subkind, k.type_name, k.column, k.properties);
  }
  // The key of a keyed record; none for other kinds.
  static std::optional<DeclarationKey> of(const WalRecord& record);
};

struct DeclarationPlan {
  std::vector<FieldAliasEntry> field_aliases;
  std::vector<WalRecord> keyed;
  std::vector<NodeTimeseriesEntry> node_timeseries;
  std::vector<NodeStoreDelta> node_embeddings;

  bool empty() const noexcept {
    return field_aliases.empty() && keyed.empty() && node_timeseries.empty() &&
           node_embeddings.empty();
  }
  // Folds one declaration record; false for a kind that is not a declaration.
  bool fold(const WalRecord& record);
  // A node deleted later in the window takes its pending series and vectors with it.
  void purge_node(const NodeKey& key);

 private:
  // The store `change` makes anew or removes had its index dropped with it.
  void forget_node_vector_index(const wal::EmbeddingStoreChange& change);

  absl::flat_hash_map<std::string, std::size_t> alias_index_;
  absl::flat_hash_map<DeclarationKey, std::size_t> keyed_index_;
  absl::flat_hash_map<NodeKey, std::size_t, ReplayKeyHash> series_index_;
  absl::flat_hash_map<std::pair<std::string, std::string>, std::size_t> store_index_;
};

// Relationship embedding stores and the vectors of the groups the window touched. A store
// record replaces the store's settings (none: the store is dropped); a group's embedding
// record is its whole state, one cell per member in member order, so the last one counts.
// In log order: a group's topology, a store declaration, a group's full state, a group's patch.
using EdgeEmbeddingEvent = std::variant<wal::EdgeGroup, wal::RelationshipEmbeddingStore,
                                        wal::EdgeGroupEmbeddings, wal::EdgeGroupEmbeddingPatch>;

struct RelationshipEmbeddingPlan {
  // (connection type, text column) -> settings, none for a dropped store, in first-met order.
  std::vector<std::pair<std::pair<std::string, std::string>,
                        std::optional<wal::RelationshipStoreSettings>>>
      stores;
  std::vector<wal::EdgeGroupEmbeddings> groups;
  // The group records (topologies, full states, patches) and store records in log order; the
  // patches only make sense replayed in that order.
  std::vector<EdgeEmbeddingEvent> events;
  std::size_t patches = 0;

  bool empty() const noexcept { return stores.empty() && groups.empty() && patches == 0; }
  void observe_store(const wal::RelationshipEmbeddingStore& r);
  void observe_group(const wal::EdgeGroupEmbeddings& r);
};

class ReplayPlan {
 public:
  std::vector<NodeEntry> nodes;
  std::vector<EdgeEntry> edges;
  DeclarationPlan declarations;
  RelationshipEmbeddingPlan relationship_embeddings;
  std::uint64_t last_lsn = 0;

  // Folds one record of any kind.
  void observe(const WalRecord& record);

  NodeEntry& node_entry(const NodeKey& key);
  void upsert_edge(const EdgeKey& key, std::optional<WalPropertyList> properties);
  std::uint64_t node_generation(const NodeKey& key) const;
  bool node_deleted(const NodeKey& key) const;
  // Both endpoints not deleted and still at the generations the edge was written against.
  bool edge_endpoints_current(const EdgeEntry& edge, std::uint64_t source_generation,
                              std::uint64_t target_generation) const;

  bool empty() const noexcept {
    return nodes.empty() && edges.empty() && declarations.empty() &&
           relationship_embeddings.empty();
  }
  // The plan's entry of a relationship group, or null.
  const EdgeEntry* edge_entry(const EdgeKey& key) const;

 private:
  absl::flat_hash_map<NodeKey, std::size_t, ReplayKeyHash> node_index_;
  absl::flat_hash_map<EdgeKey, std::size_t, ReplayKeyHash> edge_index_;
};

}  // namespace tovlex::wal_replay
