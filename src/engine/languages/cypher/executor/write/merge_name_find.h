// MERGE's find step for a pattern keyed on `name` alone, through the type's index on `name`.
//
// The candidates come from NameKeyedNodes: the index's nodes for the value and the type's nodes
// without a name, matched by their titles. Those are kept for the statement while nothing it
// writes can change which nodes hold a name or what their titles are: the nodes MERGE creates
// hold the `name` of their pattern, and SET items that leave names, titles and labels alone keep
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/name_keyed_nodes.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class MergeNameFind {
 public:
  // The node a MERGE of (:label {name: wanted}) finds, the first of the label's nodes in their
  // order that `matches` accepts, when the type has an index on `name`: an optional holding no
  // node when none matches. Nothing (the caller reads the label) without that index.
  std::optional<std::optional<std::uint32_t>> find(const DirGraph& graph, const std::string& label,
                                                   const Value& wanted,
                                                   const std::function<bool(std::uint32_t)>& matches);
  // Forgets the nodes without a name after SET items that may give or take names, titles or
  // labels.
  void after_set(const DirGraph& graph, const std::vector<SetItem>& items);

 private:
  NameKeyedNodes nodes_;
};

}  // namespace tovlex::cypher
