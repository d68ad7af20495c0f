/*
 * Fixes the grammar, the token forms and the parse messages by comparing printed trees, tokens or
 * errors with expected text. Most cases go through parse, which takes the text as a whole and
 * refuses leftover tokens; one test calls tokenize and parse_or by hand to see where the cursor
 * stops. The last test feeds very deep input of several shapes and expects the same depth message
 * for each.
 */
#include "engine/blueprint/expr/syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace tovlex::expr {
namespace {

// The tree in expr_debug form, or the parse message.
std::string parse_outcome(std::string_view text) {
  auto r = parse(text);
  // The prefix keeps a message apart from a printed tree, so one expected string per row covers
  // both outcomes.
  if (auto* msg = std::get_if<std::string>(&r)) return "error: " + *msg;
  return expr_debug(std::get<Expr>(r));
}

struct ParseCase {
  const char* text;
  const char* expected;  // a tree, or "error: " and the message
};

// From loosest to tightest the operators bind as ||, &&, !, comparisons and in, + and -, then * /
// %, then unary minus. Since ! sits above the comparisons, !a == b is Not(Eq(a, b)) and a == !b is
// refused. Comparisons do not chain: after a < b the rest of a < b < c is left over, which reads
// as trailing tokens at the top level and as a missing ')' inside brackets.
TEST(ExprParseTest, TreesAndMessages) {
  // The minus sign is not part of a number, so -9223372036854775808 fails on its digits alone,
  // which exceed the largest int. Words match by case: TRUE is an identifier, and so is in where
  // an operand is expected. A doubled quote is no escape, so 'it''s' is two strings, and an
  // unknown escape such as \d keeps its backslash. Expected strings are escaped twice, once for
  // C++ and once because the debug form escapes them again.
  const ParseCase cases[] = {
      // precedence and associativity
      {"a || b && c", "Or(a, And(b, c))"},
      {"a && b || c", "Or(And(a, b), c)"},
      {"1 + 2 * 3", "Add(1, Mul(2, 3))"},
      {"10 - 4 - 3", "Sub(Sub(10, 4), 3)"},
      {"8 / 4 % 3 * 2", "Mul(Mod(Div(8, 4), 3), 2)"},
      {"-2 * 3", "Mul(Neg(2), 3)"},
      {"2 - -3", "Sub(2, Neg(3))"},
      {"--x", "Neg(Neg(x))"},
      {"!a && b", "And(Not(a), b)"},
      {"!a == b", "Not(Eq(a, b))"},
      {"!!a", "Not(Not(a))"},
      {"a == !b", "error: unexpected token: Op(\"!\")"},
      {"1 + !x", "error: unexpected token: Op(\"!\")"},
      {"a < b < c", "error: unexpected trailing tokens: [Op(\"<\"), Ident(\"c\")]"},
      {"(a < b < c)", "error: expected ')', got Some(Op(\"<\"))"},
      {"a != b", "Ne(a, b)"},
      {"a <= b", "Le(a, b)"},
      {"a >= b", "Ge(a, b)"},
      {"a > b + 1", "Gt(a, Add(b, 1))"},
      {"price * qty > 100 && status == 'open'",
       "And(Gt(Mul(price, qty), 100), Eq(status, \"open\"))"},
      // in
      {"x in [1, 2, 3]", "In(x, List(1, 2, 3))"},
      {"x in y", "In(x, y)"},
      {"in", "in"},
      {"x IN [1]", "error: unexpected trailing tokens: [Ident(\"IN\"), LBracket, Int(1), RBracket]"},
      // calls
      {"count(*)", "Call(count, *)"},
      {"f()", "Call(f)"},
      {"f ( )", "Call(f)"},
      {"f(a = 1, 2)", "Call(f, a=1, 2)"},
      {"f(a == 1)", "Call(f, Eq(a, 1))"},
      {"f(a, b = 1, *)", "Call(f, a, b=1, *)"},
      {"f(x * 2)", "Call(f, Mul(x, 2))"},
      {"first(name, by = created)", "Call(first, name, by=created)"},
      {"f(1,)", "error: unexpected token: RParen"},
      {"f(,)", "error: unexpected token: Comma"},
      {"f(1 2)", "error: call: expected ',' or ')', got Some(Int(2))"},
      {"f(a b)", "error: call: expected ',' or ')', got Some(Ident(\"b\"))"},
      {"f(1", "error: call: expected ',' or ')', got None"},
      {"*", "error: unexpected token: Op(\"*\")"},
      // lists and brackets
      {"[]", "List()"},
      {"[[1], [2]]", "List(List(1), List(2))"},
      {"[1,]", "error: unexpected token: RBracket"},
      {"[1 2]", "error: list: expected ',' or ']', got Some(Int(2))"},
      {"[1, 2", "error: list: expected ',' or ']', got None"},
      {"(1", "error: expected ')', got None"},
      {"(a + b", "error: expected ')', got None"},
      {"((1))", "1"},
      {"", "error: unexpected end of expression"},
      {" \t\r\n\f", "error: unexpected end of expression"},
      {"(", "error: unexpected end of expression"},
      {")", "error: unexpected token: RParen"},
      {"+1", "error: unexpected token: Op(\"+\")"},
      {"a = 1", "error: unexpected trailing tokens: [Eq, Int(1)]"},
      {"a == 1", "Eq(a, 1)"},
      // words
      {"TRUE", "TRUE"},
      {"Null", "Null"},
      {"true", "true"},
      {"null", "null"},
      {"and", "and"},
      {"unknown_fn(1)", "Call(unknown_fn, 1)"},
      // numbers
      {"007", "7"},
      {"1e3", "1000.0"},
      {"1E+3", "1000.0"},
      {"2.", "2.0"},
      {"2.5e-1", "0.25"},
      {"12abc", "error: unexpected trailing tokens: [Ident(\"abc\")]"},
      {"1.2.3", "error: bad number 1.2.3: invalid float literal"},
      {"2e", "error: bad number 2e: invalid float literal"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808",
       "error: bad int 9223372036854775808: number too large to fit in target type"},
      {"-9223372036854775808",
       "error: bad int 9223372036854775808: number too large to fit in target type"},
      // strings
      {"'it''s'", "error: unexpected trailing tokens: [Str(\"s\")]"},
      {"\"it's\"", "\"it's\""},
      {"'a\\'b'", "\"a'b\""},
      {"'\\d'", "\"\\\\d\""},
      {"'a\\nb\\t\\\\'", "\"a\\nb\\t\\\\\""},
      {"'abc", "error: unterminated string"},
      {"'abc\\'", "error: unterminated string"},
      // characters that start no token
      {"a & b", "error: unexpected character '&'"},
      {"a | b", "error: unexpected character '|'"},
      {"$x", "error: unexpected character '$'"},
      {".5", "error: unexpected character '.'"},
      {"café", "error: unexpected character 'é'"},
      {"a\vb", "error: unexpected character '\v'"},
      // the tokenizer's error comes first, even after a grammar error
      {") 'open", "error: unterminated string"},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
}

TEST(ExprParseTest, TokenForms) {
  // A single = is the token Eq, used for named arguments, while == is an operator token, so the
  // longer form has to be tried first. Floats print with a point or an exponent, which tells 2.0
  // from the int 2.
  auto r = tokenize("x1 'a\"b' 2.0 1e16 42 true false null ( ) [ ] , = == != <= >= && || ! % * + - / < >");
  ASSERT_TRUE(std::holds_alternative<std::vector<Token>>(r));
  EXPECT_EQ(tokens_debug(std::get<std::vector<Token>>(r)),
            "[Ident(\"x1\"), Str(\"a\\\"b\"), Float(2.0), Float(1e16), Int(42), Bool(true), "
            "Bool(false), Null, LParen, RParen, LBracket, RBracket, Comma, Eq, Op(\"==\"), "
            "Op(\"!=\"), Op(\"<=\"), Op(\">=\"), Op(\"&&\"), Op(\"||\"), Op(\"!\"), Op(\"%\"), "
            "Op(\"*\"), Op(\"+\"), Op(\"-\"), Op(\"/\"), Op(\"<\"), Op(\">\")]");
  // A null pointer stands for the end of the input; this is the None in messages such as "expected
  // ')', got None".
  EXPECT_EQ(optional_token_debug(nullptr), "None");
}

// Unlike parse, parse_or does not treat leftover tokens as an error, so a caller can go on reading
// where the expression ended.
TEST(ExprParseTest, ParseOrLeavesTheCursorAfterTheExpression) {
  auto r = tokenize("a + 1 ) b");
  TokenCursor cursor;
  // The cursor takes over the token vector, so r must not be read after this line.
  cursor.tokens = std::get<std::vector<Token>>(std::move(r));
  auto e = parse_or(cursor);
  ASSERT_TRUE(std::holds_alternative<Expr>(e));
  EXPECT_EQ(expr_debug(std::get<Expr>(e)), "Add(a, 1)");
  // The tokens a, + and 1 are at positions 0 to 2, so position 3 is the closing bracket, still
  // unread.
  EXPECT_EQ(cursor.pos, 3u);
  std::optional<Token> t = cursor.next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TokenKind::RParen);
  cursor.next();
  // The call before this one took b, the last token. Reading past the end gives an empty optional
  // and leaves the position at 5, the token count, instead of moving beyond it.
  EXPECT_FALSE(cursor.next());
  EXPECT_EQ(cursor.pos, cursor.tokens.size());
}

// Hostile nesting must end in the depth message, never in a stack overflow, whether it nests
// through brackets, prefix operators or a long operator chain.
TEST(ExprParseTest, DeepNestingIsRefused) {
  const std::string too_deep = "error: expression nested too deeply (more than 1000 levels)";
  // Nothing is closed and no operand follows, yet the depth message wins over the one for an
  // unexpected end, because the limit is reached first.
  EXPECT_EQ(parse_outcome(std::string(100000, '(')), too_deep);
  EXPECT_EQ(parse_outcome(std::string(100000, '(') + "1" + std::string(100000, ')')), too_deep);
  EXPECT_EQ(parse_outcome(std::string(100000, '[')), too_deep);
  // Prefix operators nest without any bracket, so they have to count toward the limit as well.
  EXPECT_EQ(parse_outcome(std::string(100000, '-') + "1"), too_deep);
  EXPECT_EQ(parse_outcome(std::string(100000, '!') + "1"), too_deep);
  std::string calls;
  for (int i = 0; i < 100000; ++i) calls += "f(";
  EXPECT_EQ(parse_outcome(calls), too_deep);
  // A chain opens no brackets, but its tree leans left and gains one level per operator, so the
  // height of the tree must be bounded too.
  std::string chain = "1";
  for (int i = 0; i < 100000; ++i) chain += " + 1";
  EXPECT_EQ(parse_outcome(chain), too_deep);

  // Just inside the bound parses.
  const std::string ok = std::string(990, '(') + "x" + std::string(990, ')');
  // Brackets count toward the depth while parsing but leave no node behind, so 990 of them around
  // x print as plain x.
  EXPECT_EQ(parse_outcome(ok), "x");
  std::string chain_ok = "1";
  for (int i = 0; i < 900; ++i) chain_ok += " + 1";
  // A leaf has height 1 and each of the 900 additions adds one level, which makes 901.
  EXPECT_EQ(std::get<Expr>(parse(chain_ok)).height, 901u);
}

}  // namespace
}  // namespace tovlex::expr
