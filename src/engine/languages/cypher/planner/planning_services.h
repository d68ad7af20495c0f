// The services of neighbouring subsystems that planning calls: the schema lints and their
// warning output, the check of embedding calls, the mutation test of procedure calls and the
// evaluator that folds constant pattern filters.
//
// The owning subsystems install their implementations once at start-up; until then each service
// has a default (the planner's own schema lints, warnings printed under the warning policy, the
// procedure catalogue's own test of state-changing procedures, no constant folding). The embedding check defaults to the real
// text_score and query-text preparation, which needs nothing beyond the statement. Tests install fakes for
// the length of one test with ScopedPlanningServices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/param/json_params.h"
#include "engine/util/arc.h"

namespace tovlex::cypher {

// Evaluates expressions that read no variable, on an empty row.
class ConstantEvaluator {
 public:
  virtual ~ConstantEvaluator() = default;
  // The value, or nothing when the evaluation fails (the expression is then kept).
  virtual std::optional<Value> evaluate(const Expression& e) = 0;
};

// The clause in which an absent property was read.
enum class LintPlace : std::uint8_t { Where, Filter, Return, With, OrderBy, Match, Set };

// A property read on a variable of known node type that no node of the type carries.
struct PropertyFinding {
  std::string property;
  std::string node_type;
  std::string suggestion;  // a did-you-mean suffix, possibly empty
  LintPlace clause = LintPlace::Where;
  // Read on a relationship: `node_type` then names its relationship type.
  bool relationship = false;
};

// A comparison between values of type families that never compare true.
struct ComparisonLint {
  std::string text;
  bool blocking = false;  // an error while the schema is locked
};

// What the schema lints found in one statement.
struct LintReport {
  std::vector<PropertyFinding> findings;
  std::vector<std::string> warnings;
  std::vector<ComparisonLint> comparison_lints;
};

// The query texts to embed before a statement runs, and the embedding stores they go with. The
// i-th text is bound as the parameter "__ts_i" (query_text_parameter_name).
struct EmbeddingTexts {
  std::vector<std::string> texts;
  std::vector<std::string> stores;
};

struct PlanningServices {
  // The schema lints of a bound statement.
  std::function<LintReport(const CypherQuery&, const PlanningGraphView&, const ParamMap&)>
      lint_unknown_labels{};
  // Called only while the graph's schema is locked: throws the first finding that the locked
  // schema turns into an error (unknown properties first, then labels).
  std::function<void(const LintReport&, const PlanningGraphView&)> check_locked_schema_findings{};
  // Prints plan warnings under the warning policy in force.
  std::function<void(const std::vector<std::string>&)> emit_plan_warnings{};
  // Adds the texts one clause needs embedded to the accumulator and rewrites the clause to read
  // their generated parameters; the text of the first problem.
  std::function<std::optional<std::string>(EmbeddingTexts&, Clause&, const ParamMap&)>
      embedding_query_call_check{};
  // Whether a CALL of the named procedure (as written) changes the graph or its schema.
  std::function<bool(std::string_view)> procedure_mutates{};
  // An evaluator over the graph and the parameters; none disables constant folding.
  std::function<std::unique_ptr<ConstantEvaluator>(const PlanningGraphView&, const ParamMap&)>
      make_constant_evaluator{};
};

// The services in force. Never has an empty member.
Arc<const PlanningServices> planning_services();

// Installs services; members left empty take the defaults.
void install_planning_services(PlanningServices services);

// Installs services for the lifetime of the object, then restores the previous ones.
class ScopedPlanningServices {
 public:
  explicit ScopedPlanningServices(PlanningServices services);
  ~ScopedPlanningServices();
  ScopedPlanningServices(const ScopedPlanningServices&) = delete;
  ScopedPlanningServices& operator=(const ScopedPlanningServices&) = delete;

 private:
  Arc<const PlanningServices> previous_;
};

}  // namespace tovlex::cypher
