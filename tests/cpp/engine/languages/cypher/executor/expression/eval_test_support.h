// Shared helpers of the evaluator tests: expressions parsed from text, an executor over the
// social graph, and failure capture.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../cypher_fixture.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher::eval_test {

// The expression of `RETURN <text>`.
inline Expression parse_expr(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  const auto* ret = q.clauses.at(0).as<Clause::Return>();
  EXPECT_NE(ret, nullptr) << text;
  return ret->clause.items.at(0).expression;
}

// The condition of `MATCH (n) WHERE <text> RETURN n`.
inline Predicate parse_pred(std::string_view text) {
  CypherQuery q = parse_query("MATCH (n) WHERE " + std::string(text) + " RETURN n");
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::Where>()) return w->clause.predicate;
  }
  ADD_FAILURE() << "no WHERE in " << text;
  return Predicate::IsNull{Expression::Literal{Value::null()}};
}

// The message of the EngineError that `fn` throws, or "" when it does not throw.
template <class F>
std::string failure_of(F&& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

}  // namespace tovlex::cypher::eval_test
