// Whether evaluating a condition can raise an error.
//
// The rewrites that move a condition into a pattern, fold an OR or put a cheaper operand first
// change which rows the remaining conditions are evaluated on, and in which order. Evaluation
// stops at the first operand that decides an AND or OR, so a condition that can fail (an integer
// division by zero, an invalid regular expression, a function refusing its argument) would fail
// on other rows, or not at all, and a statement that fails as written would succeed once
// optimized. The rewrites therefore only move conditions past others that cannot fail. The test
// is conservative: anything it does not know is taken to fail.
//
// Arithmetic (+, -, *, /, % and unary minus) fails only on integers that leave the 64-bit range
// and on an integer division or modulo by zero. It is found not to fail when the ranges of its
// operands rule both out: a literal's own value, or a property `v.p` of a variable that holds
// only nodes or relationships of the graph (entity_variables.h), whose range the graph tells
// (PlanningGraphView::property_number_range). The graph and the statement are those of the
// innermost FallibilityScope open on the calling thread; with none open, or one without a graph,
// every arithmetic over a property may fail.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/datatypes/number_range.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/entity_variables.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

bool expression_may_fail(const Expression& e);
bool predicate_may_fail(const Predicate& p);
// An aggregate that cannot fail: count(*), or a count, collect, min or max of a value whose
// evaluation cannot. A rewrite that drops an aggregate nothing reads may drop only these.
bool aggregate_cannot_fail(const Expression& e);

// The graph and the statement the judgements on this thread are made for while the object
// lives: opened where a statement is planned for a graph and where a planned statement runs on
// one. The graph is borrowed and must outlive the scope; null gives the conservative answer.
// Scopes nest: the innermost is read, and the one around it again once it closes.
//
// What the judgements need of the statement (its entity variables) is read from it once. A
// statement about to be planned is read when the scope opens (`Read::Now`): the passes rebuild
// its clause lists while they ask, and a walk of a list half moved into its new form reads
// moved-from trees. A planned statement that nothing changes any more is read when a range is
// first asked for (`Read::OnFirstRange`): most runs (a point lookup among them) ask for none.
class FallibilityScope {
 public:
  enum class Read { Now, OnFirstRange };
  FallibilityScope(const PlanningGraphView* graph, const CypherQuery& statement, Read read = Read::Now);
  ~FallibilityScope();
  FallibilityScope(const FallibilityScope&) = delete;
  FallibilityScope& operator=(const FallibilityScope&) = delete;

  struct State {
    const PlanningGraphView* graph = nullptr;
    // The statement still to be read for its entity variables (null once read, or when they
    // were read as the scope opened).
    const CypherQuery* statement = nullptr;
    std::optional<EntityVariables> variables;
    // The ranges asked for so far, by (holder, property).
    std::map<std::pair<BoundEntity, std::string>, std::optional<NumberRange>, std::less<>> ranges;
    State* outer = nullptr;
  };

 private:
  // In place: a statement run opens a scope, and most never ask it anything.
  State state_;
};

}  // namespace tovlex::cypher
