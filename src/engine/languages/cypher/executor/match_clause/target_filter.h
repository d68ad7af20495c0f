// The property test of the node an expansion reaches, decided from the reached node's column
// store where it can be.
//
// A walk meets many far ends of one pattern: the conditions are planned once per node type
// (names resolved through the type's aliases, a column filter over the type's store when its
// heap columns decide every condition) and each reached node is then judged from its row's
// cells, without a view of its record or a value per property. The answer is the one
// node_matches_properties gives for the same node.
//
// On a disk graph, once a node of a type has been judged through its view, later nodes of that
// type whose cells the column filter decides are judged from their node slot's type and row
// alone (no record is made for them); a node written since the save (a record of its own) is
// judged through its view as before.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"

namespace tovlex {
class DiskGraph;
}

namespace tovlex::cypher {

class TargetPropertyTest {
 public:
  // Borrows both for its lifetime: the context's graph is read as one snapshot.
  TargetPropertyTest(const NodeScanContext& ctx, const PropertyMatcherMap& properties)
      : ctx_(&ctx), properties_(&properties) {}

  // Whether `node` meets every condition of the map.
  bool holds(std::uint32_t node);

 private:
  const NodeScanContext* ctx_;
  const PropertyMatcherMap* properties_;
  std::optional<TypeFilterPlan> plan_;
  // The node type whose name the interner did not know: its nodes meet no condition.
  std::optional<InternedKey> unnamed_type_;
  // The store a view of a node of the plan's type gave, once seen to be the column filter's.
  const void* seen_store_ = nullptr;
  // The node's type and row read without a view; none where only the view can tell.
  struct TypeRow {
    InternedKey type;
    std::uint32_t row = 0;
  };
  std::optional<TypeRow> type_row(std::uint32_t node) const;
  void find_rows();
  // The disk graph whose node slots type_row reads; none on the memory graphs, whose view
  // costs about what the record alone does.
  bool rows_found_ = false;
  const DiskGraph* disk_ = nullptr;
  bool holds_from_view(std::uint32_t node);
};

}  // namespace tovlex::cypher
