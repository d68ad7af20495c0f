// Reading relationships during a query: as whole values, property by property, as a node's
// adjacency, and through the relationship filters that the planner pushes into pattern expansion.
//
// A relationship is a slot (its 32-bit index) with a source and a target node, a type key and a
// short stored list of (key, value) properties. Besides its stored properties every relationship
// answers `id` (its slot), `type` and `connection_type` (its type name), `start` / `start_id` and
// `end` / `end_id` (the id values of its end nodes). The provenance stamps "git_sha",
// "modified_by" and "updated_at" stay readable as r.git_sha but are never part of a relationship
// value.
//
// Filters are three-valued like WHERE: a comparison with a missing (Null) property is unknown,
// and NOT of unknown stays unknown, so a pushed-down `NOT r.a = 1` drops relationships without
// `a` exactly as the WHERE it came from would.
//
// Everything here only reads the graph and may run on the workers of a parallel region.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_compare.h"
#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/arc.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The names a relationship's stored properties may use for provenance stamps.
bool is_provenance_key_name(std::string_view name) noexcept;

// Slot `slot` as a value carrying `incarnation`, or nothing when the slot holds no relationship.
// Stored keys without a name and the provenance keys are left out of its properties. A type key
// missing from the interner is a broken invariant (InternalError). Holds the read pin while it
// copies the record.
std::optional<RelValue> relationship_value_for_slot(
    const DirGraph& graph, std::uint32_t slot,
    std::optional<RelationshipIncarnation> incarnation);

// Property `name` of the relationship `rel` (its slot in `edge`, its type, source and target),
// whose stored list is `properties`: a stored value other than Null, else the built-in field.
Value relationship_property_by_name(const DirGraph& graph, const EdgeRef& rel,
                                    std::span<const KeyValue> properties, std::string_view name);

// The built-in fields of `rel` whose type is named `type_name`; Null for any other name.
// relationship_builtin_name tells the names that have one.
bool relationship_builtin_name(std::string_view name) noexcept;
Value relationship_builtin_property(const DirGraph& graph, const EdgeRef& rel,
                                    std::string_view type_name, std::string_view name);

// A node's relationships in one direction, narrowed to one type when `has_type` is set. Where the
// graph keeps the type's relationships by node already (a memory or mapped graph's type table,
// once built) the cursor reads the node's slice of that table, in the order of the node's own
// list, instead of walking every relationship of the node. A walk of a node's whole list counts
// the relationships of other types it passed over; once this thread's walks of the type have
// passed over about a thirty-second of the graph's relationship slots (each read at a random
// place, about what reading thirty in order costs: the table's build reads every slot once), the
// table is built, and the walks after it read their slices. A write empties the graph's tables.
class TypedEdgeCursor {
 public:
  TypedEdgeCursor(EdgeCursor cursor, bool has_type, InternedKey type)
      : cursor_(std::move(cursor)), type_(type), has_type_(has_type) {}
  // The slice [begin, end) of `csr` (a table of `table`) for `node`, read backwards; `weights`
  // are the graph's edge records.
  TypedEdgeCursor(Arc<TypeAdjacency> table, const AdjacencyCsr& csr, std::uint32_t begin,
                  std::uint32_t end, std::uint32_t node, tovlex::Direction direction,
                  InternedKey type, const std::optional<EdgeData>* weights)
      : type_(type), has_type_(true), table_(std::move(table)), csr_(&csr), weights_(weights),
        begin_(begin), at_(end), node_(node),
        outgoing_(direction == tovlex::Direction::Outgoing) {}
  std::optional<EdgeRef> next() {
    if (csr_ != nullptr) {
      if (at_ == begin_) return std::nullopt;
      --at_;
      const std::uint32_t edge = csr_->edges[at_];
      const std::uint32_t peer = csr_->peers[at_];
      return EdgeRef{edge, outgoing_ ? node_ : peer, outgoing_ ? peer : node_, type_,
                     &*weights_[edge]};
    }
    while (auto e = cursor_.next()) {
      if (!has_type_ || e->connection_type == type_) return e;
      ++skipped_;
    }
    if (tally_graph_ != nullptr) settle_skipped();
    return std::nullopt;
  }

 private:
  EdgeCursor cursor_;
  InternedKey type_;
  bool has_type_;
  Arc<TypeAdjacency> table_;
  const AdjacencyCsr* csr_ = nullptr;
  const std::optional<EdgeData>* weights_ = nullptr;
  std::uint32_t begin_ = 0;
  std::uint32_t at_ = 0;
  std::uint32_t node_ = 0;
  bool outgoing_ = true;
  // The memory or mapped graph whose type table a walk of many other types' entries pays for.
  const GraphBackend* tally_graph_ = nullptr;
  std::uint64_t skipped_ = 0;

  friend TypedEdgeCursor edges_directed_typed(const GraphBackend&, std::uint32_t, tovlex::Direction,
                                              bool, InternedKey);
  // Adds the entries of other types this walk passed over to the thread's tally of the type, and
  // builds the type's table once the walks together have read about what building it reads.
  void settle_skipped();
};

// Walks the adjacency links on the in-memory backends and the disk graph's adjacency on disk; an
// index that holds no node gives an empty walk.
TypedEdgeCursor edges_directed_typed(const GraphBackend& backend, std::uint32_t node,
                                     tovlex::Direction direction, bool has_type, InternedKey type);

// Ordering tests of a relationship filter. Values without an order between them give False when
// both are numbers (a NaN is involved) and Unknown otherwise. The left value is never Null (the
// filter answers Unknown for a Null property before it compares).
tovlex::Truth value_gt(const Value& left, const Value& right) noexcept;
tovlex::Truth value_ge(const Value& left, const Value& right) noexcept;
tovlex::Truth value_lt(const Value& left, const Value& right) noexcept;
tovlex::Truth value_le(const Value& left, const Value& right) noexcept;

// One property test of a filter: `property op constant`. Unknown when the property is Null;
// equality as in WHERE; the string tests are byte-wise and False when either side is not text.
tovlex::Truth edge_property_truth(const Value& property, EdgeFilterPredicate::Op op,
                          const Value& constant);

// The truth of a filter for one relationship. `properties` is the relationship's stored list and
// `peer` the node bound to the filter's peer variable (none when that variable is unbound, which
// leaves the peer tests unknown).
tovlex::Truth edge_filter_truth(const DirGraph& graph, const EdgeFilterPredicate& predicate,
                        const EdgeRef& rel, std::span<const KeyValue> properties,
                        std::optional<std::uint32_t> peer);

// Whether the relationship passes the filter: only a True answer lets it through.
inline bool edge_filter_passes(const DirGraph& graph, const EdgeFilterPredicate& predicate,
                               const EdgeRef& rel, std::span<const KeyValue> properties,
                               std::optional<std::uint32_t> peer) {
  return edge_filter_truth(graph, predicate, rel, properties, peer) == tovlex::Truth::True;
}

}  // namespace tovlex::cypher
