// Texts of engine errors that need more than EngineError's own templates.
//
// EngineError (engine/util/error.h) renders the display text of every kind. This header adds
// what its callers must prepare: the error of the blueprint expression language that the Expr
// kind wraps, and the quoted form in which a NodeNotFound error shows the id that was looked
// for (so that an id with quotes, blanks or control characters reads unambiguously).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "engine/util/error.h"

namespace tovlex {

// A failure of the blueprint expression language.
class ExprEvalError {
 public:
  enum class Kind : std::uint8_t {
    Parse,
    UndefinedIdent,
    UnknownFunction,
    WrongArgs,
    TypeError,
    DivByZero,
    AggregateOutsideAgg,
  };

  static ExprEvalError parse(std::string message);
  static ExprEvalError undefined_ident(std::string name);
  static ExprEvalError unknown_function(std::string name);
  static ExprEvalError wrong_args(std::string name, std::string expected, std::uint64_t got);
  static ExprEvalError type_error(std::string message);
  static ExprEvalError div_by_zero();
  // `function` is the aggregate's name.
  static ExprEvalError aggregate_outside_agg(std::string function);

  Kind kind() const noexcept { return kind_; }
  // The text: the message, identifier or function name of the kind (WrongArgs: its name).
  const std::string& text() const noexcept { return text_; }
  // Only for WrongArgs.
  const std::string& expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }

  // "division by zero", "unknown function: f", "f: expected 1-2 args, got 3", ...
  std::string display() const;
  // The engine error that carries it: "Expression error: {display}".
  EngineError to_engine_error() const { return EngineError::expr(display()); }

  bool operator==(const ExprEvalError&) const = default;

 private:
  ExprEvalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string expected_;
  std::uint64_t got_ = 0;
};

// `text` between double quotes, with a backslash before an embedded double quote or backslash,
// \t, \r and \n for tab, carriage return and line feed, and \u{hex} for every other control
// character (U+0000 to U+001F, U+007F to U+009F). Other bytes are copied unchanged.
std::string quote_id_text(std::string_view text);
void append_quoted_id_text(std::string& out, std::string_view text);

// NodeNotFound for a node of `node_type` looked for by the id rendered as `id_text`:
// "Node not found: {type} with id {quoted id}".
EngineError node_not_found_error(std::string node_type, std::string_view id_text);

}  // namespace tovlex
