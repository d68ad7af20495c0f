/*
 * Keeps one process-wide set of planning callbacks behind a mutex and hands it out as a shared
 * constant snapshot. Each set goes through with_defaults before it is published, so a reader can
 * call any member without testing it first. Installing and scoped replacement both go through
 * swap_in, while a statement that already holds a snapshot keeps the set it began with.
 */
#include "engine/util/fork_safety.h"
#include "engine/languages/cypher/planner/planning_services.h"

#include <mutex>
#include <utility>

#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/planner/lints/schema_lints.h"
#include "engine/languages/cypher/planner/text_score_rewrite.h"
#include "engine/languages/cypher/planner/warning_policy.h"

namespace tovlex::cypher {
namespace {

PlanningServices with_defaults(PlanningServices s) {
  if (!s.lint_unknown_labels) {
    // Inside the lambda the name means the free function, not the member being filled; nothing is
    // captured.
    s.lint_unknown_labels = [](const CypherQuery& q, const PlanningGraphView& g,
                               const ParamMap& params) { return lint_unknown_labels(q, g, params); };
  }
  if (!s.check_locked_schema_findings) {
    s.check_locked_schema_findings = [](const LintReport& r, const PlanningGraphView& g) {
      check_locked_schema_lints(r, g);
    };
  }
  if (!s.emit_plan_warnings) {
    // Plan warnings follow the same policy as the warnings of a run (the thread's override, then
    // the process-wide policy); nothing is looked up for an empty list.
    s.emit_plan_warnings = [](const std::vector<std::string>& warnings) {
      if (warnings.empty() || !query_warnings_print()) return;
      for (const auto& w : warnings) print_query_warning(w);
    };
  }
  if (!s.embedding_query_call_check) {
    s.embedding_query_call_check = [](EmbeddingTexts& acc, Clause& c, const ParamMap& params) {
      return embedding_query_call_check(acc, c, params);
    };
  }
  if (!s.procedure_mutates) {
    s.procedure_mutates = [](std::string_view name) { return procedure_call_mutates(name); };
  }
  if (!s.make_constant_evaluator) {
    s.make_constant_evaluator = [](const PlanningGraphView&,
                                   const ParamMap&) -> std::unique_ptr<ConstantEvaluator> {
      // The callback itself is present, so callers may always call it, but they must test the
      // evaluator it returns.
      return nullptr;
    };
  }
  return s;
}

struct Installed {
  // Read by every statement that plans: a fork must not leave it held.
  ForkSafeMutex<fork_safety::Rank::Cache> mutex;
  Arc<const PlanningServices> current = make_arc<const PlanningServices>(with_defaults({}));
};

Installed& installed() {
  // Never deleted, so that code running during static destruction can still plan.
  static Installed* i = new Installed();
  return *i;
}

// The replaced set leaves through the return value, so a last reference is dropped, and its
// callbacks destroyed, only after the mutex is released.
Arc<const PlanningServices> swap_in(Arc<const PlanningServices> next) {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  std::swap(i.current, next);
  return next;
}

}  // namespace

Arc<const PlanningServices> planning_services() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  return i.current;
}

void install_planning_services(PlanningServices services) {
  swap_in(make_arc<const PlanningServices>(with_defaults(std::move(services))));
}

ScopedPlanningServices::ScopedPlanningServices(PlanningServices services)
    : previous_(swap_in(make_arc<const PlanningServices>(with_defaults(std::move(services))))) {}

// Scopes must end in reverse order: if an outer one ended first, the inner one's end would put the
// outer set back in force.
ScopedPlanningServices::~ScopedPlanningServices() { swap_in(previous_); }

}  // namespace tovlex::cypher
