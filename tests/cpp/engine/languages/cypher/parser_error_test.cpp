// Where syntax errors are placed: line, column and the excerpt with its caret.
#include <gtest/gtest.h>

#include "cypher_test_util.h"

namespace tovlex::cypher {
namespace {

struct Placed {
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> col;
  std::string message;
};

Placed place(std::string_view text) {
  try {
    parse_query(text);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax);
    return {e.line(), e.column(), e.message()};
  }
  ADD_FAILURE() << "no error for " << text;
  return {};
}

TEST(CypherSyntaxError, LineColumnAndCaret) {
  Placed block = place("MATCH (n) /* note */ RETURN n");
  EXPECT_EQ(block.line, 1u);
  EXPECT_EQ(block.col, 11u);
  EXPECT_EQ(block.message,
            "Block comments (/* ... */) are not supported; use a // line comment instead\n"
            "   MATCH (n) /* note */ RETURN n\n"
            "             ^");

  // Tokenizer failures carry only their own position.
  Placed tok = place("MATCH (n) /* it's */ RETURN n");
  EXPECT_FALSE(tok.line);
  EXPECT_FALSE(tok.col);
  EXPECT_EQ(tok.message, "Unterminated string literal: 's */ RETURN n");

  // A failure on the second of two CRLF lines: the excerpt shows the line without its CR.
  Placed crlf = place("MATCH (n)\r\nRETURN n ORDER n");
  EXPECT_EQ(crlf.line, 2u);
  EXPECT_EQ(crlf.col, 16u);
  EXPECT_EQ(crlf.message, "Expected By, found Identifier(\"n\")\n   RETURN n ORDER n\n                  ^");

  // Cut off mid-statement: placed just after the last character.
  Placed cut = place("RETURN (");
  EXPECT_EQ(cut.line, 1u);
  EXPECT_EQ(cut.col, 9u);
  EXPECT_EQ(cut.message, "Unexpected end of query in expression\n   RETURN (\n           ^");

  // At the end of a text ending in a line feed: the line after it, no excerpt.
  Placed after_lf = place("RETURN (\n");
  EXPECT_EQ(after_lf.line, 2u);
  EXPECT_EQ(after_lf.col, 1u);
  EXPECT_EQ(after_lf.message, "Unexpected end of query in expression");

  // Columns count characters: the caret lines up under the failing token after é.
  Placed wide = place("RETURN 'é', )");
  EXPECT_EQ(wide.col, 13u);
  EXPECT_EQ(wide.message, "Unexpected token in expression: )\n   RETURN 'é', )\n               ^");

  // Statement-level checks run after the whole list was read: placed at the end.
  Placed empty_finish = place("FINISH");
  EXPECT_EQ(empty_finish.col, 7u);
}

TEST(CypherSyntaxError, ReservedWordHints) {
  EXPECT_EQ(testing::parse_error_head("MATCH (n) SET n.x = 1, Order"),
            "Expected variable name in SET, got ORDER — a reserved keyword; backtick it (`order`) "
            "to use it as a name");
  // Keywords usable as names keep the spelling written.
  CypherQuery q = parse_query("MATCH (n) SET n.Order = 1");
  const auto& item = std::get<SetItem::Property>(q.clauses[1].as<Clause::Set>()->clause.items[0].kind);
  EXPECT_EQ(item.property, "Order");
}

}  // namespace
}  // namespace tovlex::cypher
