/*
 * Turns relationship slots into values, walks a node's relationships and decides pushed-down
 * filters. A walk starts in edges_directed_typed, which reads the type's table if it is built,
 * else the disk graph's own typed walk, else the node's whole list; settle_skipped feeds what such
 * a list walk passed over to a tally that can get the table built for later walks. A filter enters
 * at edge_filter_truth, which recurses over the predicate tree, fetches properties by name and
 * hands them to edge_property_truth and the value comparisons. Unknown is carried up through that
 * recursion, and edge_filter_passes turns it into a rejection.
 */
#include "engine/languages/cypher/executor/relationship_reads.h"

#include <algorithm>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/graph/storage/typed_table_rule.h"
#include "engine/languages/cypher/executor/match_clause/typed_walk_tally.h"
#include "engine/languages/cypher/executor/node_reads.h"

namespace tovlex::cypher {

namespace {

using EdgeOp = EdgeFilterPredicate::Op;

// Ordering operators on values without an order between them: a NaN among numbers makes the
// test false, any other pairing leaves it unknown.
tovlex::Truth incomparable_truth(const Value& left, const Value& right) noexcept {
  // The difference shows under NOT: 1 < NaN is False, so its negation is True, while 1 < 'a' is
  // Unknown and its negation stays Unknown.
  return left.is_number() && right.is_number() ? tovlex::Truth::False : tovlex::Truth::Unknown;
}

// Null never gets here from edge_property_truth, which answers Unknown first, so False means a
// value that is present but not text. An empty constant matches every text under all three
// operators. Any operator other than StartsWith and EndsWith is taken as Contains, so callers must
// pass string operators only.
tovlex::Truth string_test(const Value& property, EdgeOp op, const Value& constant) {
  if (!property.is_string() || !constant.is_string()) return tovlex::Truth::False;
  const std::string_view text = property.as_str();
  const std::string_view part = constant.as_str();
  switch (op) {
    case EdgeOp::StartsWith: return truth_of(text.starts_with(part));
    case EdgeOp::EndsWith: return truth_of(text.ends_with(part));
    default: return truth_of(text.find(part) != std::string_view::npos);  // Contains
  }
}

// Kleene conjunction and disjunction: a decisive member settles the answer, otherwise any
// unknown member leaves it unknown.
template <class Eval>
tovlex::Truth all_of_truth(const std::vector<EdgeFilterPredicate>& items, Eval&& eval) {
  // An empty list is True. An Unknown is only noted, because a later False still decides:
  // [Unknown, False] gives False, [Unknown, True] gives Unknown.
  tovlex::Truth out = tovlex::Truth::True;
  for (const EdgeFilterPredicate& item : items) {
    const tovlex::Truth t = eval(item);
    if (t == tovlex::Truth::False) return tovlex::Truth::False;
    if (t == tovlex::Truth::Unknown) out = tovlex::Truth::Unknown;
  }
  return out;
}

template <class Eval>
tovlex::Truth any_of_truth(const std::vector<EdgeFilterPredicate>& items, Eval&& eval) {
  // The mirror of all_of_truth: an empty list is False, [Unknown, True] gives True and [Unknown,
  // False] gives Unknown.
  tovlex::Truth out = tovlex::Truth::False;
  for (const EdgeFilterPredicate& item : items) {
    const tovlex::Truth t = eval(item);
    if (t == tovlex::Truth::True) return tovlex::Truth::True;
    if (t == tovlex::Truth::Unknown) out = tovlex::Truth::Unknown;
  }
  return out;
}

// An unbound peer must not answer False, or a negated peer test would let every relationship
// through.
tovlex::Truth peer_truth(std::uint32_t end, std::optional<std::uint32_t> peer) noexcept {
  return peer ? truth_of(end == *peer) : tovlex::Truth::Unknown;
}

}  // namespace

bool is_provenance_key_name(std::string_view name) noexcept {
  return name == "git_sha" || name == "modified_by" || name == "updated_at";
}

std::optional<RelValue> relationship_value_for_slot(
    const DirGraph& graph, std::uint32_t slot,
    std::optional<RelationshipIncarnation> incarnation) {
  // Taken before the record is looked up and held until return, because the loop below copies
  // names and values out of the record that the backend hands back by pointer.
  PinGuard pin = graph.backend.pin_reads();
  auto ends = graph.backend.edge_endpoints(slot);
  if (!ends) return std::nullopt;
  const EdgeData* record = graph.backend.edge_record(slot);
  if (record == nullptr) return std::nullopt;
  std::vector<PropEntry> entries;
  entries.reserve(record->properties.size());
  for (const auto& [key, value] : record->properties) {
    const std::string* name = graph.interner.find(key);
    if (name == nullptr || is_provenance_key_name(*name)) continue;
    entries.push_back({*name, value});
  }
  return RelValue(slot, ends->first, ends->second, graph.interner.resolve(record->connection_type),
                  PropMap::from_entries(std::move(entries)), incarnation);
}

// These are the seven names relationship_builtin_property answers; the two lists must change
// together, or a field would be readable without being reported here.
bool relationship_builtin_name(std::string_view name) noexcept {
  return name == "id" || name == "type" || name == "connection_type" || name == "start" ||
         name == "start_id" || name == "end" || name == "end_id";
}

Value relationship_builtin_property(const DirGraph& graph, const EdgeRef& rel,
                                    std::string_view type_name, std::string_view name) {
  if (name == "id") return Value::int64(rel.edge);
  if (name == "type" || name == "connection_type") return Value::string(type_name);
  if (name == "start" || name == "start_id") return node_id_value(graph.backend, rel.source);
  if (name == "end" || name == "end_id") return node_id_value(graph.backend, rel.target);
  return Value::null();
}

Value relationship_property_by_name(const DirGraph& graph, const EdgeRef& rel,
                                    std::span<const KeyValue> properties, std::string_view name) {
  const InternedKey key = InternedKey::from_name(name);
  for (const auto& [k, v] : properties) {
    if (k != key) continue;
    if (!v.is_null()) return v;
    // The first entry with the key settles the search. With a stored `type` of "x" the answer is
    // "x"; with a stored `type` of Null it is the name of the relationship's type.
    break;
  }
  // Absent, or stored as Null: a property named like a built-in field does not hide the field.
  return relationship_builtin_property(graph, rel, graph.interner.resolve(rel.connection_type),
                                       name);
}

namespace {

// The type table of `type` when the memory or mapped graph under `backend` holds it built and its
// slices read backwards give the nodes' own lists; with the graph's edge records. Nothing is built.
struct BuiltTypeTable {
  Arc<TypeAdjacency> table;
  // Indexed by relationship slot and not owned: the graph must outlive this struct and the cursor
  // made from it.
  const std::optional<EdgeData>* weights = nullptr;
};

template <class Graph>
std::optional<BuiltTypeTable> built_table_of(const Graph& graph, const GraphBackend& backend,
                                             InternedKey type) {
  // The caches sit behind their own locks and are filled through shared references; a cache
  // nobody filled is passed over without its lock.
  if (!const_cast<Graph&>(graph).type_adjacency_cache().maybe_filled()) return std::nullopt;
  // A cache that has been filled may still lack this type's table, so the lookup can come back
  // empty.
  std::optional<Arc<TypeAdjacency>> built = built_type_adjacency(backend, type);
  if (!built) return std::nullopt;
  return BuiltTypeTable{std::move(*built), graph.graph.edge_weights()};
}

std::optional<BuiltTypeTable> built_type_table(const GraphBackend& backend, InternedKey type) {
  const GraphBackend& inner = backend.innermost();
  if (const MemoryGraph* m = inner.as_memory()) return built_table_of(*m, backend, type);
  if (const MappedGraph* m = inner.as_mapped()) return built_table_of(*m, backend, type);
  return std::nullopt;
}

}  // namespace

TypedEdgeCursor edges_directed_typed(const GraphBackend& backend, std::uint32_t node,
                                     tovlex::Direction direction, bool has_type, InternedKey type) {
  // The type is handed on but has no effect, since the cursor compares types only when has_type is
  // set.
  if (!has_type) return TypedEdgeCursor(backend.edges_directed(node, direction), false, type);
  if (std::optional<BuiltTypeTable> built = built_type_table(backend, type)) {
    const AdjacencyCsr& csr =
        direction == tovlex::Direction::Outgoing ? built->table->outgoing : built->table->incoming;
    // A slice is used only if reading it from its end gives the order of the node's own list;
    // otherwise the order of results would change once the table is built.
    if (csr.descending_is_list_order) {
      // The cursor starts at `end` and steps down before each read: for the slice [4, 7) it reads
      // 6, 5, 4 and stops. An empty slice stops at once.
      const auto [begin, end] = csr.range_of(node);
      const std::optional<EdgeData>* weights = built->weights;
      // `csr` refers into the table that the Arc holds, so it stays valid when the Arc moves into
      // the cursor, which then keeps the table alive for the walk.
      return TypedEdgeCursor(std::move(built->table), csr, begin, end, node, direction, type,
                             weights);
    }
  }
  // A disk graph narrows its walk to the type itself, without handing out the other types'
  // relationships first.
  if (const DiskGraph* disk = backend.innermost().as_disk()) {
    // No tally graph is set here, so a disk walk never asks for a type table.
    return TypedEdgeCursor(EdgeCursor::disk(disk->edge_iter_typed(node, direction, type)), true,
                           type);
  }
  TypedEdgeCursor cursor(backend.edges_directed(node, direction), true, type);
  const GraphBackend& inner = backend.innermost();
  // settle_skipped relies on this test: a set tally_graph_ is either a memory or a mapped graph.
  // The cursor keeps a plain pointer, so the backend must outlive it.
  if (inner.as_memory() != nullptr || inner.as_mapped() != nullptr) cursor.tally_graph_ = &inner;
  return cursor;
}

// Called by next() when a whole-list walk reaches its end, so a cursor dropped earlier adds
// nothing to the tally.
void TypedEdgeCursor::settle_skipped() {
  const GraphBackend& inner = *tally_graph_;
  // Cleared first so that a further next() after the end does not count the same walk twice.
  tally_graph_ = nullptr;
  if (skipped_ == 0) return;
  const GraphSlots& graph = inner.as_memory() != nullptr
                               ? static_cast<const GraphSlots&>(*inner.as_memory())
                               : static_cast<const GraphSlots&>(*inner.as_mapped());
  // The tally is kept by graph serial and type. With a bound of about a thirty-second of the
  // slots, a graph of 64,000 slots gets the table after about 2,000 entries passed over. The
  // returned table is dropped here: the call is made to fill the cache that edges_directed_typed
  // looks in.
  if (tally_skipped_entries(graph.serial(), type_, skipped_,
                            typed_table_bound(graph.graph.edge_slot_count()))) shared_type_adjacency(inner, type_);
  skipped_ = 0;
}

tovlex::Truth value_gt(const Value& left, const Value& right) noexcept {
  const CompareOutcome c = value_compare(left, right);
  if (c == CompareOutcome::Incomparable) return incomparable_truth(left, right);
  return truth_of(c == CompareOutcome::Greater);
}

tovlex::Truth value_ge(const Value& left, const Value& right) noexcept {
  const CompareOutcome c = value_compare(left, right);
  // Must come before the test below: Incomparable is also not Less, so NaN >= 1 would otherwise be
  // True.
  if (c == CompareOutcome::Incomparable) return incomparable_truth(left, right);
  return truth_of(c != CompareOutcome::Less);
}

tovlex::Truth value_lt(const Value& left, const Value& right) noexcept {
  const CompareOutcome c = value_compare(left, right);
  if (c == CompareOutcome::Incomparable) return incomparable_truth(left, right);
  return truth_of(c == CompareOutcome::Less);
}

tovlex::Truth value_le(const Value& left, const Value& right) noexcept {
  const CompareOutcome c = value_compare(left, right);
  // Needed for the same reason as in value_ge, since Incomparable is also not Greater.
  if (c == CompareOutcome::Incomparable) return incomparable_truth(left, right);
  return truth_of(c != CompareOutcome::Greater);
}

tovlex::Truth edge_property_truth(const Value& property, EdgeOp op, const Value& constant) {
  // Comes before the switch so that Null gives Unknown for every operator, the string tests
  // included, which would otherwise answer False.
  if (property.is_null() || constant.is_null()) return tovlex::Truth::Unknown;
  switch (op) {
    case EdgeOp::Eq: return value_equals_ternary(property, constant);
    // Negating the three-valued equality keeps an Unknown comparison Unknown instead of making it
    // "not equal".
    case EdgeOp::Ne: return truth_not(value_equals_ternary(property, constant));
    case EdgeOp::Gt: return value_gt(property, constant);
    case EdgeOp::Ge: return value_ge(property, constant);
    case EdgeOp::Lt: return value_lt(property, constant);
    case EdgeOp::Le: return value_le(property, constant);
    case EdgeOp::StartsWith:
    case EdgeOp::Contains:
    case EdgeOp::EndsWith: return string_test(property, op, constant);
  }
  return tovlex::Truth::Unknown;
}

tovlex::Truth edge_filter_truth(const DirGraph& graph, const EdgeFilterPredicate& predicate,
                        const EdgeRef& rel, std::span<const KeyValue> properties,
                        std::optional<std::uint32_t> peer) {
  using P = EdgeFilterPredicate;
  // Members of And, Or and Not are judged against the same relationship, properties and peer as
  // the whole filter.
  auto eval = [&](const P& p) { return edge_filter_truth(graph, p, rel, properties, peer); };
  return std::visit(
      [&](const auto& k) -> tovlex::Truth {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::True>) {
          return tovlex::Truth::True;
        } else if constexpr (std::is_same_v<K, P::False>) {
          return tovlex::Truth::False;
        } else if constexpr (std::is_same_v<K, P::TypeIn>) {
          // An empty type list matches nothing.
          return truth_of(std::find(k.types.begin(), k.types.end(), rel.connection_type) !=
                          k.types.end());
        } else if constexpr (std::is_same_v<K, P::Property>) {
          // The lookup falls back to built-in fields, so they can be filtered too: for slot 12
          // with no stored `id`, `r.id >= 10` reads Int64 12 and is True. A name found nowhere
          // reads as Null and gives Unknown.
          return edge_property_truth(relationship_property_by_name(graph, rel, properties, k.prop),
                                     k.op, k.value);
        } else if constexpr (std::is_same_v<K, P::StartNodeIsPeer>) {
          return peer_truth(rel.source, peer);
        } else if constexpr (std::is_same_v<K, P::EndNodeIsPeer>) {
          return peer_truth(rel.target, peer);
        } else if constexpr (std::is_same_v<K, P::StartNodeIs>) {
          return truth_of(rel.source == k.node);
        } else if constexpr (std::is_same_v<K, P::EndNodeIs>) {
          return truth_of(rel.target == k.node);
        } else if constexpr (std::is_same_v<K, P::And>) {
          return all_of_truth(k.items, eval);
        } else if constexpr (std::is_same_v<K, P::Or>) {
          return any_of_truth(k.items, eval);
        } else {
          // A predicate kind added without a branch above stops the build here instead of being
          // evaluated as Not.
          static_assert(std::is_same_v<K, P::Not>);
          return truth_not(eval(*k.operand));
        }
      },
      predicate.kind);
}

}  // namespace tovlex::cypher
