#include "engine/languages/cypher/executor/result_rows.h"

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/relationship_reads.h"

namespace tovlex::cypher {

namespace {

Value map_entry(const Arc<PropMap>& map, std::string_view name) {
  const Value* v = map->get(name);
  return v ? *v : Value::null();
}

// p of a value a projection bound to the variable: an entry of a map, a property of a node or
// relationship value, a property of a referenced node. The eager projection answers v.p on such
// values the same way.
Value projected_property(const DirGraph& graph, const Value& value, std::string_view name) {
  switch (value.tag()) {
    case ValueTag::Map: return map_entry(value.as_map(), name);
    case ValueTag::Node: return map_entry(value.as_node().properties, name);
    case ValueTag::Relationship: return map_entry(value.as_rel().properties, name);
    case ValueTag::NodeRef: {
      std::optional<NodeView> view = graph.backend.node_view(value.as_node_ref());
      return view ? node_property_with_aliases(*view, name, graph) : Value::null();
    }
    default: return Value::null();
  }
}

Value property_access_value(const ResultRow& row, const Expression::PropertyAccess& access,
                            const DirGraph& graph) {
  if (std::optional<std::uint32_t> node = row.node_binding(access.variable)) {
    std::optional<NodeView> view = graph.backend.node_view(*node);
    return view ? node_property_with_aliases(*view, access.property, graph) : Value::null();
  }
  if (const EdgeBinding* edge = row.edge_binding(access.variable))
    return relationship_property_value(graph, *edge, access.property);
  if (const Value* projected = row.projected_value(access.variable))
    return projected_property(graph, *projected, access.property);
  return Value::null();
}

Value variable_value(const ResultRow& row, const Expression::Variable& var,
                     const DirGraph& graph) {
  if (std::optional<std::uint32_t> node = row.node_binding(var.name))
    return node_id_value(graph.backend, *node);
  if (const Value* projected = row.projected_value(var.name)) return *projected;
  return Value::null();
}

std::vector<Value> finished_row(const LazyResultTable& table, const DirGraph& graph,
                                std::uint64_t index) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<Value> values = lazy_row_values(table.rows[index], table.items, graph);
  for (Value& v : values) materialize_result_value(v);
  return values;
}

}  // namespace

void check_result_graph_identity(const LazyResultTable& table, const DirGraph& graph) {
  check_result_graph_identity(table, graph.instance_id, graph.change_counter);
}

std::vector<Value> result_row_values(const LazyResultTable& table, const DirGraph& graph,
                                     std::uint64_t index) {
  check_result_graph_identity(table, graph);
  check_result_row_index(table.rows.size(), index);
  return finished_row(table, graph, index);
}

std::vector<std::vector<Value>> result_rows_slice(const LazyResultTable& table,
                                                  const DirGraph& graph, std::uint64_t start,
                                                  std::uint64_t end) {
  check_result_graph_identity(table, graph);
  check_result_row_range(table.rows.size(), start, end);
  std::vector<std::vector<Value>> out;
  out.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) out.push_back(finished_row(table, graph, i));
  return out;
}

std::vector<Value> lazy_row_values(const ResultRow& row, std::span<const ReturnItem> items,
                                   const DirGraph& graph) {
  std::vector<Value> values;
  values.reserve(items.size());
  for (const ReturnItem& item : items) {
    if (const auto* access = item.expression.as<Expression::PropertyAccess>())
      values.push_back(property_access_value(row, *access, graph));
    else if (const auto* var = item.expression.as<Expression::Variable>())
      values.push_back(variable_value(row, *var, graph));
    else
      values.push_back(Value::null());
  }
  noderefs::NodeValueCache cache;
  for (Value& v : values)
    if (std::optional<Value> fresh = noderefs::rebind_value(graph, v, cache)) v = std::move(*fresh);
  return values;
}

Value relationship_property_value(const DirGraph& graph, const EdgeBinding& binding,
                                  std::string_view name) {
  PinGuard pin = graph.backend.pin_reads();
  auto ends = graph.backend.edge_endpoints(binding.edge);
  if (!ends) return Value::null();
  const EdgeData* record = graph.backend.edge_record(binding.edge);
  if (record == nullptr) return Value::null();
  const EdgeRef rel{binding.edge, ends->first, ends->second, record->connection_type, record};
  return relationship_property_by_name(graph, rel, record->properties, name);
}

void fetch_node_value(const DirGraph& graph, Value& value) {
  PinGuard pin = graph.backend.pin_reads();
  noderefs::NodeValueCache cache;
  if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache))
    value = std::move(*fresh);
}

void compute_deferred_rows(QueryResult& result, const DirGraph& graph) {
  if (!result.lazy) return;
  result.rows = result_rows_slice(*result.lazy, graph, 0, result.lazy->rows.size());
  result.lazy.reset();
  for (auto& row : result.rows) {
    for (Value& cell : row) materialize_result_value(cell);
  }
}

}  // namespace tovlex::cypher
