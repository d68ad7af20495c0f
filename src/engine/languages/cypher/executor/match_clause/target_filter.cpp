#include "engine/languages/cypher/executor/match_clause/target_filter.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/match_clause/node_scan_chunks.h"

namespace tovlex::cypher {

bool TargetPropertyTest::holds(std::uint32_t node) {
  const DirGraph& g = *ctx_->graph;
  std::optional<NodeView> view = g.backend.node_view(node);
  if (!view) return false;
  const InternedKey type = view->record->node_type;
  if (unnamed_type_ && *unnamed_type_ == type) return false;
  if (!plan_ || plan_->type_key != type) {
    plan_ = compile_type_filter(g, type, *properties_);
    if (!plan_) {
      unnamed_type_ = type;
      return false;
    }
  }
  if (plan_->column_filter && view->record->is_columnar() && view->store == plan_->column_filter->store) {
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
