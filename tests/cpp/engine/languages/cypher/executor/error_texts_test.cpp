/*
 * Pins the wording of expression evaluation errors, the quoting of ids inside messages, and the
 * node-not-found error that shows an id in that quoted form. Evaluation errors are checked on
 * their own and again after conversion to an engine error, which puts a prefix before the same
 * text.
 */
#include "engine/languages/cypher/executor/error_texts.h"

#include <string>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

TEST(ErrorTextsTest, ExprEvalErrorTexts) {
  struct Case {
    ExprEvalError error;
    std::string text;
  };
  const Case cases[] = {
      {ExprEvalError::parse("unexpected ')'"), "parse: unexpected ')'"},
      {ExprEvalError::undefined_ident("price"), "undefined identifier: price"},
      {ExprEvalError::unknown_function("frob"), "unknown function: frob"},
      {ExprEvalError::wrong_args("f", "1-2", 3), "f: expected 1-2 args, got 3"},
      {ExprEvalError::type_error("cannot add text and number"),
       "type error: cannot add text and number"},
      {ExprEvalError::div_by_zero(), "division by zero"},
      {ExprEvalError::aggregate_outside_agg("sum"),
       "aggregate function 'sum' used outside aggregate context"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // Conversion must keep the text whole, so division by zero reads "Expression error: division
    // by zero" with kind Expr.
    EngineError e = c.error.to_engine_error();
    EXPECT_EQ(e.kind(), ErrorKind::Expr);
    EXPECT_EQ(e.display(), "Expression error: " + c.text);
  }
}

TEST(ErrorTextsTest, QuotedIdText) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"Q42", "\"Q42\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      // Printable non-ASCII text is kept as it is.
      {"caf\xc3\xa9 \xe2\x80\x94 x", "\"caf\xc3\xa9 \xe2\x80\x94 x\""},
      {"  padded  ", "\"  padded  \""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_id_text(c.id), c.quoted) << c.id;
}

TEST(ErrorTextsTest, NodeNotFoundQuotesTheId) {
  EngineError e = node_not_found_error("Person", "a\"b");
  EXPECT_EQ(e.kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(e.display(), "Node not found: Person with id \"a\\\"b\"");
}

}  // namespace
}  // namespace tovlex
