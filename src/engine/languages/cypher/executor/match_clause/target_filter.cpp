/*
 * Judges a reached node from its slot's type and row once a view has shown that route to agree,
 * and from its node view otherwise. holds tries the slot first and falls back to holds_from_view,
 * which also compiles the plan and sets seen_store_, the gate for the slot route. One plan is kept
 * at a time, so a run of nodes of one type compiles once, while a switch between types compiles
 * again.
 */
#include "engine/languages/cypher/executor/match_clause/target_filter.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/languages/cypher/executor/match_clause/node_scan_chunks.h"

namespace tovlex::cypher {

void TargetPropertyTest::find_rows() {
  disk_ = ctx_->graph->backend.as_disk();
  rows_found_ = true;
}

std::optional<TargetPropertyTest::TypeRow> TargetPropertyTest::type_row(std::uint32_t node) const {
  if (disk_ == nullptr) return std::nullopt;
  const std::optional<NodeSlot> slot = disk_->plain_node_slot(node);
  if (!slot) return std::nullopt;
  return TypeRow{slot->node_type, slot->row};
}

bool TargetPropertyTest::holds(std::uint32_t node) {
  if (seen_store_ != nullptr) {
    // A set seen_store_ implies a plan with a column filter, so both are dereferenced unchecked.
    if (const std::optional<TypeRow> at = type_row(node); at && at->type == plan_->type_key) {
      switch (column_filter_scan(*ctx_, *plan_->column_filter, at->row)) {
        case ColumnFilterOutcome::Pass:
          return true;
        case ColumnFilterOutcome::Fail:
          return false;
        case ColumnFilterOutcome::Undecided:
          break;
      }
    }
  }
  return holds_from_view(node);
}

bool TargetPropertyTest::holds_from_view(std::uint32_t node) {
  const DirGraph& g = *ctx_->graph;
  std::optional<NodeView> view = g.backend.node_view(node);
  if (!view) return false;
  const InternedKey type = view->record->node_type;
  if (unnamed_type_ && *unnamed_type_ == type) return false;
  if (!plan_ || plan_->type_key != type) {
    // Cleared before the plan changes: left set, it would let holds apply the new plan's filter,
    // which may not exist, on the old type's evidence.
    seen_store_ = nullptr;
    plan_ = compile_type_filter(g, type, *properties_);
    if (!plan_) {
      unnamed_type_ = type;
      return false;
    }
  }
  if (plan_->column_filter && view->record->is_columnar() && view->store == plan_->column_filter->store) {
    if (!rows_found_) find_rows();
    if (disk_ != nullptr) {
      // The slot route opens only after slot and view name the same type and row for a node.
      if (const std::optional<TypeRow> at = type_row(node); at && at->type == type && at->row == view->row)
        seen_store_ = view->store;
    }
    switch (column_filter_scan(*ctx_, *plan_->column_filter, view->row)) {
      case ColumnFilterOutcome::Pass:
        return true;
      case ColumnFilterOutcome::Fail:
        return false;
      case ColumnFilterOutcome::Undecided:
        break;
    }
  }
  for (const TypeFilterPlan::Condition& c : plan_->conditions) {
    if (!node_matches_condition(*ctx_, *view, plan_->type_name, c.name, c.key, *c.matcher)) return false;
  }
  return true;
}

}  // namespace tovlex::cypher
