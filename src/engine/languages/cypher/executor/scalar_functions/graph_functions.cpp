#include "engine/languages/cypher/executor/scalar_functions/graph_functions.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/algorithms/bidirectional_shortest_path.h"
#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/node_keys.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kPropertiesArity =
    "properties() requires 1 argument: a node or relationship";
constexpr std::string_view kShortestPathArity =
    "shortest_path_length() requires 2 node-variable args: shortest_path_length(a, b)";
constexpr std::string_view kShortestPathVariables =
    "shortest_path_length() args must be bound node variables (e.g. MATCH (a),(b) RETURN "
    "shortest_path_length(a, b))";

enum class GraphFn {
  Nodes,
  Relationships,
  Type,
  Id,
  ElementId,
  Labels,
  Keys,
  Properties,
  StartNode,
  EndNode,
  Degree,
  InDegree,
  OutDegree,
  ShortestPathLength,
};

std::optional<GraphFn> lookup_graph_fn(std::string_view n) noexcept {
  switch (n.size()) {
    case 2:
      if (n == "id") return GraphFn::Id;
      break;
    case 4:
      if (n == "type") return GraphFn::Type;
      if (n == "rels") return GraphFn::Relationships;
      if (n == "keys") return GraphFn::Keys;
      break;
    case 5:
      if (n == "nodes") return GraphFn::Nodes;
      break;
    case 6:
      if (n == "labels") return GraphFn::Labels;
      if (n == "degree") return GraphFn::Degree;
      break;
    case 7:
      if (n == "endnode") return GraphFn::EndNode;
      break;
    case 8:
      if (n == "indegree") return GraphFn::InDegree;
      if (n == "end_node") return GraphFn::EndNode;
      break;
    case 9:
      if (n == "elementid") return GraphFn::ElementId;
      if (n == "startnode") return GraphFn::StartNode;
      if (n == "outdegree") return GraphFn::OutDegree;
      break;
    case 10:
      if (n == "properties") return GraphFn::Properties;
      if (n == "start_node") return GraphFn::StartNode;
      break;
    case 13:
      if (n == "relationships") return GraphFn::Relationships;
      break;
    case 20:
      if (n == "shortest_path_length") return GraphFn::ShortestPathLength;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// ---- reading the arguments --------------------------------------------------------------------

// The name of argument i when it is written as a plain variable.
const std::string* plain_variable(const FunctionArgs& args, std::size_t i) {
  const Expression* e = args.expression(i);
  if (e == nullptr) return nullptr;
  const auto* v = e->as<Expression::Variable>();
  return v != nullptr ? &v->name : nullptr;
}

// The relationship binding of argument i when it is a plain variable bound to a relationship.
const EdgeBinding* relationship_variable(const FunctionArgs& args, std::size_t i) {
  const ResultRow* row = args.row();
  const std::string* name = plain_variable(args, i);
  if (row == nullptr || name == nullptr) return nullptr;
  return row->edge_binding(*name);
}

// The path binding of argument i when it is a plain variable bound to a path.
const PathBinding* path_variable(const FunctionArgs& args, std::size_t i) {
  const ResultRow* row = args.row();
  const std::string* name = plain_variable(args, i);
  if (row == nullptr || name == nullptr) return nullptr;
  return row->path_binding(*name);
}

bool node_exists(const DirGraph& graph, std::uint32_t node) {
  return graph.backend.node_type_of(node).has_value();
}

Value string_list(std::vector<std::string> names) {
  ValueList out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(Value::string(n));
  return Value::list(std::move(out));
}

// ---- relationships ----------------------------------------------------------------------------

// What a relationship's slot holds now: its end nodes and type name.
struct LiveRelationship {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::string type;
};

// The relationship in `slot`, or nothing for a vacant or out-of-range slot. A type key that the
// interner does not know is a broken invariant.
std::optional<LiveRelationship> live_relationship(const DirGraph& graph, std::uint32_t slot) {
  PinGuard pin = graph.backend.pin_reads();
  const auto ends = graph.backend.edge_endpoints(slot);
  if (!ends) return std::nullopt;
  const EdgeData* record = graph.backend.edge_record(slot);
  if (record == nullptr) return std::nullopt;
  return LiveRelationship{ends->first, ends->second, graph.interner.resolve(record->connection_type)};
}

// The relationship a row binding names, while the binding is still the live one.
std::optional<LiveRelationship> bound_relationship(const CypherExecutor& exec,
                                                   const EdgeBinding& binding) {
  if (!relationship_incarnation_is_current(exec.identity(), binding)) return std::nullopt;
  return live_relationship(exec.graph(), binding.edge);
}

// A relationship value answers from what it carries when it is detached (it holds its own type
// and no stamp). Otherwise it refers to a slot of the graph and is read through that slot, but
// only while it is the relationship it was bound as: a statement that keeps identities refuses a
// value it did not stamp, and a stamped value whose slot was deleted since then is stale.
std::optional<LiveRelationship> relationship_of_value(const CypherExecutor& exec,
                                                      const RelValue& rel) {
  const RelationshipIdentity* identity = exec.identity();
  if (!rel.incarnation) {
    if (!rel.rel_type.empty()) {
      // Detached: the carried end nodes count only while those nodes exist.
      return LiveRelationship{rel.start_id, rel.end_id, rel.rel_type};
    }
    if (identity != nullptr) return std::nullopt;  // not bound by this statement
  } else if (!relationship_incarnation_is_current(identity, rel)) {
    return std::nullopt;
  }
  return live_relationship(exec.graph(), rel.id);
}

bool is_detached(const RelValue& rel) { return !rel.incarnation && !rel.rel_type.empty(); }

// The map properties() builds for a relationship value: its type under "type", then its own
// properties, a stored property named "type" winning over the type name.
std::optional<Arc<PropMap>> relationship_properties(const CypherExecutor& exec,
                                                    const RelValue& rel) {
  std::optional<LiveRelationship> live = relationship_of_value(exec, rel);
  if (!live) return std::nullopt;
  std::vector<PropEntry> entries;
  entries.reserve(rel.properties->size() + 1);
  entries.push_back({"type", Value::string(live->type)});
  for (const PropEntry& e : *rel.properties) entries.push_back(e);
  return PropMap::from_entries(std::move(entries));
}

// ---- the functions ----------------------------------------------------------------------------

Value id_fn(FunctionArgs& args, const CypherExecutor& exec) {
  if (const EdgeBinding* edge = relationship_variable(args, 0)) return Value::int64(edge->edge);
  NodeArgument node = graph_arg_node_index(args, 0);
  if (node.index) return node_id_value(exec.graph().backend, *node.index);
  const Value& v = node.evaluated;
  if (v.is_relationship()) return Value::int64(v.as_rel().id);
  if (v.is_node()) {
    const Value* id = v.as_node().properties->get("id");
    return id != nullptr ? *id : Value::null();
  }
  return Value::null();
}

Value element_id_fn(FunctionArgs& args) {
  if (const EdgeBinding* edge = relationship_variable(args, 0)) {
    return Value::string(std::to_string(edge->edge));
  }
  NodeArgument node = graph_arg_node_index(args, 0);
  if (node.index) return Value::string(std::to_string(*node.index));
  const Value& v = node.evaluated;
  if (v.is_relationship()) return Value::string(std::to_string(v.as_rel().id));
  if (v.is_node()) return Value::string(std::to_string(v.as_node().id));
  return Value::null();
}

Value type_fn(FunctionArgs& args, const CypherExecutor& exec) {
  if (const EdgeBinding* edge = relationship_variable(args, 0)) {
    std::optional<LiveRelationship> live = bound_relationship(exec, *edge);
    return live ? Value::string(live->type) : Value::null();
  }
  const Value v = evaluate_leniently(args, 0);
  if (!v.is_relationship()) return Value::null();
  std::optional<LiveRelationship> live = relationship_of_value(exec, v.as_rel());
  return live ? Value::string(live->type) : Value::null();
}

Value labels_fn(FunctionArgs& args, const CypherExecutor& exec) {
  NodeArgument node = graph_arg_node_index(args, 0);
  if (node.index) {
    const DirGraph& graph = exec.graph();
    PinGuard pin = graph.backend.pin_reads();
    const std::vector<InternedKey> keys = graph.node_labels(*node.index);
    if (keys.empty()) return Value::null();  // the node is gone
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (const InternedKey k : keys) names.push_back(graph.interner.resolve(k));
    return string_list(std::move(names));
  }
  if (node.evaluated.is_node()) return string_list(node.evaluated.as_node().labels);
  return Value::null();
}

// A map keeps its entries sorted by name, one per name, so its keys come out sorted and unique.
std::vector<std::string> map_keys(const PropMap& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const PropEntry& e : map) names.push_back(e.name);
  return names;
}

Value keys_fn(FunctionArgs& args, const CypherExecutor& exec) {
  NodeArgument node = graph_arg_node_index(args, 0);
  if (node.index) {
    const DirGraph& graph = exec.graph();
    PinGuard pin = graph.backend.pin_reads();
    const std::optional<NodeView> view = graph.backend.node_view(*node.index);
    if (!view) return Value::null();
    return string_list(node_keys(*view, graph));
  }
  const Value& v = node.evaluated;
  switch (v.tag()) {
    case ValueTag::Node: return string_list(map_keys(*v.as_node().properties));
    case ValueTag::Relationship: {
      std::optional<Arc<PropMap>> props = relationship_properties(exec, v.as_rel());
      return props ? string_list(map_keys(**props)) : Value::null();
    }
    case ValueTag::Map: return string_list(map_keys(*v.as_map()));
    default: return Value::null();
  }
}

Value properties_fn(FunctionArgs& args, const CypherExecutor& exec) {
  NodeArgument node = graph_arg_node_index(args, 0);
  if (node.index) {
    std::optional<NodeValue> value = node_value_for_index(exec.graph(), *node.index);
    return value ? Value::map(value->properties) : Value::null();
  }
  const Value& v = node.evaluated;
  if (v.is_node()) return Value::map(v.as_node().properties);
  if (v.is_relationship()) {
    std::optional<Arc<PropMap>> props = relationship_properties(exec, v.as_rel());
    return props ? Value::map(std::move(*props)) : Value::null();
  }
  return Value::null();
}

Value endpoint_fn(FunctionArgs& args, const CypherExecutor& exec, bool start) {
  if (const EdgeBinding* edge = relationship_variable(args, 0)) {
    if (!relationship_incarnation_is_current(exec.identity(), *edge)) return Value::null();
    // A binding keeps its ends in the order its hop walked them; the start and end are the
    // stored ones, whichever way the pattern's arrow points.
    PinGuard pin = exec.graph().backend.pin_reads();
    if (auto ends = exec.graph().backend.edge_endpoints(edge->edge)) {
      return Value::node_ref(start ? ends->first : ends->second);
    }
    return Value::node_ref(start ? edge->source : edge->target);
  }
  const Value v = evaluate_leniently(args, 0);
  if (!v.is_relationship()) return Value::null();
  const RelValue& rel = v.as_rel();
  std::optional<LiveRelationship> live = relationship_of_value(exec, rel);
  if (!live) return Value::null();
  const std::uint32_t end = start ? live->source : live->target;
  if (is_detached(rel)) {
    PinGuard pin = exec.graph().backend.pin_reads();
    if (!node_exists(exec.graph(), end)) return Value::null();
  }
  return Value::node_ref(end);
}

std::int64_t count_edges(const DirGraph& graph, std::uint32_t node, tovlex::Direction direction) {
  EdgeCursor cursor = graph.backend.edges_directed(node, direction);
  std::int64_t n = 0;
  while (cursor.next()) ++n;
  return n;
}

// A Node value stands for the live node of its primary type that holds its id.
std::optional<std::uint32_t> live_node_of_value(const DirGraph& graph, const NodeValue& node) {
  if (node.labels.empty()) return std::nullopt;
  const Value* id = node.properties->get("id");
  if (id == nullptr) return std::nullopt;
  return graph.lookup_by_id(node.labels.front(), *id);
}

Value degree_fn(FunctionArgs& args, const CypherExecutor& exec, GraphFn fn) {
  const DirGraph& graph = exec.graph();
  NodeArgument node = graph_arg_node_index(args, 0);
  std::optional<std::uint32_t> index = node.index;
  if (!index && node.evaluated.is_node()) index = live_node_of_value(graph, node.evaluated.as_node());
  if (!index) return Value::null();
  PinGuard pin = graph.backend.pin_reads();
  if (!node_exists(graph, *index)) return Value::null();
  std::int64_t n = 0;
  if (fn != GraphFn::InDegree) n += count_edges(graph, *index, tovlex::Direction::Outgoing);
  if (fn != GraphFn::OutDegree) n += count_edges(graph, *index, tovlex::Direction::Incoming);
  return Value::int64(n);
}

Value nodes_fn(FunctionArgs& args, const CypherExecutor& exec) {
  const PathBinding* path = path_variable(args, 0);
  if (path == nullptr) return Value::null();
  ValueList out;
  out.reserve(path->steps.size() + 1);
  // A node deleted since the path was matched is left out rather than padded.
  auto add = [&](std::uint32_t index) {
    if (std::optional<NodeValue> n = node_value_for_index(exec.graph(), index)) {
      out.push_back(Value::node(std::move(*n)));
    }
  };
  add(path->start);
  for (const PathStep& step : path->steps) add(step.node);
  return Value::list(std::move(out));
}

Value relationships_fn(FunctionArgs& args, const CypherExecutor& exec) {
  const PathBinding* path = path_variable(args, 0);
  if (path == nullptr) return Value::null();
  ValueList out;
  out.reserve(path->steps.size());
  std::uint32_t previous = path->start;
  for (std::size_t i = 0; i < path->steps.size(); ++i) {
    if (std::optional<RelValue> r = path_step_relationship(exec, *path, i, previous)) {
      out.push_back(Value::relationship(std::move(*r)));
    }
    previous = path->steps[i].node;
  }
  return Value::list(std::move(out));
}

Value shortest_path_length_fn(FunctionArgs& args, const CypherExecutor* exec) {
  if (args.size() != 2) function_failure(std::string(kShortestPathArity));
  const std::string* a = plain_variable(args, 0);
  const std::string* b = plain_variable(args, 1);
  if (a == nullptr || b == nullptr) function_failure(std::string(kShortestPathVariables));
  const ResultRow* row = args.row();
  if (exec == nullptr || row == nullptr) return Value::null();
  const std::optional<std::uint32_t> source = row->node_binding(*a);
  const std::optional<std::uint32_t> target = row->node_binding(*b);
  if (!source || !target) return Value::null();
  // The search stops at the query's deadline or cancel flag, so one call on a large graph cannot
  // hold a query past its limits; a stopped search reports the limit rather than "no path".
  graph_algorithms::PathSearchOptions options;
  options.limits.deadline = exec->deadline;
  options.limits.cancel = exec->cancel_flag();
  const auto path =
      graph_algorithms::bidirectional_bfs_path(exec->graph(), *source, *target, options);
  if (!path) {
    args.check_deadline_and_cancel();
    return Value::null();
  }
  return Value::int64(static_cast<std::int64_t>(path->size()) - 1);
}

}  // namespace

Value evaluate_leniently(FunctionArgs& args, std::size_t i) {
  if (i >= args.size()) return Value::null();
  try {
    return args.eval(i);
  } catch (const EngineError& e) {
    if (is_limit_error(e)) throw;
    return Value::null();
  }
}

NodeArgument graph_arg_node_index(FunctionArgs& args, std::size_t i) {
  NodeArgument out;
  if (i >= args.size()) return out;
  if (const ResultRow* row = args.row()) {
    if (const std::string* name = plain_variable(args, i)) {
      if (std::optional<std::uint32_t> node = row->node_binding(*name)) {
        out.index = *node;
        return out;
      }
    }
  }
  out.evaluated = evaluate_leniently(args, i);
  if (out.evaluated.is_node_ref()) {
    out.index = out.evaluated.as_node_ref();
    out.evaluated = Value::null();
  }
  return out;
}

std::optional<Value> call_graph_function(std::string_view name, FunctionArgs& args) {
  const std::optional<GraphFn> fn = lookup_graph_fn(name);
  if (!fn) return std::nullopt;
  if (*fn == GraphFn::ShortestPathLength) return shortest_path_length_fn(args, args.executor());
  if (*fn == GraphFn::Properties && args.size() != 1) function_failure(std::string(kPropertiesArity));
  const CypherExecutor* exec = args.executor();
  // Every other function answers Null without an argument, and without a query to read from.
  if (args.size() == 0 || exec == nullptr) return Value::null();
  switch (*fn) {
    case GraphFn::Nodes: return nodes_fn(args, *exec);
    case GraphFn::Relationships: return relationships_fn(args, *exec);
    case GraphFn::Type: return type_fn(args, *exec);
    case GraphFn::Id: return id_fn(args, *exec);
    case GraphFn::ElementId: return element_id_fn(args);
    case GraphFn::Labels: return labels_fn(args, *exec);
    case GraphFn::Keys: return keys_fn(args, *exec);
    case GraphFn::Properties: return properties_fn(args, *exec);
    case GraphFn::StartNode: return endpoint_fn(args, *exec, true);
    case GraphFn::EndNode: return endpoint_fn(args, *exec, false);
    case GraphFn::Degree:
    case GraphFn::InDegree:
    case GraphFn::OutDegree: return degree_fn(args, *exec, *fn);
    case GraphFn::ShortestPathLength: break;
  }
  return Value::null();
}

}  // namespace tovlex::cypher
