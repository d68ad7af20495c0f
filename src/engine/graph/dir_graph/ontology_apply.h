// Materialising a declared ontology: every node of a class gets the class's supertypes as
// secondary labels, and the graph remembers those labels as managed, closed or open.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/formats/records/ontology_records.h"

namespace tovlex {

class DirGraph;

namespace ontology_apply {

// One materialised label: how many nodes newly received it in this run and its recorded state.
struct MaterializedLabel {
  std::string label;
  std::uint64_t stamped = 0;
  ManagedLabelMode state = ManagedLabelMode::Closed;
};

// Stamps the supertype labels and records them as managed, rows in label-name order. Every
// label's state is decided before anything is stamped, so a refusal (no ontology declared, or
// carriers outside the closure without `adopt`) leaves labels and the managed map untouched.
// The graph must be writable.
std::variant<std::vector<MaterializedLabel>, std::string> materialize(DirGraph& graph, bool adopt);

}  // namespace ontology_apply

}  // namespace tovlex
