// The shell's text rules: when an entry is complete, how a script is cut into statements, word
// completion and the identifier rule of .import.
#include "cli/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovlex::cli {
namespace {

TEST(CliShell, StatementIsComplete) {
  struct Case {
    std::string text;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"RETURN 1", true},
      {"RETURN 'a;b'", true},
      {"RETURN 'abc", false},
      {"RETURN \"it\\\"s\"", true},   // an escaped quote does not close the string
      {"RETURN 'it\\'s", false},
      {"RETURN '\\\\'", true},         // a doubled backslash escapes nothing
      {"MATCH (n", false},
      {"MATCH (n)\nRETURN [1, {a: 2}]", true},
      {"RETURN )", true},              // depth below zero counts as closed
      // a backtick name ends only at a backtick: a quote, a bracket or a backslash in it is text
      {"RETURN `a(`", true},
      {"MATCH (c) SET c.`owner's` = 1", true},
      {"RETURN `a\\` AS x", true},
      {"RETURN `a``b", false},          // a doubled backtick stays inside
      {"RETURN `a``b` AS x", true},
      {"RETURN 'it`s", false},          // and a backtick in a text is text
      // a quote or bracket in a comment counts for nothing; in a string it is no comment
      {"// it's (\nRETURN 1", true},
      {"RETURN 1 // it's", true},
      {"RETURN '// it's", true},
      {"RETURN \"a // b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_is_complete(c.text), c.complete) << c.text;
}

TEST(CliShell, SplitStatements) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"CREATE (:A);;CREATE (:B);\nRETURN 1", {"CREATE (:A)", "CREATE (:B)", "RETURN 1"}},
      {"RETURN 'a;b'; RETURN \"c\\\";d\"", {"RETURN 'a;b'", "RETURN \"c\\\";d\""}},
      {"  ;  ; ", {}},
      {"", {}},
      // the text after the last ";" is a statement as it stands (whether its lines may run
      // as one is unended_statement_lines' question)
      {"CREATE (a:P {n:1})\n// the second\nCREATE (b:P {n:2})\nCREATE (a)-[:R]->(b)\n",
       {"CREATE (a:P {n:1})\n// the second\nCREATE (b:P {n:2})\nCREATE (a)-[:R]->(b)"}},
      // a carriage return alone ends a line and its comment: it reaches the lexer as a line
      // feed, but stays what it is inside a text; a line feed after it keeps it
      {"// two nodes\rCREATE (:A {id: 1});\rCREATE (:A {id: 2});\r",
       {"// two nodes\nCREATE (:A {id: 1})", "CREATE (:A {id: 2})"}},
      {"// a; b\rRETURN 'x\ry' AS s;", {"// a; b\nRETURN 'x\ry' AS s"}},
      {"RETURN 1 AS a; // c\r\nRETURN 2", {"RETURN 1 AS a", "// c\r\nRETURN 2"}},
      {"// only a comment\n\n", {}},
      // a ";" in a comment cuts nothing, a piece of comments alone is no statement
      {"// first; then\nCREATE (:A); // done; 'ok'\n// end;\nRETURN 1;",
       {"// first; then\nCREATE (:A)", "// done; 'ok'\n// end;\nRETURN 1"}},
      {"RETURN '//;' AS a; RETURN 2", {"RETURN '//;' AS a", "RETURN 2"}},
      {"CREATE (:A) // one; two\nCREATE (:B)", {"CREATE (:A) // one; two\nCREATE (:B)"}},
      // a backtick name holds quotes, semicolons, doubled backticks and "//" as text
      {"MATCH (c:Course {id: 'CS110'}) SET c.`owner's` = 'ann'; MATCH (c:Course) SET c.seen = true;",
       {"MATCH (c:Course {id: 'CS110'}) SET c.`owner's` = 'ann'", "MATCH (c:Course) SET c.seen = true"}},
      {"MATCH (c) SET c.`a;b` = 1; RETURN 2", {"MATCH (c) SET c.`a;b` = 1", "RETURN 2"}},
      {"RETURN 1 AS `x``;y`; RETURN `//` AS z; RETURN 3",
       {"RETURN 1 AS `x``;y`", "RETURN `//` AS z", "RETURN 3"}},
      {"RETURN 1 AS `x\\`; RETURN 2", {"RETURN 1 AS `x\\`", "RETURN 2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_statements(c.text), c.want) << c.text;
}

TEST(CliShell, UnendedStatementLines) {
  struct Case {
    std::string text;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"RETURN 1", 1},
      {"MATCH (p:P {id: 1}) SET p.x = 1\nMATCH (p:P {id: 2}) SET p.x = 2\n", 2},
      // only what follows the last ";" counts, blank and comment lines are none
      {"CREATE (:A);\nCREATE (:B)\n", 1},
      {"MATCH (n)\nRETURN n;\n// done\n\n", 0},
      {"// one\n\nRETURN 1 // two\n// three", 1},
      {"CREATE (:A);\nMATCH (n)\r\nRETURN n", 2},
      // a carriage return alone ends a line, outside a text
      {"CREATE (:A {id: 1})\rCREATE (:A {id: 2})", 2},
      {"RETURN 'a\rb\nc' AS s", 1},
      // a ";" in a text or a comment ends nothing
      {"RETURN ';' AS s\nRETURN 2 // ;", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(unended_statement_lines(c.text), c.lines) << c.text;
}

TEST(CliShell, LoneCarriageReturns) {
  using Ends = std::vector<std::size_t>;
  EXPECT_EQ(lone_carriage_returns("", "a\rb\r\nc\r"), (Ends{1, 6}));
  // inside a text a carriage return is the text's, also when the text opened on a line before
  EXPECT_EQ(lone_carriage_returns("", "RETURN 'a\rb';\r.save"), (Ends{13}));
  EXPECT_EQ(lone_carriage_returns("RETURN 'a", "b\rc';\rx"), (Ends{5}));
  // a comment ends at it
  EXPECT_EQ(lone_carriage_returns("", "// it's\rRETURN 1;\r"), (Ends{7, 17}));
}

TEST(CliShell, ByteOrderMark) {
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBFRETURN 1"), "RETURN 1");
  EXPECT_EQ(without_byte_order_mark("RETURN 1"), "RETURN 1");
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB"), "\xEF\xBB");
  // only the one at the start
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(CliShell, ValidateShellInput) {
  EXPECT_TRUE(validate_shell_input("  "));
  EXPECT_TRUE(validate_shell_input(" .mode csv"));
  EXPECT_TRUE(validate_shell_input("MATCH (n)\nRETURN n;  "));
  EXPECT_FALSE(validate_shell_input("MATCH (n)\nRETURN n"));
  EXPECT_FALSE(validate_shell_input("RETURN 'a;"));
  EXPECT_FALSE(validate_shell_input("RETURN [1;"));
  // comments: a ";" in one ends nothing, a line of them alone is an empty entry
  EXPECT_FALSE(validate_shell_input("MATCH (n) // the nodes;"));
  EXPECT_TRUE(validate_shell_input("MATCH (n)\nRETURN n; // done, isn't it"));
  EXPECT_TRUE(validate_shell_input("// a note; with a quote '"));
  EXPECT_FALSE(validate_shell_input("RETURN '// a;"));
}

TEST(CliShell, CompleteShellWord) {
  const std::vector<std::string> words = {"Person", "Place", "KNOWS", "Person"};
  struct Case {
    std::string line;
    std::size_t cursor;
    std::size_t start;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {".", 1, 0,
       {".help", ".quit", ".exit", ".labels", ".rels", ".schema", ".indexes", ".mode", ".dump",
        ".read", ".import", ".save", ".timing"}},
      {".re", 3, 0, {".rels", ".read"}},
      {"MATCH (n: Pe", 12, 10, {"Person", "Person"}},  // duplicates are kept
      {"MATCH (n: ", 10, 10, {"Person", "Place", "KNOWS", "Person"}},
      {"MATCH (n: pe", 12, 10, {}},                    // case-sensitive
      {"x Pl rest", 4, 2, {"Place"}},                  // only the text before the cursor counts
      // the word may follow a pattern's punctuation with no blank
      {"MATCH (n:Pe", 11, 9, {"Person", "Person"}},
      {"MATCH ()-[:KN", 13, 11, {"KNOWS"}},
      {"MATCH (Pl", 9, 7, {"Place"}},
  };
  for (const Case& c : cases) {
    const auto [start, got] = complete_shell_word(c.line, c.cursor, words);
    EXPECT_EQ(start, c.start) << c.line;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(CliShell, IsPlainIdentifier) {
  for (const char* yes : {"a", "_", "Person", "p_2", "_x9"}) EXPECT_TRUE(is_plain_identifier(yes));
  for (const char* no : {"", "2p", "person-type", "full name", "é", "a.b"}) {
    EXPECT_FALSE(is_plain_identifier(no)) << no;
  }
}

}  // namespace
}  // namespace tovlex::cli
