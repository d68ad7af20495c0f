/*
 * Checks how a list written as text is taken apart: the shape test, the split into pieces, and the
 * typing of one piece. Each function is called by itself, so the typing cases feed pieces in
 * directly instead of taking them from the splitter. Together they fix the rule that nesting is
 * kept as text: "[2, 3]" leaves the splitter whole and the typing step gives it back as a string,
 * not as a list.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/pipeline/ordering.h"

namespace tovlex::cypher::pipeline {
namespace {

// Copies each piece into an owned string, so the result compares directly with the expected
// strings and does not depend on views into the text.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view p : split_list_text(text)) out.emplace_back(p);
  return out;
}

TEST(UnwindListText, SplitsAtTopLevelCommasOnly) {
  struct Case {
    std::string_view text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"[]", {}},
      {"[   ]", {}},
      {"[1]", {"1"}},
      {"[ 1 , 2 ]", {"1", "2"}},
      // Commas inside quotes and nested brackets or braces do not split.
      {"[1, \"a,b\", [2, 3], {k: 1, j: 2}]", {"1", "\"a,b\"", "[2, 3]", "{k: 1, j: 2}"}},
      {"['x, y', 'z']", {"'x, y'", "'z'"}},
      // A backslash inside quotes makes the quote ordinary.
      {R"(['it\'s, fine', 2])", {R"('it\'s, fine')", "2"}},
      // Parentheses do not nest.
      {"[f(1, 2)]", {"f(1", "2)"}},
      // An empty piece between commas stays; an empty last piece goes.
      {"[,1]", {"", "1"}},
      {"[1,]", {"1"}},
      {"[1,,2]", {"1", "", "2"}},
      {"[,]", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << c.text;
}

// The first and last characters decide and nothing is trimmed, so one leading space is enough for
// a refusal. A lone "[" fails because one character cannot be both brackets.
TEST(UnwindListText, OnlyBracketedTextsLookLikeLists) {
  EXPECT_TRUE(looks_like_list_text("[]"));
  EXPECT_TRUE(looks_like_list_text("[1, 2]"));
  EXPECT_FALSE(looks_like_list_text("["));
  EXPECT_FALSE(looks_like_list_text(" [1]"));
  EXPECT_FALSE(looks_like_list_text("1, 2"));
  EXPECT_FALSE(looks_like_list_text(""));
}

TEST(UnwindListText, PiecesBecomeTypedValues) {
  struct Case {
    std::string_view piece;
    Value expected;
  };
  // Keywords match by exact case, so "NULL" stays a word. Quotes are removed only as a matching
  // pair of two characters, which leaves "'" and "'mixed\"" whole.
  const Case cases[] = {
      {"1", Value::int64(1)},
      {"-42", Value::int64(-42)},
      {"+7", Value::int64(7)},
      {"9223372036854775807", Value::int64(INT64_MAX)},
      // Too large for an integer: read as a float.
      {"9223372036854775808", Value::float64(9223372036854775808.0)},
      {"null", Value::null()},
      {"NULL", Value::string("NULL")},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"2.5", Value::float64(2.5)},
      {"-1e3", Value::float64(-1000.0)},
      {".5", Value::float64(0.5)},
      {"\"a,b\"", Value::string("a,b")},
      {"'x'", Value::string("x")},
      {"''", Value::string("")},
      {"'", Value::string("'")},
      {"'mixed\"", Value::string("'mixed\"")},
      {"[1, 2]", Value::string("[1, 2]")},
      {"word", Value::string("word")},
      {"nan", Value::string("nan")},
      {"", Value::string("")},
  };
  for (const Case& c : cases) EXPECT_EQ(list_text_element(c.piece), c.expected) << c.piece;
}

}  // namespace
}  // namespace tovlex::cypher::pipeline
