// FunctionArgs over the argument expressions of a call in the statement tree.
//
// The expression evaluator derives from this class and supplies the two things only it knows:
// how to evaluate an expression against the current row, and the path bindings of the row.
// Everything about how an argument is written (a map literal's entries, a plain variable) is
// read from the tree here.
#pragma once

#include <span>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex::cypher {

class ExpressionFunctionArgs : public FunctionArgs {
 public:
  explicit ExpressionFunctionArgs(std::span<const Expression> args) : args_(args) {}

  std::size_t size() const override { return args_.size(); }
  Value eval(std::size_t i) override { return evaluate(args_[i]); }
  Form form(std::size_t i) const override;
  std::size_t map_literal_size(std::size_t i) const override;
  std::string map_literal_key(std::size_t i, std::size_t entry) const override;
  Value eval_map_literal_value(std::size_t i, std::size_t entry) override;
  std::optional<std::uint64_t> bound_path_length(std::size_t i) const override;

 protected:
  // The value of `e` against the current row; a failure throws.
  virtual Value evaluate(const Expression& e) = 0;
  // The number of relationships of the path bound to `variable` in the current row, or nothing
  // when the row binds no path of that name.
  virtual std::optional<std::uint64_t> path_length_of(std::string_view /*variable*/) const {
    return std::nullopt;
  }

 private:
  std::span<const Expression> args_;
};

}  // namespace tovlex::cypher
