/*
 * Runs the tokenizer alone, without the parser, and checks the tokens, their positions, the
 * recorded keyword spellings and the error messages. Most tests are tables: dump turns a token
 * list into one string and error_of turns a failure into its message, so a row is just an input
 * and an expected text. Positions are counted in characters from 0, and the messages use the same
 * count. The last tests build tokens by hand to fix their two text forms and their equality, on
 * which the readable dumps depend.
 */
#include "engine/languages/cypher/parser/tokenizer.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Tokens rendered as "Kind" or "Kind(payload)@position", space-separated.
std::string dump(std::string_view text) {
  TokenizedStatement ts = tokenize(text);
  std::string out;
  // tokens and positions run in parallel: positions[i] belongs to tokens[i].
  for (std::size_t i = 0; i < ts.tokens.size(); ++i) {
    // The space goes before every token but the first, so input without tokens gives an empty
    // string.
    if (i) out += " ";
    out += token_debug_text(ts.tokens[i]) + "@" + std::to_string(ts.positions[i]);
  }
  return out;
}

std::string error_of(std::string_view text) {
  try {
    tokenize(text);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax);
    // The tokenizer sets no line on its errors; where a place is given, it is a character position
    // inside the message.
    EXPECT_FALSE(e.line().has_value());
    return e.message();
  }
  // A text that tokenizes returns this marker, which equals no expected message, so the row fails
  // visibly.
  return "<no error>";
}

TEST(CypherTokenizer, TokensAndPositions) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // A position marks the name and not its punctuation: `a``b` is at 1, after the backtick, and
  // $(name) at 5 in its row, but a string is at its opening quote. A dot makes a float only when a
  // digit follows, so 1. is IntLit and Dot, and 1..3 keeps its DotDot. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds, so the minus is folded into the literal,
  // even across a comment. An opened block comment is a token and its content is tokenized as
  // well.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f ", ""},
      {"RETURN 1.5e3, .5, 1., 1..3",
       "Return@0 FloatLit(1500.0)@7 Comma@12 FloatLit(0.5)@14 Comma@16 IntLit(1)@18 Dot@19 "
       "Comma@20 IntLit(1)@22 DotDot@23 IntLit(3)@25"},
      {"RETURN -9223372036854775808", "Return@0 IntLit(-9223372036854775808)@7"},
      {"RETURN - // c\n 9223372036854775808", "Return@0 IntLit(-9223372036854775808)@7"},
      {"match (N:Order)", "Match@0 LParen@6 Identifier(\"N\")@7 Colon@8 Order@9 RParen@14"},
      {"`a``b` `match`", "Identifier(\"a`b\")@1 Identifier(\"match\")@8"},
      {"$1 $(name) $x_y", "Parameter(\"1\")@1 Parameter(\"name\")@5 Parameter(\"x_y\")@12"},
      {"a != b <> c =~ d", "Identifier(\"a\")@0 NotEquals@2 Identifier(\"b\")@5 NotEquals@7 "
                           "Identifier(\"c\")@10 RegexMatch@12 Identifier(\"d\")@15"},
      {"<= >= < > || | & % + / * ; : , .",
       "LessThanEquals@0 GreaterThanEquals@3 LessThan@6 GreaterThan@8 DoublePipe@10 Pipe@13 "
       "Ampersand@15 Percent@17 Plus@19 Slash@21 Star@23 Semicolon@25 Colon@27 Comma@29 Dot@31"},
      {"MATCH // comment ' unterminated\nRETURN", "Match@0 Return@32"},
      {"MATCH /* x */", "Match@0 BlockCommentOpen@6 Identifier(\"x\")@9 Star@11 Slash@12"},
      {"RETURN 1e999", "Return@0 FloatLit(inf)@7"},
      {"12abc", "IntLit(12)@0 Identifier(\"abc\")@2"},
      {"ASCENDING descending StArTs ends", "Asc@0 Desc@10 StartsWith@21 EndsWith@28"},
      // Positions count characters: the tab, the é and the emoji are one position each.
      {"'é😀'\tx", "StringLit(\"é😀\")@0 Identifier(\"x\")@5"},
      // A minus after an operand stays binary: 1 - 2^63 is 1 + (-2^63).
      {"1 - 9223372036854775808", "IntLit(1)@0 Plus@2 IntLit(-9223372036854775808)@4"},
      {"(-9223372036854775808)", "LParen@0 IntLit(-9223372036854775808)@1 RParen@21"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.text), c.tokens) << c.text;
}

TEST(CypherTokenizer, KeywordSpellings) {
  TokenizedStatement ts = tokenize("match (N:Order) RETURN x");
  ASSERT_EQ(ts.keyword_spellings.size(), 3u);
  // The number is the token's index and not its character position: Order is token 4 although it
  // starts at character 9. N and x are no keywords and get no entry.
  EXPECT_EQ(ts.keyword_spellings[0], (std::pair<std::size_t, std::string>{0, "match"}));
  EXPECT_EQ(ts.keyword_spellings[1], (std::pair<std::size_t, std::string>{4, "Order"}));
  EXPECT_EQ(ts.keyword_spellings[2], (std::pair<std::size_t, std::string>{6, "RETURN"}));
}

TEST(CypherTokenizer, StringEscapes) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {R"('a\'b')", "a'b"},
      {R"("a'b")", "a'b"},
      {R"('\\ \n \r \t \x \"')", "\\ \n \r \t x \""},
      {R"('\u00e9\u00E9')", "éé"},
      {R"('\ud800')", "ud800"},       // a surrogate is not a character: the u stays
      {R"('\u12')", "u12"},           // too few digits
      {R"('\u12g4')", "u12g4"},       // not all hexadecimal
      {"'line\nbreak'", "line\nbreak"},
  };
  for (const auto& c : cases) {
    TokenizedStatement ts = tokenize(c.text);
    ASSERT_EQ(ts.tokens.size(), 1u) << c.text;
    EXPECT_EQ(ts.tokens[0].kind, TokenKind::StringLit);
    EXPECT_EQ(ts.tokens[0].text, c.value) << c.text;
  }
}

TEST(CypherTokenizer, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An exponent mark must be followed by digits, so 1ELSE fails at 1E and is not split like 12abc.
  // Positions name the place where something was expected: in `RETURN $` the sign is at 7 and the
  // name is missing at 8. An unterminated string is quoted with its escapes already resolved. The
  // vertical tab is refused although the form feed counts as blank.
  const Case cases[] = {
      {"a ! b", "Unexpected character '!' at position 2. Did you mean '!='?"},
      {"a !", "Unexpected character '!' at position 2. Did you mean '!='?"},
      {"RETURN 'abc", "Unterminated string literal: 'abc"},
      {"RETURN \"a\\\"b", "Unterminated string literal: \"a\"b"},
      {"MATCH /* it's */", "Unterminated string literal: 's */"},
      {"RETURN $", "Expected parameter name after '$' at position 8"},
      {"RETURN $ x", "Expected parameter name after '$' at position 8"},
      {"RETURN $( x)", "Expected parameter name after '$' at position 9"},
      {"RETURN $(x )", "Expected ')' closing '$(x' at position 10. $(...) takes a parameter name only."},
      {"RETURN 1e", "Invalid float: 1e"},
      {"RETURN 2E+", "Invalid float: 2E+"},
      {"RETURN 1ELSE", "Invalid float: 1E"},
      {"RETURN 9223372036854775808", "Invalid integer: 9223372036854775808"},
      {"RETURN 99999999999999999999", "Invalid integer: 99999999999999999999"},
      {"RETURN `abc", "Unterminated backtick identifier: `abc"},
      {"RETURN n.é", "Unexpected character 'é' at position 9"},
      {"RETURN\t😀x ^", "Unexpected character '😀' at position 7"},
      {"a\vb", "Unexpected character '\v' at position 1"},
      {"a # b", "Unexpected character '#' at position 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The display form is the query spelling used for people, the debug form names the kind. A whole
// float shows the difference: 1.0 displays as 1, which looks like an integer, but its debug text
// keeps the .0.
TEST(CypherTokenizer, DisplayAndDebugTexts) {
  struct Case {
    Token token;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Token::of(TokenKind::StartsWith), "STARTS", "StartsWith"},
      {Token::of(TokenKind::Asc), "ASC", "Asc"},
      {Token::of(TokenKind::NotEquals), "<>", "NotEquals"},
      {Token::of(TokenKind::DoublePipe), "||", "DoublePipe"},
      {Token::of(TokenKind::BlockCommentOpen), "/*", "BlockCommentOpen"},
      {Token::parameter("p"), "$p", "Parameter(\"p\")"},
      {Token::identifier("n"), "n", "Identifier(\"n\")"},
      {Token::string_lit("a\"b"), "'a\"b'", "StringLit(\"a\\\"b\")"},
      {Token::int_lit(-3), "-3", "IntLit(-3)"},
      {Token::float_lit(1.0), "1", "FloatLit(1.0)"},
      {Token::float_lit(2.5), "2.5", "FloatLit(2.5)"},
      {Token::float_lit(std::numeric_limits<double>::infinity()), "inf", "FloatLit(inf)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_display_text(c.token), c.display);
    EXPECT_EQ(token_debug_text(c.token), c.debug);
  }
  // A null token stands for the end of the input.
  EXPECT_EQ(token_display_text_or_end(nullptr), "end of input");
  EXPECT_EQ(reserved_word_text(TokenKind::Xor), "xor");
  EXPECT_FALSE(reserved_word_text(TokenKind::Identifier));
}

TEST(CypherTokenizer, TokenEqualityComparesPayloads) {
  EXPECT_EQ(Token::identifier("a"), Token::identifier("a"));
  EXPECT_NE(Token::identifier("a"), Token::identifier("A"));
  EXPECT_NE(Token::identifier("a"), Token::string_lit("a"));
  // Floats compare as numbers and not by their bits: the two zeros are equal, and NaN differs even
  // from itself.
  EXPECT_EQ(Token::float_lit(0.0), Token::float_lit(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(Token::float_lit(nan), Token::float_lit(nan));
}

}  // namespace
}  // namespace tovlex::cypher
