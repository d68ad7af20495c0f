// Properties written from a selection chain: values of each selected leaf's ancestor of a named
// type copied (or renamed) onto the leaf, and aggregates of the leaves written onto their
// ancestors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/selection/selection.h"

namespace tovlex {

class DirGraph;

struct AncestorPropertySpec {
  enum class Form : std::uint8_t { CopyNamed, CopyAll, Mapped };
  Form form = Form::CopyAll;
  // CopyNamed: the property names, in order.
  std::vector<std::string> names;
  // Mapped: (new property name, expression), in order. An expression is an aggregate
  // ("count(*)", "sum(p)", "mean(p)"/"avg(p)", "min(p)", "max(p)", "std(p)", "collect(p)") or the
  // name of the ancestor's property to copy under the new name.
  std::vector<std::pair<std::string, std::string>> mapped;
};

// Source node type -> its spec, in the order given.
using AncestorSpecs = std::vector<std::pair<std::string, AncestorPropertySpec>>;

struct AncestorWriteCounts {
  std::uint64_t nodes_updated = 0;
  std::uint64_t properties_set = 0;
};

// Whether the (trimmed) expression is one of the aggregates above.
bool is_aggregate_expression(std::string_view expression);

// Runs the specs over the selection's last level. Every source type must be a type the
// selection's levels hold ("Source type '{}' not found in traversal chain. Available: [...]"),
// checked before anything is written. The graph must be writable (write prologue run).
std::variant<AncestorWriteCounts, std::string> add_properties_from_ancestors(
    DirGraph& graph, const CurrentSelection& selection, const AncestorSpecs& specs);

}  // namespace tovlex
