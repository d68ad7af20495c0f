/*
 * Drives one DELETE through a single DeleteRun, whose two ordered sets of node and edge slots are
 * the state its steps share. collect_row sorts what each row names into those sets, and the
 * collectors for paths, values and lists end in the same node and relationship collectors. Only
 * when the last row is in do check_plain_delete or add_attached_relationships run, since both
 * depend on complete sets. remove then empties the sets into the graph, relationships before
 * nodes, and updates the counters.
 */
#include "engine/languages/cypher/executor/write/delete_clause.h"

#include <limits>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/vector_index_loss.h"
#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail_delete(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// A set that remembers the order of first insertion, so that checks and removals visit the
// entries in the order the rows named them.
class OrderedSet {
 public:
  // Returns true only for a first insertion, which lets collectors skip checks for a repeat.
  // Inserting 7, 3, 7 returns true, true, false and leaves the order 7, 3.
  bool insert(std::uint32_t v) {
    if (!seen_.insert(v).second) return false;
    order_.push_back(v);
    return true;
  }
  bool contains(std::uint32_t v) const { return seen_.contains(v); }
  const std::vector<std::uint32_t>& items() const { return order_; }

 private:
  absl::flat_hash_set<std::uint32_t> seen_;
  std::vector<std::uint32_t> order_;
};

// Serves one clause: the sets are never cleared, and the graph and context are held by reference,
// so both must outlive the run.
class DeleteRun {
 public:
  DeleteRun(DirGraph& graph, const WriteContext& ctx) : graph_(graph), ctx_(ctx) {}

  // Only bare variables are accepted, so an expression such as n.prop throws. A name is looked up
  // as a node, relationship, path and then projected value, and the first hit decides.
  void collect_row(const DeleteClause& clause, const ResultRow& row) {
    for (const Expression& expr : clause.expressions) {
      const auto* var = expr.as<Expression::Variable>();
      if (var == nullptr) fail_delete(fmt::format("DELETE expects variable names, got {}", debug_text(expr)));
      const std::string& name = var->name;
      if (std::optional<std::uint32_t> node = row.node_binding(name)) {
        collect_node(*node);
      } else if (const EdgeBinding* edge = row.edge_binding(name)) {
        collect_relationship_binding(name, *edge);
      } else if (const PathBinding* path = row.path_binding(name)) {
        collect_path(name, *path);
      } else if (const Value* value = row.projected_value(name)) {
        collect_value(name, *value);
      }
      // A name the row does not bind (an unmatched OPTIONAL MATCH) deletes nothing.
    }
  }

  // Needs the sets of all rows, because a relationship may be named in a later row than its node.
  // With (a)-[r]->(b), DELETE a throws since r is not in the set, while DELETE a, r passes in
  // either order.
  void check_plain_delete() {
    std::uint64_t counter = 0;
    for (std::uint32_t node : nodes_.items()) {
      periodic_deadline_check(ctx_.limits, counter++);
      // Both directions count: an incoming relationship would lose its end just as an outgoing one
      // would.
      for (tovlex::Direction d : {tovlex::Direction::Outgoing, tovlex::Direction::Incoming}) {
        EdgeCursor cursor = graph_.backend.edges_directed(node, d);
        while (std::optional<EdgeRef> e = cursor.next()) {
          if (!edges_.contains(e->edge))
            fail_delete(fmt::format(
                "Cannot delete node '{}' because it still has relationships. Use DETACH DELETE to "
                "delete the node and all its relationships.",
                node_display_name(graph_, node)));
        }
      }
    }
  }

  // A relationship between two doomed nodes is met from both ends, but the set keeps it once, so
  // it is removed and counted once.
  void add_attached_relationships() {
    for (std::uint32_t node : nodes_.items()) {
      for (tovlex::Direction d : {tovlex::Direction::Outgoing, tovlex::Direction::Incoming}) {
        EdgeCursor cursor = graph_.backend.edges_directed(node, d);
        while (std::optional<EdgeRef> e = cursor.next()) edges_.insert(e->edge);
      }
    }
  }

  void remove(MutationStats& stats) {
    // Every slot to be freed moves to its next generation; an exhausted slot refuses the whole
    // clause before anything changes.
    if (const RelationshipIdentity* identity = ctx_.identities.get()) {
      // Checking and advancing are separate loops: in a joint loop, a refusal at the second slot
      // would leave the first already advanced. One more step from the 32-bit maximum would wrap
      // to 0 and make generations repeat.
      for (std::uint32_t edge : edges_.items()) {
        if (identity->generation(edge) == std::numeric_limits<std::uint32_t>::max())
          fail_delete(fmt::format("relationship slot {} incarnation overflow", edge));
      }
      for (std::uint32_t edge : edges_.items()) ctx_.identities->advance_generation(edge);
    }
    std::uint64_t removed_edges = 0;
    for (std::uint32_t edge : edges_.items()) {
      // Counts only the removals the graph confirms, so an edge that is already gone does not
      // inflate the statistics.
      if (graph_.remove_edge(edge)) ++removed_edges;
    }
    stats.relationships_deleted += removed_edges;
    if (removed_edges > 0) graph_.invalidate_edge_type_caches();
    if (nodes_.items().empty()) return;
    // Only live nodes count: a node an earlier clause of the statement already removed is gone.
    RemovedNodeSet doomed;
    {
      PinGuard pin = graph_.backend.pin_reads();
      // Collects under a read pin that ends with this block, before remove_nodes changes the
      // graph.
      for (std::uint32_t node : nodes_.items())
        if (graph_.backend.node_type_of(node)) doomed.insert(node);
    }
    if (doomed.empty()) return;
    const NodeRemovalCounts counts = graph_.remove_nodes(doomed);
    stats.nodes_deleted += counts.nodes;
    // Adds to the count above instead of replacing it: the relationships in the set are already
    // gone by now, so these are further ones that went with the nodes.
    stats.relationships_deleted += counts.relationships;
  }

 private:
  // The early return means the write scope is checked once per node, however many rows name it.
  void collect_node(std::uint32_t node) {
    if (!nodes_.insert(node)) return;
    if (const WriteScope* scope = ctx_.write_scope()) {
      // A node an earlier clause already removed has no type and nothing left to write.
      const std::string type = node_type_name(graph_, node);
      if (!type.empty()) write_scope_check(scope, type);
    }
  }

  // Inserting before checking is harmless, because a failed check throws and ends the run before
  // remove is reached.
  void collect_relationship_binding(std::string_view name, const EdgeBinding& edge) {
    if (!edges_.insert(edge.edge)) return;
    require_current_relationship(ctx_.identities.get(), name, edge.edge, edge.stamp);
    check_edge_write_scope(graph_, ctx_.write_scope(), edge);
  }

  // A step gives its edge slot but not the stored direction, so the endpoints are read from the
  // backend to build a full binding. A path of two steps yields two relationships and three nodes,
  // the start plus one per step.
  void collect_path(std::string_view name, const PathBinding& path) {
    for (std::size_t i = 0; i < path.steps.size(); ++i) {
      const PathStep& step = path.steps[i];
      std::optional<std::pair<std::uint32_t, std::uint32_t>> ends;
      {
        PinGuard pin = graph_.backend.pin_reads();
        ends = graph_.backend.edge_endpoints(step.edge);
      }
      if (!ends) fail_delete(fmt::format("Relationship in '{}' no longer exists", name));
      std::optional<RelationshipIncarnation> stamp;
      if (const RelationshipIncarnation* s = path.stamp(i)) stamp = *s;
      collect_relationship_binding(name, EdgeBinding{stamp, ends->first, ends->second, step.edge});
    }
    // A binding that stands for a list of relationships names no nodes, so its nodes must not be
    // deleted.
    if (path.relationship_list) return;
    collect_node(path.start);
    for (const PathStep& step : path.steps) collect_node(step.node);
  }

  // Recurses through lists, so [n, [r, null]] collects n and r. Null and scalar values fall to the
  // default and delete nothing.
  void collect_value(std::string_view name, const Value& value) {
    switch (value.tag()) {
      case ValueTag::NodeRef: collect_node(value.as_node_ref()); return;
      case ValueTag::Node: collect_node(value.as_node().id); return;
      case ValueTag::Relationship: collect_relationship_value(name, value.as_rel()); return;
      case ValueTag::Path: {
        const PathValue& path = value.as_path();
        for (const RelValue& rel : path.rels) collect_relationship_value(name, rel);
        for (const NodeValue& node : path.nodes) collect_node(node.id);
        return;
      }
      case ValueTag::List:
        for (const Value& item : value.as_list()) collect_value(name, item);
        return;
      default: return;
    }
  }

  // Unlike a row binding, a value carries its own end ids, so it is resolved against the stored
  // edge before the scope check.
  void collect_relationship_value(std::string_view name, const RelValue& rel) {
    if (!edges_.insert(rel.id)) return;
    const EdgeBinding binding = resolve_relationship_value(graph_, name, rel, ctx_.identities.get());
    check_edge_write_scope(graph_, ctx_.write_scope(), binding);
  }

  DirGraph& graph_;
  const WriteContext& ctx_;
  OrderedSet nodes_;
  OrderedSet edges_;
};

}  // namespace

std::string node_display_name(const DirGraph& graph, std::uint32_t node) {
  PinGuard pin = graph.backend.pin_reads();
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return "unknown";
  const auto as_text = [](const Value& v) {
    return v.is_string() ? std::string(v.as_str()) : v.to_display_string();
  };
  // A null name counts as absent and falls through to the title, as a null title falls through to
  // the index.
  if (std::optional<Value> name = view->property(InternedKey::from_name("name"));
      name && !name->is_null())
    return as_text(*name);
  if (std::optional<Value> title = graph.backend.node_title(node); title && !title->is_null())
    return as_text(*title);
  return fmt::format("index {}", node);
}

EdgeBinding resolve_relationship_value(const DirGraph& graph, std::string_view variable,
                                       const RelValue& rel, const RelationshipIdentity* identity) {
  // Without an identity table the generation checks are skipped and only the endpoint comparison
  // below applies.
  if (identity != nullptr) {
    if (!rel.incarnation)
      fail_delete(fmt::format("Relationship value '{}' was not bound by this statement", variable));
    if (!relationship_incarnation_is_current(identity, rel))
      fail_delete(fmt::format(kStaleRelationshipText, variable));
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ends;
  {
    PinGuard pin = graph.backend.pin_reads();
    ends = graph.backend.edge_endpoints(rel.id);
  }
  // Both ends must match in direction: a value naming 4 to 7 is refused if the slot now holds 4 to
  // 9, or 7 to 4.
  if (!ends || ends->first != rel.start_id || ends->second != rel.end_id)
    fail_delete(fmt::format("Relationship '{}' no longer occupies the storage slot it names", variable));
  return EdgeBinding{rel.incarnation, rel.start_id, rel.end_id, rel.id};
}

void execute_delete(DirGraph& graph, const DeleteClause& clause, const std::vector<ResultRow>& rows,
                    MutationStats& stats, const WriteContext& ctx) {
  DeleteRun run(graph, ctx);
  // Taking a vector out of a store drops the store's HNSW index: the user is told which.
  const std::vector<IndexedVectorStore> indexed = indexed_vector_stores(graph);
  std::uint64_t counter = 0;
  for (const ResultRow& row : rows) {
    periodic_deadline_check(ctx.limits, counter++);
    run.collect_row(clause, row);
  }
  if (clause.detach) {
    run.add_attached_relationships();
  } else {
    run.check_plain_delete();
  }
  run.remove(stats);
  // Compares the list taken before the removal with the graph as it is now, so this must follow
  // remove. A refused DELETE throws earlier and leaves no warning.
  for (std::string& warning : lost_vector_index_warnings(graph, indexed))
    note_write_warning(*ctx.notes, std::move(warning));
}

}  // namespace tovlex::cypher
