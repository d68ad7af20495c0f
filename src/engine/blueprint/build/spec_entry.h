// One node specification collected for a build, and the state every build stage shares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/blueprint/build/cache.h"
#include "engine/blueprint/build/report.h"
#include "engine/blueprint/document/node_spec.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::blueprint {

struct SpecEntry {
  std::string type_name;
  // A copy of the node specification as the compute steps left it.
  NodeSpec spec;
  // The node type a sub-node specification nests under; none for the core types.
  std::optional<std::string> parent_type;
  // The key of the input in the inputs map (the node specification's `file`, else its `csv`).
  std::optional<std::string> input;
  // A core specification without an input: its nodes come from the ids other types point at.
  bool manual = false;
};

using SpecList = std::vector<SpecEntry>;
// The specifications the edge stages walk: core ones first, then the sub-nodes.
using JobList = std::vector<const SpecEntry*>;

}  // namespace tovlex::blueprint
