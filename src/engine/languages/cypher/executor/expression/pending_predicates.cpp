// Placeholders until predicate evaluation and property access land; removed by them.
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
Truth CypherExecutor::evaluate_predicate(const Predicate&, const ResultRow&) const {
  throw InternalError(__FILE__, "predicate evaluation is not built yet");
}
Value CypherExecutor::evaluate_property_access(std::string_view, std::string_view,
                                               const ResultRow&) const {
  throw InternalError(__FILE__, "property access is not built yet");
}
}  // namespace tovlex::cypher
