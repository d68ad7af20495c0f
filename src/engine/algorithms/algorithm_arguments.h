// Checks of the names and numbers an algorithm is given, made the same way whether the run comes
// from a CALL procedure or from a graph method: a relationship type or a weight property the
// graph does not hold answers about nothing (no edges, or every edge weighing 1.0), so the caller
// is told; a damping factor outside [0, 1] gives no ranking at all, so it is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// A name the graph does not hold, with the "Did you mean" of the closest one it does (empty
// when none is close).
struct UnknownName {
  std::string name;
  std::string suggestion;
};

// The relationship types of `names` the graph records no relationship of, in the order given;
// none when the graph records no relationship type at all.
std::vector<UnknownName> unknown_relationship_types(const DirGraph& graph,
                                                    const std::vector<std::string>& names);
// Every relationship type the graph records, sorted.
std::vector<std::string> relationship_type_names(const DirGraph& graph);

// The warning for one of them; `caller` names the run as the user wrote it ("CALL pagerank()",
// "pagerank()").
std::string unknown_relationship_type_warning(std::string_view caller, const UnknownName& type);

// The warning for a weight property no relationship of the graph holds a number in (every
// relationship would weigh 1.0: the unweighted answer); none when one does, or when the graph
// has no relationships.
std::optional<std::string> absent_weight_property_warning(const DirGraph& graph,
                                                          std::string_view caller,
                                                          const std::string& property);

// Every warning of the two checks above for a run's arguments, in order.
std::vector<std::string> algorithm_argument_warnings(
    const DirGraph& graph, std::string_view caller,
    const std::optional<std::vector<std::string>>& connection_types,
    const std::optional<std::string>& weight_property);

// The refusal of a damping factor that is NaN or outside [0, 1], naming it; none for one inside.
std::optional<std::string> damping_factor_refusal(double damping_factor);
// Fails with that refusal as an invalid argument.
void check_damping_factor(double damping_factor);

}  // namespace tovlex::graph_algorithms
