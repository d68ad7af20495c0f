// The utility family: the vector and text scores and the utility scalars; an aggregate name
// written where no aggregation happens is refused here.
#include <initializer_list>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/text_bm25.h"
#include "engine/languages/cypher/executor/scalar_functions/utility_functions.h"
#include "engine/languages/cypher/executor/scalar_functions/vector_functions.h"

namespace tovlex::cypher {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) noexcept {
  for (const std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::optional<Value> call_utility_function(std::string_view name, FunctionArgs& args) {
  // An aggregate written where no aggregation happens (a WHERE clause, a SET value) is reported,
  // never evaluated.
  if (one_of(name, {"sum", "avg", "min", "max", "std", "mean", "count", "stdev", "collect"})) {
    function_failure(
        fmt::format("Aggregate function '{}' cannot be used outside of RETURN/WITH", name));
  }
  if (name == "vector_score") return call_vector_score(args);
  if (name == "embedding_norm") return call_embedding_norm(args);
  if (name == "text_bm25") return call_text_bm25(args);
  return call_utility_scalar(name, args);
}

}  // namespace tovlex::cypher
