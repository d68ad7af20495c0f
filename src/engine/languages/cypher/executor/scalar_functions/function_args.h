// The arguments of one scalar function call, as the function sees them.
//
// A function reads its arguments lazily: it asks for argument i only when its answer depends on
// it, in argument order, and never touches the ones it does not need (abs(-2, x) never
// evaluates x; coalesce stops at the first non-null). The expression evaluator implements this
// interface over the call's argument expressions and the current row; tests implement it over
// ready values.
//
// Failures travel as exceptions: an argument whose evaluation fails throws from eval(), and a
// function that refuses its input throws EngineError (CypherExecution) with the message the
// query reports. The budget and deadline hooks throw their own failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

class CypherExecutor;
struct Expression;
struct ResultRow;

class FunctionArgs {
 public:
  // How an argument is written in the query, for the few functions whose meaning depends on it
  // (duration() takes a map literal only; length() of a path variable reads the row binding).
  enum class Form : std::uint8_t { Other, Literal, Variable, PropertyAccess, Parameter, MapLiteral };

  virtual ~FunctionArgs() = default;

  // Number of arguments written in the call.
  virtual std::size_t size() const = 0;
  // Evaluates argument i (i < size()) against the current row.
  virtual Value eval(std::size_t i) = 0;

  virtual Form form(std::size_t /*i*/) const { return Form::Other; }

  // Entries of argument i when it is written as a map literal, in the order written. The value
  // of an entry is evaluated only when asked for.
  virtual std::size_t map_literal_size(std::size_t /*i*/) const { return 0; }
  virtual std::string map_literal_key(std::size_t /*i*/, std::size_t /*entry*/) const { return {}; }
  virtual Value eval_map_literal_value(std::size_t /*i*/, std::size_t /*entry*/) { return {}; }

  // When argument i is written as a variable bound to a path in the current row: the path's
  // number of relationships, read from the binding without evaluating the argument.
  virtual std::optional<std::uint64_t> bound_path_length(std::size_t /*i*/) const {
    return std::nullopt;
  }

  // The query context, for the functions that read the graph or the row's bindings (the graph
  // and time-series functions). Nothing when the call is made outside a query, as in tests that
  // hand over ready values; those functions then see no bindings and no graph.
  virtual const CypherExecutor* executor() const { return nullptr; }
  virtual const ResultRow* row() const { return nullptr; }
  // Argument i as written in the statement, or nothing when the arguments are not expressions.
  virtual const Expression* expression(std::size_t /*i*/) const { return nullptr; }

  // The query's budgets and limits, for functions that build large results from small inputs.
  // Each throws the query's failure when the limit is passed.
  virtual void charge_work_units(std::uint64_t /*count*/, std::string_view /*label*/) {}
  virtual void charge_collection_items(std::uint64_t /*count*/, std::string_view /*label*/) {}
  // Looks at the deadline and the cancel flag now.
  virtual void check_deadline_and_cancel() {}
  // Looks at them only when `step` is a multiple of the check interval.
  virtual void check_deadline(std::uint64_t /*step*/) {}
};

}  // namespace tovlex::cypher
