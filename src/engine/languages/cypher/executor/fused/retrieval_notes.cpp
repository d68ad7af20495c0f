/*
 * Works out the retrieval policy from the optional arguments of a vector_score() call, and pushes
 * an exact-route note for each sort key that is such a call. The recorder gets its policy text
 * from the first function, so an evaluation error raised there ends the recording too. Notes
 * pushed for earlier keys stay in place.
 */
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"

#include <utility>
#include <vector>

#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/constant_folding.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
namespace {

// A map literal is row-independent when its entries' values are, nested map literals included.
bool retrieval_arg_row_independent(const Expression& e) {
  if (const auto* map = e.as<Expression::MapLiteral>()) {
    for (const MapEntry& entry : map->entries) {
      if (!retrieval_arg_row_independent(entry.value)) return false;
    }
    return true;
  }
  return is_row_independent(e);
}

bool is_scored_ordering(const Expression& e) {
  const auto* call = e.as<Expression::FunctionCall>();
  return call != nullptr && call->name == "vector_score" && call->args.size() >= 3 &&
         call->args.size() <= 5;
}

}  // namespace

std::string requested_retrieval_policy(const CypherExecutor& exec,
                                       const Expression::FunctionCall& call) {
  // Arguments 0 to 2 are the entity, store and query; only the optional ones from index 3 on
  // decide the policy. This pass must finish before any evaluation, because the loop below
  // evaluates against a row with no bindings.
  for (std::size_t i = 3; i < call.args.size(); ++i) {
    if (!retrieval_arg_row_independent(call.args[i])) return "per_row";
  }
  const ResultRow empty;
  std::vector<Value> trailing;
  for (std::size_t i = 3; i < call.args.size(); ++i)
    trailing.push_back(exec.evaluate_expression(call.args[i], empty));
  return executor::parse_vector_score_options(trailing).exact ? "exact" : "auto";
}

void record_exact_orderings(CypherExecutor& exec, const std::vector<FusedSortKey>& keys) {
  for (const FusedSortKey& key : keys) {
    // Past this test the cast below cannot give null.
    if (!is_scored_ordering(key.expression)) continue;
    const auto& call = *key.expression.as<Expression::FunctionCall>();
    exec.retrieval_routes.push(RetrievalRoute{requested_retrieval_policy(exec, call), "exact",
                                              std::string("ordering_requires_exact"), std::nullopt});
  }
}

}  // namespace tovlex::cypher
