#include "engine/mutation/bulk/relationship_replacement.h"

#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/endpoint_resolution.h"
#include "engine/session/rollback_guard.h"

namespace tovlex::bulk {

namespace {

// The distinct source ids of the input, in first-seen order; missing cells are passed over.
std::vector<Value> distinct_source_ids(const DataFrame& frame, std::size_t column) {
  std::vector<Value> out;
  absl::flat_hash_set<Value, IndexKeyHash> seen;
  const FrameColumn& ids = frame.columns()[column];
  for (std::size_t r = 0; r < frame.row_count(); ++r) {
    std::optional<Value> id = DataFrame::value_at(ids, r);
    if (!id || id->is_null()) continue;
    if (seen.insert(*id).second) out.push_back(std::move(*id));
  }
  return out;
}

// The relationships of the type leaving the named source nodes.
std::vector<std::uint32_t> outgoing_of_type(const DirGraph& g, std::string_view source_type,
                                            std::span<const Value> ids,
                                            std::string_view connection_type) {
  std::vector<std::uint32_t> out;
  if (!node_type_known(g, source_type)) return out;
  const InternedKey type = InternedKey::from_name(connection_type);
  PinGuard pin = g.backend.pin_reads();
  for (const Value& id : ids) {
    // Every node holding the id: the load connects each of them.
    for (std::uint32_t node : g.lookup_all_by_id(source_type, id)) {
      EdgeCursor cursor = g.backend.edges_directed(node, Direction::Outgoing);
      while (std::optional<EdgeRef> e = cursor.next())
        if (e->connection_type == type) out.push_back(e->edge);
    }
  }
  return out;
}

}  // namespace

ConnectionUpsertResult replace_edge_rows(DirGraph& graph, DataFrame data,
                                         std::string_view connection_type,
                                         std::string_view source_type,
                                         std::string_view source_id_field,
                                         std::string_view target_type,
                                         std::string_view target_id_field,
                                         std::optional<std::string_view> source_title_field,
                                         std::optional<std::string_view> target_title_field,
                                         std::optional<std::string_view> conflict_handling) {
  const DiskOperationScope operation(graph);
  intern_edge_load_names(graph, data, connection_type, source_type, target_type);
  const std::optional<std::size_t> source_column = data.column_position(source_id_field);
  if (!source_column) return missing_column("Source", source_id_field, data);
  if (!data.column_position(target_id_field))
    return missing_column("Target", target_id_field, data);
  auto parsed = parse_conflict_handling(conflict_handling);
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);

  // The load's own checks (constraints on the relationship rows and on endpoint titles) run
  // inside add_connections before it writes; the removal below is undone when it refuses.
  const std::vector<Value> sources = distinct_source_ids(data, *source_column);

  // From here on every change is journaled: a failure anywhere puts back the removed
  // relationships and the stubs, so a failed replacement loses nothing.
  session::WriteGuard guard = session::WriteGuard::begin(graph, session::WriteGuardKind::Journal);
  ConnectionUpsertResult result;
  try {
    const std::vector<std::uint32_t> doomed =
        outgoing_of_type(graph, source_type, sources, connection_type);
    for (std::uint32_t edge : doomed) graph.remove_edge(edge);
    if (!doomed.empty()) graph.invalidate_edge_type_caches();
    result = add_connections(graph, std::move(data), connection_type, source_type,
                             source_id_field, target_type, target_id_field, source_title_field,
                             target_title_field, conflict_handling, std::nullopt);
  } catch (...) {
    guard.rollback(graph);
    throw;
  }
  if (std::holds_alternative<std::string>(result)) {
    // The typed violation left by the load travels with its message through the rollback.
    std::optional<std::pair<std::string, EngineError>> violation =
        std::move(graph.pending_constraint_violation);
    guard.rollback(graph);
    graph.pending_constraint_violation = std::move(violation);
    return result;
  }
  guard.commit(graph);
  return result;
}

}  // namespace tovlex::bulk
