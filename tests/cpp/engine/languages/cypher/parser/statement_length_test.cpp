// The token limit of a statement, and the reading of texts without a decoded copy: an
// all-ASCII text is tokenized from its bytes and errors are placed by counting characters in
// the UTF-8 text, with the same results as for a decoded text.
#include <gtest/gtest.h>

#include <string>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// A statement of exactly `tokens` tokens (an even number): a written list of ones.
std::string statement_of(std::size_t tokens) {
  std::string text = "RETURN [";
  for (std::size_t k = 0; k < (tokens - 4) / 2; ++k) text += "1,";
  return text + "1]";
}

TEST(CypherStatementLength, StatementsUpToTheTokenLimitParseAndLongerOnesAreRefused) {
  const std::string at_limit = statement_of(kMaxStatementTokens);
  EXPECT_EQ(tokenize(at_limit).tokens.size(), kMaxStatementTokens);
  EXPECT_NO_THROW(parse_query(at_limit));

  const std::string past = at_limit + ";";
  const std::string expected =
      "The statement has more than 524288 tokens (names, numbers, symbols and literals), past the "
      "limit for one statement. Pass large values as parameters ($name) instead of writing them "
      "into the text, load data with the bulk loaders (add_nodes, add_relationships, the shell's "
      ".import), or split the work into several statements";
  // Every road to a parsed statement refuses it alike: the tokenizer (which the recipes and the
  // shell use directly), the parser and the process-wide parse cache, which keeps nothing of it.
  ParseCache cache;
  const auto roads = {
      +[](const std::string& t, ParseCache&) { tokenize(t); },
      +[](const std::string& t, ParseCache&) { parse_query(t); },
      +[](const std::string& t, ParseCache& c) { c.get_or_parse(t); },
  };
  for (auto road : roads) {
    try {
      road(past, cache);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax);
      EXPECT_EQ(e.message(), expected);
      EXPECT_FALSE(e.line().has_value());
    }
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(CypherStatementLength, ALongStringLiteralIsOneToken) {
  const std::string text = "RETURN '" + std::string(std::size_t{4} << 20, 'a') + "' AS s";
  EXPECT_EQ(tokenize(text).tokens.size(), 4u);
  EXPECT_NO_THROW(parse_query(text));
}

// A comment with a non-ASCII character at the end sends a text through the decoding road without
// moving any token: both roads must give the same tokens, positions and spellings.
TEST(CypherStatementLength, AsciiAndDecodedTextsTokenizeAlike) {
  const char* texts[] = {
      "MATCH (n:Person {name: 'Ann', age: 3})-[r:KNOWS*1..2]->(m) WHERE n.x <> 1.5e3 "
      "RETURN n, count(*) AS c ORDER BY c DESC LIMIT 10",
      "RETURN -9223372036854775808, 1 - 9223372036854775808, .5, 1., $p, $(q), `a``b`",
      "CREATE (a)-[:R]->(b) SET a.s = 'x\\ty\\u00e9\\'', b += {k: \"v\"} // trailing",
      "match (n) return n.a =~ '.*' OR n.b STARTS WITH 'x' xor not n.c ends with \"y\"",
      "UNWIND [1, 2] AS x WITH x WHERE x % 2 = 0 RETURN x || 'a', x >= 1, x <= 2 ;",
      "MATCH (n) /* a block */ RETURN n",
  };
  for (const char* text : texts) {
    const std::string ascii = text;
    const std::string decoded = ascii + "\n// \xc3\xa9";
    const TokenizedStatement a = tokenize(ascii);
    const TokenizedStatement b = tokenize(decoded);
    EXPECT_EQ(a.tokens, b.tokens) << text;
    EXPECT_EQ(a.positions, b.positions) << text;
    EXPECT_EQ(a.keyword_spellings, b.keyword_spellings) << text;
  }
}

TEST(CypherStatementLength, ErrorsArePlacedByCharactersAcrossLines) {
  struct Case {
    const char* text;
    std::uint32_t line;
    std::uint32_t col;
  };
  const Case cases[] = {
      // two characters of two and four bytes on the first line, one of two on the failing one
      {"RETURN '\xc3\xa9\xf0\x9f\x98\x80',\n  '\xc3\xbc', )", 2, 8},
      // the failure at the end of input stands after the last character
      {"RETURN '\xc3\xa9' +", 1, 13},
      {"RETURN '\xc3\xa9',\r\n  )", 2, 3},
      {"MATCH (n)\n  WHERE '\xc3\xa9' /* x */ RETURN n", 2, 13},
  };
  for (const Case& c : cases) {
    try {
      parse_query(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text << ": " << e.message();
      EXPECT_EQ(e.column(), c.col) << c.text << ": " << e.message();
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher
