// The small expression language of blueprint compute steps (the `set` expressions of a derive,
// the `where` condition of a filter, the `agg` expressions of an aggregate): its tokens, the
// tree the parser builds, and the parser.
//
// The whole text is tokenized first, then one expression is parsed by recursive descent and no
// token may be left over. Every failure is a message; the first one ends the parse and no
// partial tree survives. Callers put the message into their own words ("filter 'where' parse:
// {}"); where an ExprEvalError is wanted, ExprEvalError::parse(message) displays it as
// "parse: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/expr_value.h"

namespace tovlex::expr {

using tovlex::ExprValue;

// ---- tokens ---------------------------------------------------------------------------------

enum class TokenKind : std::uint8_t {
  Int,
  Float,
  Str,
  Ident,
  Bool,
  Null,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Eq,
  Op,
};

struct Token {
  TokenKind kind = TokenKind::Null;
  std::int64_t int_value = 0;  // Int
  double float_value = 0;      // Float
  bool bool_value = false;     // Bool
  std::string text;            // Str (unescaped), Ident, Op

  bool is_op(std::string_view op) const { return kind == TokenKind::Op && text == op; }
  bool is_ident(std::string_view name) const {
    return kind == TokenKind::Ident && text == name;
  }
};

// The tokens of the whole text, or the first tokenizer message ("unexpected character '&'",
// "bad number 1.2.3: invalid float literal", "bad int {}: number too large to fit in target
// type", "unterminated string").
std::variant<std::vector<Token>, std::string> tokenize(std::string_view text);

// The forms messages print: Int(5), Float(2.0), Str("a b"), Ident("x"), Bool(true), Op("+"),
// RParen; an optional token as Some(...) or None; a sequence as [a, b].
std::string token_debug(const Token& token);
std::string optional_token_debug(const Token* token);
std::string tokens_debug(std::span<const Token> tokens);

// ---- tree -----------------------------------------------------------------------------------

enum class UnaryOp : std::uint8_t { Neg, Not };

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or, In };

// "Add", "Sub", ... "In": evaluation messages name the operator this way.
std::string_view binop_name(BinOp op) noexcept;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct LiteralNode {
  ExprValue value;  // null, bool, int, float or string
};
struct ColumnNode {
  std::string name;  // "*" for the bare star of count(*)
};
struct UnaryNode {
  UnaryOp op;
  ExprPtr operand;
};
struct BinaryNode {
  BinOp op;
  ExprPtr left;
  ExprPtr right;
};
struct CallArg {
  std::optional<std::string> name;  // set for `name = value`
  ExprPtr value;
};
struct CallNode {
  std::string name;  // as written
  std::vector<CallArg> args;
};
struct ListNode {
  std::vector<Expr> items;
};

struct Expr {
  std::variant<LiteralNode, ColumnNode, UnaryNode, BinaryNode, CallNode, ListNode> node;
  // Levels of the tree below and including this node (1 for a leaf). The parser refuses trees
  // deeper than kMaxDepth, which bounds every recursive walk over them.
  std::uint32_t height = 1;

  Expr() = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  // Takes the tree apart with a work list instead of recursion, so that dropping a deep tree
  // needs no deep stack.
  ~Expr();
};

// The deepest tree the parser accepts, and the nesting of brackets and prefix operators it
// follows. Real expressions stay far below it; hostile ones ("((((...") fail with
// "expression nested too deeply (more than 1000 levels)" instead of exhausting the stack.
inline constexpr std::uint32_t kMaxDepth = 1000;

// A compact text of a tree for tests and debugging: columns by name, literals in their token
// payload form (1, 2.5, "s", true, null), Neg(x), Not(x), Add(a, b) ..., List(a, b),
// Call(f, a, by=b, *).
std::string expr_debug(const Expr& e);

// ---- parser ---------------------------------------------------------------------------------

// The tokens and the position of the next unread one. `depth` counts the nested levels the
// parser is inside, for the nesting bound.
struct TokenCursor {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  std::uint32_t depth = 0;

  const Token* peek(std::size_t ahead = 0) const {
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  // A copy of the next token, advancing past it; nothing (and no move) at the end.
  std::optional<Token> next();
};

// One expression from the cursor's position (the loosest level, `||`), the cursor left after
// it; or the parse message.
std::variant<Expr, std::string> parse_or(TokenCursor& cursor);

// Tokenizes `text`, parses one expression and requires that no token is left ("unexpected
// trailing tokens: [...]").
std::variant<Expr, std::string> parse(std::string_view text);

}  // namespace tovlex::expr
