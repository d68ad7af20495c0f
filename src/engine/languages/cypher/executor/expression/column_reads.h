// An expression of node property reads evaluated over many rows, its reads compiled.
//
// A WITH or RETURN item such as `m.creationDate / 100000000` is evaluated once per row; through
// the evaluator each read `m.p` makes the property's key, finds the node type's column store and
// the key's column in it, and copies the cell out as a general value. Compiled, the key is made
// once, the column is looked up once per column store met (rows of one type follow each other),
// and a present integer or float cell is read in place. What it reads and the failures it meets
// are the evaluator's: the arithmetic is the same value operations with the left operand
// evaluated first, and a read the fast road does not cover (a variable not bound to a node of an
// in-memory column store, a graph with id or title aliases, `id` and `title`, a cell that is not
// a present number) is the evaluator's own read.
//
// Taken for trees of property reads, literals, + - * / % and negation holding at least one read.
// One object serves one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

class ColumnReadExpression {
 public:
  // Nothing for an expression of another shape; `expr` must outlive the object.
  static std::optional<ColumnReadExpression> compile(const Expression& expr);

  ColumnReadExpression(ColumnReadExpression&&) noexcept;
  ColumnReadExpression& operator=(ColumnReadExpression&&) noexcept;
  ~ColumnReadExpression();

  // The value `exec.evaluate_expression(expr, row)` gives.
  Value evaluate(const CypherExecutor& exec, const ResultRow& row);

  struct Step;

 private:
  ColumnReadExpression();
  Value run(const CypherExecutor& exec, const ResultRow& row, std::size_t step);
  // Steps in prefix order: a step's operands follow it.
  std::vector<Step> steps_;
};

}  // namespace tovlex::cypher
