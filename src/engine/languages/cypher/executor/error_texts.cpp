/*
 * Builds the errors of the expression language, words them for display, and quotes the ids shown
 * in node-not-found errors. The factories store one string whose meaning depends on the kind, and
 * display() puts the matching words around it. Quoting works byte by byte, so bytes that are not
 * valid UTF-8 pass through unchanged.
 */
#include "engine/languages/cypher/executor/error_texts.h"

#include <utility>

#include <fmt/format.h>

namespace tovlex {

ExprEvalError ExprEvalError::parse(std::string message) {
  return ExprEvalError(Kind::Parse, std::move(message));
}

ExprEvalError ExprEvalError::undefined_ident(std::string name) {
  return ExprEvalError(Kind::UndefinedIdent, std::move(name));
}

ExprEvalError ExprEvalError::unknown_function(std::string name) {
  return ExprEvalError(Kind::UnknownFunction, std::move(name));
}

ExprEvalError ExprEvalError::wrong_args(std::string name, std::string expected,
                                        std::uint64_t got) {
  // The constructor sets only kind and text, so the other two fields follow here; for other kinds
  // they stay empty and 0.
  ExprEvalError e(Kind::WrongArgs, std::move(name));
  e.expected_ = std::move(expected);
  e.got_ = got;
  return e;
}

ExprEvalError ExprEvalError::type_error(std::string message) {
  return ExprEvalError(Kind::TypeError, std::move(message));
}

ExprEvalError ExprEvalError::div_by_zero() { return ExprEvalError(Kind::DivByZero, {}); }

ExprEvalError ExprEvalError::aggregate_outside_agg(std::string function) {
  return ExprEvalError(Kind::AggregateOutsideAgg, std::move(function));
}

std::string ExprEvalError::display() const {
  switch (kind_) {
    case Kind::Parse: return fmt::format("parse: {}", text_);
    case Kind::UndefinedIdent: return fmt::format("undefined identifier: {}", text_);
    case Kind::UnknownFunction: return fmt::format("unknown function: {}", text_);
    case Kind::WrongArgs: return fmt::format("{}: expected {} args, got {}", text_, expected_, got_);
    case Kind::TypeError: return fmt::format("type error: {}", text_);
    case Kind::DivByZero: return "division by zero";
    case Kind::AggregateOutsideAgg:
      return fmt::format("aggregate function '{}' used outside aggregate context", text_);
  }
  // Reached only when kind_ holds a value outside the enumeration, since each enumerator returns
  // above.
  return {};
}

void append_quoted_id_text(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test below,
    // so the comparison needs the unsigned value.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

std::string quote_id_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_id_text(out, text);
  return out;
}

EngineError node_not_found_error(std::string node_type, std::string_view id_text) {
  return EngineError::node_not_found(std::move(node_type), quote_id_text(id_text));
}

}  // namespace tovlex
