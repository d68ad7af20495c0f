/*
 * Looks up an algorithm's relationship types and weight property in what the graph records, and
 * checks the damping factor's range. The lookups give back warning texts and leave the run to go
 * on, while a bad damping factor can end in an exception. Type names are checked against the
 * graph's metadata alone, but the weight property is tested on the relationships' values, since a
 * recorded name does not prove that a number is held.
 */
#include "engine/algorithms/algorithm_arguments.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/edge_weights.h"
#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"

namespace tovlex::graph_algorithms {

std::vector<std::string> relationship_type_names(const DirGraph& graph) {
  std::vector<std::string> names;
  for (const auto& [name, meta] : *graph.connection_type_metadata) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<UnknownName> unknown_relationship_types(const DirGraph& graph,
                                                    const std::vector<std::string>& names) {
  const auto& registry = *graph.connection_type_metadata;
  std::vector<UnknownName> unknown;
  if (registry.empty()) return unknown;
  const std::vector<std::string> valid = relationship_type_names(graph);
  for (const std::string& name : names) {
    // The match is exact, and an unknown name given twice is reported twice.
    if (registry.contains(name)) continue;
    unknown.push_back({name, cypher::suggest_closest_name(name, valid)});
  }
  return unknown;
}

std::string unknown_relationship_type_warning(std::string_view caller, const UnknownName& type) {
  return fmt::format(
      "{} references unknown relationship type '{}' — the graph has no such edge type, so the "
      "scoped subgraph has no edges of it.{}",
      caller, type.name, type.suggestion);
}

std::optional<std::string> absent_weight_property_warning(const DirGraph& graph,
                                                          std::string_view caller,
                                                          const std::string& property) {
  // Registered before the first read and released on return, so the records stay valid for the
  // whole scan.
  ReaderRegistration reader(graph);
  EdgeWeightReader weights(graph, property);
  bool any_edge = false;
  EdgeIndexIter edges = graph.backend.edge_indices();
  // Stops at the first relationship that holds a number (or a NaN or infinity, which the run
  // counts and warns of itself): a graph that has the property costs a read or a few.
  while (std::optional<std::uint32_t> e = edges.next()) {
    any_edge = true;
    // The kind is taken before drop(), and the result is tested after it, so each read is followed
    // by its drop() even when the loop returns early.
    const bool held = weights.read(*e).kind != WeightKind::Defaulted;
    weights.drop();
    if (held) return std::nullopt;
  }
  if (!any_edge) return std::nullopt;
  std::vector<std::string> known;
  for (const auto& [type, meta] : *graph.connection_type_metadata) {
    // Property names of all types go into one list, so a name two types share appears twice until
    // the sort and unique below.
    for (const auto& [name, kind] : meta.property_types) known.push_back(name);
  }
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  return fmt::format(
      "{} weight_property '{}': no relationship holds a number in it, so every relationship "
      "weighs 1.0 and the answer is the unweighted one.{}",
      caller, property, cypher::suggest_closest_name(property, known));
}

std::vector<std::string> algorithm_argument_warnings(
    const DirGraph& graph, std::string_view caller,
    const std::optional<std::vector<std::string>>& connection_types,
    const std::optional<std::string>& weight_property) {
  std::vector<std::string> out;
  // A missing list and an empty one both give no type warning. Type warnings come before the
  // weight warning.
  if (connection_types) {
    for (const UnknownName& type : unknown_relationship_types(graph, *connection_types)) {
      out.push_back(unknown_relationship_type_warning(caller, type));
    }
  }
  if (weight_property) {
    if (std::optional<std::string> w = absent_weight_property_warning(graph, caller, *weight_property)) {
      out.push_back(std::move(*w));
    }
  }
  return out;
}

std::optional<std::string> damping_factor_refusal(double damping_factor) {
  // Written as the range that passes, so that NaN, which fails both comparisons, falls through to
  // the refusal; 0 and 1 themselves pass.
  if (damping_factor >= 0.0 && damping_factor <= 1.0) return std::nullopt;
  return fmt::format(
      "damping_factor must be a number from 0 to 1 (got {}); 0.85 is the usual choice",
      damping_factor);
}

void check_damping_factor(double damping_factor) {
  if (std::optional<std::string> refusal = damping_factor_refusal(damping_factor)) {
    throw EngineError::invalid_argument(std::move(*refusal));
  }
}

}  // namespace tovlex::graph_algorithms
