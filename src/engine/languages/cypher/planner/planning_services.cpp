#include "engine/languages/cypher/planner/planning_services.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace tovlex::cypher {
namespace {

PlanningServices with_defaults(PlanningServices s) {
  if (!s.lint_unknown_labels) {
    s.lint_unknown_labels = [](const CypherQuery&, const PlanningGraphView&, const ParamMap&) {
      return LintReport{};
    };
  }
  if (!s.check_locked_schema_findings) {
    s.check_locked_schema_findings = [](const LintReport&, const PlanningGraphView&) {};
  }
  if (!s.emit_plan_warnings) {
    s.emit_plan_warnings = [](const std::vector<std::string>& warnings) {
      for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    };
  }
  if (!s.embedding_query_call_check) {
    s.embedding_query_call_check = [](EmbeddingTexts&, const Clause&,
                                      const ParamMap&) -> std::optional<std::string> {
      return std::nullopt;
    };
  }
  if (!s.procedure_mutates) {
    // Without the procedure table, any call may write: never cache such a plan.
    s.procedure_mutates = [](std::string_view) { return true; };
  }
  if (!s.make_constant_evaluator) {
    s.make_constant_evaluator = [](const PlanningGraphView&,
                                   const ParamMap&) -> std::unique_ptr<ConstantEvaluator> {
      return nullptr;
    };
  }
  return s;
}

struct Installed {
  std::mutex mutex;
  Arc<const PlanningServices> current = make_arc<const PlanningServices>(with_defaults({}));
};

Installed& installed() {
  static Installed* i = new Installed();
  return *i;
}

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

ScopedPlanningServices::~ScopedPlanningServices() { swap_in(previous_); }

}  // namespace tovlex::cypher
