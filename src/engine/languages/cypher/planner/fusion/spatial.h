// Recognisers of the spatial join fusion: MATCH (a:Area), (b:Place) WHERE contains(a, b) runs
// as one join over a spatial index of the areas instead of a cross product.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

struct ContainsCondition {
  std::string container_var;
  std::string probe_var;
  ProbeKind probe_kind = ProbeKind::Location;
  std::optional<Predicate> remainder;
};

// contains(c, q) or contains(c, centroid(q)) written as a condition, alone or as a direct
// operand of a top-level AND (the other operand becomes the remainder).
std::optional<ContainsCondition> find_contains_condition(const Predicate& p);

// (variable, node type) of a pattern that is one node with a variable and a node type and
// nothing else to check: no further labels, no property map, a type that is neither a
// secondary label nor the parent of other types.
std::optional<std::pair<std::string, std::string>> single_labelled_node(
    const std::vector<PatternElement>& elements, const PlanningGraphView& graph);

// The container type declares a geometry; the probe type a location (Location) or a geometry
// (Centroid).
bool spatial_types_compatible(const PlanningGraphView& graph, std::string_view container,
                              std::string_view probe, ProbeKind kind);

}  // namespace tovlex::cypher
