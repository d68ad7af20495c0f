// Placeholders until the evaluator lands; removed by it.
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
Value CypherExecutor::evaluate_expression(const Expression&, const ResultRow&) const {
  throw InternalError(__FILE__, "expression evaluation is not built yet");
}
void CypherExecutor::check_deadline(std::uint32_t) const {
  throw InternalError(__FILE__, "deadline checks are not built yet");
}
// Both folds return a copy of their input and never call the evaluator, which throws here. The
// caller gets an equivalent tree with nothing folded, and the predicate form always holds a value.
Expression fold_constant_expression(const CypherExecutor&, const Expression& expr) { return expr; }
std::optional<Predicate> fold_constant_predicate(const CypherExecutor&, const Predicate& pred) {
  return pred;
}
}  // namespace tovlex::cypher
