// How many rows a walk of a pattern makes, from the relationships per node a sample of the graph
// tells, for the choice of the end a walk starts from.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// About how many relationships of `r` (of one type) a node of `near_label` has, taken the way
// `from_near` says, towards nodes of `far_label` where one is given: `degree_of(type, connection
// type, direction, far type)` as the graph samples it. For a near node of no label, the mean over
// the types recorded at that end of the relationship, weighed by their nodes. Nothing where the
// graph does not tell.
template <class DegreeOf>
std::optional<double> hop_degree(const PlanningGraphView& graph, const std::optional<std::string>& near_label,
                                 const EdgePattern& r, Direction from_near,
                                 const std::optional<std::string>& far_label, DegreeOf&& degree_of) {
  if (!r.connection_type || r.connection_types || r.var_length || !r.type_params.empty()) return std::nullopt;
  const std::optional<std::string_view> far =
      far_label ? std::optional<std::string_view>(*far_label) : std::nullopt;
  if (near_label) return degree_of(*near_label, *r.connection_type, from_near, far);
  const std::optional<ConnectionEndpointTypes> ends = graph.connection_endpoint_types(*r.connection_type);
  if (!ends) return std::nullopt;
  std::set<std::string> types;
  if (from_near != Direction::Incoming) types.insert(ends->source_types.begin(), ends->source_types.end());
  if (from_near != Direction::Outgoing) types.insert(ends->target_types.begin(), ends->target_types.end());
  double walked = 0;
  double nodes = 0;
  for (const std::string& t : types) {
    const std::optional<double> per_node = degree_of(t, *r.connection_type, from_near, far);
    if (!per_node) return std::nullopt;
    const auto of_type = static_cast<double>(graph.nodes_in_type(t));
    walked += *per_node * of_type;
    nodes += of_type;
  }
  if (nodes == 0) return std::nullopt;
  return walked / nodes;
}

// About how many rows a walk of `pattern` makes, started at its first node (with `from_last`, at
// its last): the start's rows (estimate_start_cost_under, the conditions of `where` that read it
// alone counted), then at each hop the rows before it times the relationships per node of the
// hop (hop_degree), a tenth of them where the relationship is filtered, and the share of its
// nodes the far node keeps (its conditions, or one node of them where it is bound); the rows of
// the start and of every hop summed. Nothing where the relationships per node of a hop are
// unknown (a relationship of no one type, or of several lengths) or a node has several labels.
std::optional<double> estimate_walk_rows(const Pattern& pattern, bool from_last, const PlanningGraphView& graph,
                                         const NameSet& bound, const Predicate* where);

// Whether a walk of `pattern` should start at its last node, where `by_starts` tells whether the
// estimated rows of its two starts alone favour that clearly: the rows each walk makes decide
// where both are known (estimate_walk_rows), a walk turned round only where it makes no more
// rows, and turned round against its starts where it makes a quarter of them or fewer; the
// starts decide elsewhere.
bool walk_turns_round(const Pattern& pattern, const PlanningGraphView& graph, const NameSet& bound, bool by_starts);

}  // namespace tovlex::cypher
