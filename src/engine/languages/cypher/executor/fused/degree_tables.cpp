#include "engine/languages/cypher/executor/fused/degree_tables.h"

#include <limits>
#include <string>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// A node end that asks nothing of its node.
bool degree_plain_node(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels &&
         !(n.properties && !n.properties->empty()) && n.label_params.empty();
}

std::vector<std::string> degree_type_names(const EdgePattern& r) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    for (const std::string& seen : out) {
      if (seen == name) return;
    }
    out.push_back(name);
  };
  if (r.connection_types && !r.connection_types->empty()) {
    for (const std::string& t : *r.connection_types) add(t);
  } else if (r.connection_type) {
    add(*r.connection_type);
  }
  return out;
}

}  // namespace

std::int64_t DegreeTables::at(std::uint32_t node) const {
  std::uint64_t n = 0;
  for (const SharedPeerTable& t : tables) {
    const CountMap& table = t.table();
    auto it = table.find(node);
    if (it != table.end()) n += it->second;
  }
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw EngineError::cypher_execution("edge count exceeds Cypher integer range");
  return static_cast<std::int64_t>(n);
}

std::optional<DegreeTables> count_subquery_degree_tables(const CypherExecutor& exec,
                                                         const Expression& e,
                                                         std::string_view variable,
                                                         std::uint64_t candidates) {
  const auto* count = e.as<Expression::CountSubquery>();
  if (count == nullptr || count->patterns.size() != 1 || count->where_clause) return std::nullopt;
  if (exec.budget && exec.budget->max_work_units) return std::nullopt;
  const std::vector<PatternElement>& el = count->patterns.front().elements;
  if (el.size() != 3) return std::nullopt;
  const NodePattern* left = el[0].node();
  const EdgePattern* r = el[1].edge();
  const NodePattern* right = el[2].node();
  if (left == nullptr || r == nullptr || right == nullptr) return std::nullopt;
  if (r->var_length || r->variable || (r->properties && !r->properties->empty()) || r->edge_filter ||
      !r->type_params.empty() || r->direction == Direction::Both)
    return std::nullopt;
  if (!degree_plain_node(*left) || !degree_plain_node(*right)) return std::nullopt;
  const bool at_left = left->variable && *left->variable == variable;
  const bool at_right = right->variable && *right->variable == variable;
  // The node on both sides asks for loops only.
  if (at_left == at_right) return std::nullopt;
  const std::vector<std::string> types = degree_type_names(*r);
  if (types.empty()) return std::nullopt;

  const GraphBackend& backend = exec.graph().backend;
  const std::uint64_t rels = relationship_total(backend);
  const std::uint64_t reach = candidates > std::numeric_limits<std::uint64_t>::max() / kDegreeTableRatio
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : candidates * kDegreeTableRatio;
  if (reach < rels) return std::nullopt;
  // Relationships pointing into the node are counted at their targets (0), the others at their
  // sources (1).
  const bool into = at_left ? r->direction == Direction::Incoming : r->direction == Direction::Outgoing;
  const int direction = into ? 0 : 1;
  DegreeTables out;
  for (const std::string& name : types) {
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    std::optional<SharedPeerTable> table =
        shared_peer_counts_for_type(backend, InternedKey::from_name(name), direction, exec.deadline);
    if (!table) return std::nullopt;
    out.tables.push_back(std::move(*table));
  }
  return out;
}

Arc<IdMap> key_reads_unique_id(const DirGraph& graph, const Expression& key, const NodePattern& group) {
  const auto* p = key.as<Expression::PropertyAccess>();
  if (p == nullptr || !group.variable || p->variable != *group.variable) return {};
  if (!group.node_type || !group.extra_labels.empty() || group.alt_labels || !group.label_params.empty())
    return {};
  if (graph.resolve_property_alias(*group.node_type, p->property) != "id") return {};
  Arc<IdMap> ids = graph.id_map_of(*group.node_type);
  if (!ids || ids->has_repeats() || ids->general_size() != 0 || ids->size() != ids->node_count) return {};
  return ids;
}

}  // namespace tovlex::cypher
