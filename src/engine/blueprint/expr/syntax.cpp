/*
 * Turns expression text into a tree in two passes: the text is cut into tokens, then a
 * recursive-descent parser reads them through a shared cursor. One function per precedence level
 * calls the next tighter one, and brackets, call arguments and list items lead back to the loosest
 * level. Inside the parser a failure is thrown, and the public entry catches it and returns its
 * message. Two limits work together, the height stored in each node and the nesting depth counted
 * in the cursor, and tree teardown relies on that height too. The token printers supply the
 * wording of the parse messages.
 */
#include "engine/blueprint/expr/syntax.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "engine/blueprint/typing/cell_parse.h"
#include "engine/datatypes/format.h"
#include "engine/languages/cypher/executor/error_texts.h"
#include "engine/util/error.h"
#include "engine/util/stack.h"
#include "engine/util/utf8.h"

namespace tovlex::expr {

// ---- tokenizer ------------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The ranges are spelled out in ASCII, so the locale plays no part. A letter outside ASCII does
// not start a name and ends up as an unexpected character, unless it stands inside a string.
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
// A vertical tab is deliberately not white space here.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Token simple(TokenKind kind) {
  Token t;
  t.kind = kind;
  return t;
}

// Copies the operator text, so the token does not depend on the source text staying alive.
Token op_token(std::string_view op) {
  Token t;
  t.kind = TokenKind::Op;
  t.text = std::string(op);
  return t;
}

// The number starting at `i` (a digit): digits and dots, then an optional exponent.
std::variant<Token, std::string> read_number(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
  // The exponent mark is taken even when no digits follow: `2e` goes to the float reader as a
  // whole instead of splitting into 2 and a name `e`. A sign belongs to the number only right
  // after the mark, so `1e-2` is one token and `1-2` is three.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  const std::string_view number = text.substr(start, i - start);
  Token t;
  // A dot or an exponent makes a float whatever the value is: `12` is Int(12), while `12.0` and
  // `1e3` are floats. The scan above takes any run of dots, so `1.2.3` arrives here in one piece
  // and is reported as one bad number.
  if (number.find_first_of(".eE") != std::string_view::npos) {
    // The token holds no sign and no letters but the exponent mark, so the table reader's
    // float grammar (which also takes inf and nan) meets only decimal forms here.
    std::optional<double> v = typing::parse_float_text(number);
    if (!v) return "bad number " + std::string(number) + ": invalid float literal";
    t.kind = TokenKind::Float;
    t.float_value = *v;
    return t;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Only digits can reach this point, so the conversion can fail only by overflow. The largest
  // integer accepted is 9223372036854775807. A minus sign is a separate token and is never part of
  // the number.
  if (ec != std::errc() || ptr != number.data() + number.size()) {
    return "bad int " + std::string(number) + ": number too large to fit in target type";
  }
  t.kind = TokenKind::Int;
  t.int_value = v;
  return t;
}

// The string whose opening quote is at `i`.
std::variant<Token, std::string> read_string(std::string_view text, std::size_t& i) {
  // Remembers which quote opened the string. Only the same quote closes it, so "it's" needs no
  // escape.
  const char quote = text[i++];
  std::string out;
  while (true) {
    if (i >= text.size()) return std::string("unterminated string");
    const char c = text[i];
    if (c == quote) {
      ++i;
      break;
    }
    if (c == '\\') {
      // A backslash as the very last byte has no partner to read. Without this check the next line
      // would index past the end.
      if (i + 1 >= text.size()) return std::string("unterminated string");
      const char e = text[i + 1];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        default:
          // An unknown escape stays as written. The character after the backslash may be the
          // first byte of a multi-byte character; its other bytes follow as plain content.
          out += '\\';
          out += e;
          break;
      }
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  Token t;
  t.kind = TokenKind::Str;
  t.text = std::move(out);
  return t;
}

}  // namespace

// Each branch must either move `i` forward or return, or the loop would not end. Digits are tested
// before names, so `2x` gives Int(2) and Ident("x"), while `x2` is a single name.
std::variant<std::vector<Token>, std::string> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (is_digit(c)) {
      auto r = read_number(text, i);
      if (auto* msg = std::get_if<std::string>(&r)) return std::move(*msg);
      tokens.push_back(std::move(std::get<Token>(r)));
      continue;
    }
    if (c == '"' || c == '\'') {
      auto r = read_string(text, i);
      if (auto* msg = std::get_if<std::string>(&r)) return std::move(*msg);
      tokens.push_back(std::move(std::get<Token>(r)));
      continue;
    }
    if (is_ident_start(c)) {
      const std::size_t start = i;
      while (i < text.size() && is_ident_char(text[i])) ++i;
      const std::string_view word = text.substr(start, i - start);
      Token t;
      // The three literal words are matched with exact case, so `True` is an ordinary name. `in`
      // is not singled out here either; it stays an identifier, and the parser treats it as an
      // operator only where a comparison may stand.
      if (word == "true" || word == "false") {
        t.kind = TokenKind::Bool;
        t.bool_value = word == "true";
      } else if (word == "null") {
        t.kind = TokenKind::Null;
      } else {
        t.kind = TokenKind::Ident;
        t.text = std::string(word);
      }
      tokens.push_back(std::move(t));
      continue;
    }
    // Pairs are tried before single characters, otherwise `<=` would be read as `<` followed by
    // `=`. A lone `&` or `|` matches neither step and is reported as unexpected.
    if (i + 1 < text.size()) {
      const std::string_view two = text.substr(i, 2);
      if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "&&" ||
          two == "||") {
        tokens.push_back(op_token(two));
        i += 2;
        continue;
      }
    }
    switch (c) {
      case '!': case '%': case '*': case '+': case '-': case '/': case '<': case '>':
        tokens.push_back(op_token(text.substr(i, 1)));
        ++i;
        continue;
      case '(': tokens.push_back(simple(TokenKind::LParen)); ++i; continue;
      case ')': tokens.push_back(simple(TokenKind::RParen)); ++i; continue;
      case '[': tokens.push_back(simple(TokenKind::LBracket)); ++i; continue;
      case ']': tokens.push_back(simple(TokenKind::RBracket)); ++i; continue;
      case ',': tokens.push_back(simple(TokenKind::Comma)); ++i; continue;
      // A single `=` gets its own kind instead of Op, because it is not an operator: it only
      // separates an argument's name from its value in a call. Thus `a = 1` parses as `a` and
      // leaves [Eq, Int(1)] over.
      case '=': tokens.push_back(simple(TokenKind::Eq)); ++i; continue;
      default: break;
    }
    // The whole character, not just its first byte; a byte that starts no well-formed
    // sequence is shown alone.
    const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(text.substr(i)));
    return "unexpected character '" + std::string(text.substr(i, len)) + "'";
  }
  return tokens;
}

// ---- printed forms --------------------------------------------------------------------------

namespace {

// Reads only the payload field that belongs to the token's kind; the others hold defaults. There
// is no default case, so a new kind has to be added here or it prints as nothing.
void append_token_debug(std::string& out, const Token& t) {
  switch (t.kind) {
    case TokenKind::Int: out += "Int("; append_int(out, t.int_value); out += ')'; return;
    case TokenKind::Float: out += "Float("; append_float_debug(out, t.float_value); out += ')'; return;
    case TokenKind::Str: out += "Str("; append_quoted_id_text(out, t.text); out += ')'; return;
    case TokenKind::Ident: out += "Ident("; append_quoted_id_text(out, t.text); out += ')'; return;
    case TokenKind::Bool: out += t.bool_value ? "Bool(true)" : "Bool(false)"; return;
    case TokenKind::Null: out += "Null"; return;
    case TokenKind::LParen: out += "LParen"; return;
    case TokenKind::RParen: out += "RParen"; return;
    case TokenKind::LBracket: out += "LBracket"; return;
    case TokenKind::RBracket: out += "RBracket"; return;
    case TokenKind::Comma: out += "Comma"; return;
    case TokenKind::Eq: out += "Eq"; return;
    case TokenKind::Op: out += "Op("; append_quoted_id_text(out, t.text); out += ')'; return;
  }
}

}  // namespace

std::string token_debug(const Token& token) {
  std::string out;
  append_token_debug(out, token);
  return out;
}

// Takes the pointer that the cursor's peek returns, where null means the end of the tokens. So
// `f(1` reports "got None" and `f(1 2)` reports "got Some(Int(2))".
std::string optional_token_debug(const Token* token) {
  if (token == nullptr) return "None";
  std::string out = "Some(";
  append_token_debug(out, *token);
  out += ')';
  return out;
}

std::string tokens_debug(std::span<const Token> tokens) {
  std::string out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ", ";
    append_token_debug(out, tokens[i]);
  }
  out += ']';
  return out;
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view binop_name(BinOp op) noexcept {
  switch (op) {
    case BinOp::Add: return "Add";
    case BinOp::Sub: return "Sub";
    case BinOp::Mul: return "Mul";
    case BinOp::Div: return "Div";
    case BinOp::Mod: return "Mod";
    case BinOp::Eq: return "Eq";
    case BinOp::Ne: return "Ne";
    case BinOp::Lt: return "Lt";
    case BinOp::Le: return "Le";
    case BinOp::Gt: return "Gt";
    case BinOp::Ge: return "Ge";
    case BinOp::And: return "And";
    case BinOp::Or: return "Or";
    case BinOp::In: return "In";
  }
  // Reached only by a value that is not one of the enumerators.
  return "?";
}

namespace {

void append_expr_debug(std::string& out, const Expr& e);

void append_literal_debug(std::string& out, const ExprValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { append_int(out, i); }
    void operator()(double f) const { append_float_debug(out, f); }
    void operator()(const std::string& s) const { append_quoted_id_text(out, s); }
    // The parser never stores a list in a literal; a bracketed list in the text becomes a
    // ListNode, printed as List(1, 2). A list held as a value prints as [1, 2], so the two can be
    // told apart.
    void operator()(const ExprList& l) const {
      out += '[';
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ", ";
        append_literal_debug(out, l[i]);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out}, v.v);
}

// Prints operators in prefix form, which shows the grouping without brackets: `-a + 2 * b` gives
// Add(Neg(a), Mul(2, b)). Child pointers are followed without a null test, so the tree must be
// whole and not one that was moved from. Each level passes through ensure_stack, since the
// recursion goes as deep as the tree.
void append_expr_debug(std::string& out, const Expr& e) {
  ensure_stack([&] {
    struct Visitor {
      std::string& out;
      void operator()(const LiteralNode& n) const { append_literal_debug(out, n.value); }
      void operator()(const ColumnNode& n) const { out += n.name; }
      void operator()(const UnaryNode& n) const {
        out += n.op == UnaryOp::Neg ? "Neg(" : "Not(";
        append_expr_debug(out, *n.operand);
        out += ')';
      }
      void operator()(const BinaryNode& n) const {
        out += binop_name(n.op);
        out += '(';
        append_expr_debug(out, *n.left);
        out += ", ";
        append_expr_debug(out, *n.right);
        out += ')';
      }
      void operator()(const CallNode& n) const {
        out += "Call(";
        out += n.name;
        // The function name comes first, so each argument can put its separator in front of
        // itself. A call without arguments prints as Call(f).
        for (const CallArg& a : n.args) {
          out += ", ";
          if (a.name) {
            out += *a.name;
            out += '=';
          }
          append_expr_debug(out, *a.value);
        }
        out += ')';
      }
      void operator()(const ListNode& n) const {
        out += "List(";
        for (std::size_t i = 0; i < n.items.size(); ++i) {
          if (i > 0) out += ", ";
          append_expr_debug(out, n.items[i]);
        }
        out += ')';
      }
    };
    std::visit(Visitor{out}, e.node);
  });
}

}  // namespace

std::string expr_debug(const Expr& e) {
  std::string out;
  append_expr_debug(out, e);
  return out;
}

// ---- tree -----------------------------------------------------------------------------------

namespace {

// Moves the children of `e` to `out`, leaving `e` a node without children.
void take_children(Expr& e, std::vector<Expr>& out) {
  const auto take = [&](ExprPtr& p) {
    // A node that was moved from still has its node type but holds null pointers, so null must be
    // accepted here.
    if (p) {
      out.push_back(std::move(*p));
      p.reset();
    }
  };
  if (auto* u = std::get_if<UnaryNode>(&e.node)) {
    take(u->operand);
  } else if (auto* b = std::get_if<BinaryNode>(&e.node)) {
    take(b->left);
    take(b->right);
  } else if (auto* c = std::get_if<CallNode>(&e.node)) {
    for (CallArg& a : c->args) take(a.value);
  } else if (auto* l = std::get_if<ListNode>(&e.node)) {
    // The moved-from items stay in the vector as hollow nodes, and clearing destroys them. They
    // have no children left, so this does not recurse into the tree.
    for (Expr& item : l->items) out.push_back(std::move(item));
    l->items.clear();
  }
}

}  // namespace

Expr::~Expr() {
  // Relies on `height` being right. A tree built by hand with the default height of 1 over deep
  // children would be torn down by plain recursion. A move copies the height, so a hollow node may
  // pass this test, but it then finds no children to collect.
  if (height <= 2) return;  // the children are leaves: plain destruction recurses once
  std::vector<Expr> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    // The node is moved out and popped before its children are added, because adding them may
    // reallocate the vector and would invalidate a reference into it. For `a + b + c` the list
    // first holds Add(a, b) and c; c goes first, then Add(a, b) hands over a and b and is
    // destroyed empty.
    Expr e = std::move(pending.back());
    pending.pop_back();
    take_children(e, pending);
  }
}

// ---- parser ---------------------------------------------------------------------------------

std::optional<Token> TokenCursor::next() {
  if (pos >= tokens.size()) return std::nullopt;
  // Returns a copy, so the token list stays intact. Callers may move the text out of their copy,
  // and a failed parse can be rewound just by resetting the position.
  return tokens[pos++];
}

namespace {

// A parse failure travels up the recursion as this and becomes the returned message at the
// public entries.
struct ParseFailure {
  std::string message;
};

// Being noreturn matters to the callers: they use an optional right after testing it with this
// call, and the token switch ends in it without a return.
[[noreturn]] void fail(std::string message) { throw ParseFailure{std::move(message)}; }

// The number is written out in the text, so it has to change together with kMaxDepth.
const std::string kTooDeep = "expression nested too deeply (more than 1000 levels)";

// The parser creates its nodes through here, which is what keeps `height` correct and within
// kMaxDepth in every tree it returns. On failure the children already held in `node` are released
// as the exception unwinds.
Expr make(auto node, std::uint32_t height) {
  if (height > kMaxDepth) fail(kTooDeep);
  Expr e;
  e.node = std::move(node);
  e.height = height;
  return e;
}

// Also used for a call without arguments and for an empty list, which have no children and so
// count as one level.
Expr leaf(auto node) { return make(std::move(node), 1); }

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

Expr make_unary(UnaryOp op, Expr operand) {
  const std::uint32_t h = operand.height + 1;
  return make(UnaryNode{op, boxed(std::move(operand))}, h);
}

Expr make_binary(BinOp op, Expr left, Expr right) {
  // The taller side decides. A chain such as `a + b + c` leans left and gains one level per
  // operator: 2, then 3. So 1000 plain operands fit and 1001 are refused, while `(a + b) + (c +
  // d)` has only height 3.
  const std::uint32_t h = std::max(left.height, right.height) + 1;
  return make(BinaryNode{op, boxed(std::move(left)), boxed(std::move(right))}, h);
}

// One more level of brackets or prefix operators for the duration of a nested parse.
class Nest {
 public:
  explicit Nest(TokenCursor& c) : c_(c) {
    // When this throws, the object was never completed, so its destructor does not run and the
    // count stays one too high. parse_or puts the old value back.
    if (++c_.depth > kMaxDepth) fail(kTooDeep);
  }
  ~Nest() { --c_.depth; }
  // A copy would lower the depth a second time when it is destroyed.
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;

 private:
  TokenCursor& c_;
};

// Declared early because the grammar is a cycle: the tightest level reaches the loosest one again
// through a nested expression.
Expr or_level(TokenCursor& c);

// A nested expression (inside brackets, a call, a list): the loosest level again, with the
// stack grown when a long nesting has used it up.
Expr nested(TokenCursor& c) {
  Nest nest(c);
  return ensure_stack([&] { return or_level(c); });
}

Expr primary_level(TokenCursor& c) {
  std::optional<Token> tok = c.next();
  if (!tok) fail("unexpected end of expression");
  switch (tok->kind) {
    case TokenKind::Int: return leaf(LiteralNode{ExprValue{tok->int_value}});
    case TokenKind::Float: return leaf(LiteralNode{ExprValue{tok->float_value}});
    case TokenKind::Str: return leaf(LiteralNode{ExprValue{std::move(tok->text)}});
    case TokenKind::Bool: return leaf(LiteralNode{ExprValue{tok->bool_value}});
    case TokenKind::Null: return leaf(LiteralNode{ExprValue{}});
    case TokenKind::Ident: {
      // A name is a call only if "(" is the next token. Blanks were dropped earlier, so `f (1)` is
      // a call as well.
      const Token* after = c.peek();
      if (after == nullptr || after->kind != TokenKind::LParen) {
        return leaf(ColumnNode{std::move(tok->text)});
      }
      c.next();  // the "("
      CallNode call{std::move(tok->text), {}};
      std::uint32_t height = 0;
      if (const Token* t = c.peek(); t != nullptr && t->kind == TokenKind::RParen) {
        c.next();
        return leaf(std::move(call));
      }
      // After a comma the loop expects another argument, so `f(1,)` fails at the closing bracket
      // with "unexpected token: RParen".
      while (true) {
        CallArg arg;
        const Token* t = c.peek();
        const Token* t2 = c.peek(1);
        // The star is handled before the general case because no expression can start with it. It
        // must be a whole argument: `f(* 2)` fails at the 2, and `f(by=*)` fails because the value
        // after `=` goes through the normal grammar.
        if (t != nullptr && t->is_op("*")) {
          c.next();
          arg.value = boxed(leaf(ColumnNode{"*"}));
        } else if (t != nullptr && t->kind == TokenKind::Ident && t2 != nullptr &&
                   t2->kind == TokenKind::Eq) {
          // Two tokens of lookahead decide that this is a named argument. `f(by == b)` does not
          // come here, since `==` is one Op token, and is read as a positional comparison. The
          // pointer stays valid over the calls below, as advancing the cursor does not change the
          // token vector.
          arg.name = t->text;
          c.next();
          c.next();
          arg.value = boxed(nested(c));
        } else {
          arg.value = boxed(nested(c));
        }
        height = std::max(height, arg.value->height);
        call.args.push_back(std::move(arg));
        const Token* sep = c.peek();
        if (sep != nullptr && sep->kind == TokenKind::Comma) {
          c.next();
          continue;
        }
        if (sep != nullptr && sep->kind == TokenKind::RParen) {
          c.next();
          break;
        }
        fail("call: expected ',' or ')', got " + optional_token_debug(sep));
      }
      // The call stands one level above its tallest argument: `f(a + 1, b)` has argument heights 2
      // and 1, so its own height is 3.
      return make(std::move(call), height + 1);
    }
    // Brackets leave no node behind, so `((a))` has height 1. The height limit cannot see them,
    // and only the depth counted during the nested parse bounds them.
    case TokenKind::LParen: {
      Expr inner = nested(c);
      std::optional<Token> close = c.next();
      if (!close || close->kind != TokenKind::RParen) {
        fail("expected ')', got " + optional_token_debug(close ? &*close : nullptr));
      }
      return inner;
    }
    case TokenKind::LBracket: {
      ListNode list;
      std::uint32_t height = 0;
      if (const Token* t = c.peek(); t != nullptr && t->kind == TokenKind::RBracket) {
        c.next();
        return leaf(std::move(list));
      }
      while (true) {
        list.items.push_back(nested(c));
        height = std::max(height, list.items.back().height);
        const Token* sep = c.peek();
        if (sep != nullptr && sep->kind == TokenKind::Comma) {
          c.next();
          continue;
        }
        if (sep != nullptr && sep->kind == TokenKind::RBracket) {
          c.next();
          break;
        }
        fail("list: expected ',' or ']', got " + optional_token_debug(sep));
      }
      return make(std::move(list), height + 1);
    }
    // Closing brackets, commas, `=` and operators that cannot start an operand end here. That
    // includes "!" on the right of a tighter operator: `a == !b` fails with "unexpected token:
    // Op("!")".
    default:
      fail("unexpected token: " + token_debug(*tok));
  }
}

Expr unary_level(TokenCursor& c) {
  // Calls itself for the operand, so `--a` is Neg(Neg(a)). The sign binds tighter than the binary
  // operators: `-a * b` is Mul(Neg(a), b). Nest is needed because a long row of signs recurses
  // without passing any bracket.
  if (const Token* t = c.peek(); t != nullptr && t->is_op("-")) {
    c.next();
    Nest nest(c);
    return make_unary(UnaryOp::Neg, ensure_stack([&] { return unary_level(c); }));
  }
  return primary_level(c);
}

Expr multiplicative_level(TokenCursor& c) {
  Expr left = unary_level(c);
  while (true) {
    const Token* t = c.peek();
    BinOp op;
    if (t != nullptr && t->is_op("*")) {
      op = BinOp::Mul;
    } else if (t != nullptr && t->is_op("/")) {
      op = BinOp::Div;
    } else if (t != nullptr && t->is_op("%")) {
      op = BinOp::Mod;
    } else {
      return left;
    }
    c.next();
    // The result becomes the left operand of the next round, which makes equal operators group
    // from the left: `a / b * c` is Mul(Div(a, b), c).
    left = make_binary(op, std::move(left), unary_level(c));
  }
}

Expr additive_level(TokenCursor& c) {
  Expr left = multiplicative_level(c);
  while (true) {
    const Token* t = c.peek();
    BinOp op;
    if (t != nullptr && t->is_op("+")) {
      op = BinOp::Add;
    } else if (t != nullptr && t->is_op("-")) {
      // A minus found here follows a complete operand and is therefore binary. In `a - -b` the
      // second one is left to the unary level, giving Sub(a, Neg(b)).
      op = BinOp::Sub;
    } else {
      return left;
    }
    c.next();
    left = make_binary(op, std::move(left), multiplicative_level(c));
  }
}

std::optional<BinOp> comparison_op(const Token* t) {
  if (t == nullptr) return std::nullopt;
  // Tested before the kind check below, which would reject it, because `in` arrives as an
  // identifier.
  if (t->is_ident("in")) return BinOp::In;
  if (t->kind != TokenKind::Op) return std::nullopt;
  if (t->text == "==") return BinOp::Eq;
  if (t->text == "!=") return BinOp::Ne;
  if (t->text == "<") return BinOp::Lt;
  if (t->text == "<=") return BinOp::Le;
  if (t->text == ">") return BinOp::Gt;
  if (t->text == ">=") return BinOp::Ge;
  return std::nullopt;
}

// At most one comparison: `a < b < c` leaves "< c" unread.
Expr comparison_level(TokenCursor& c) {
  Expr left = additive_level(c);
  std::optional<BinOp> op = comparison_op(c.peek());
  if (!op) return left;
  c.next();
  // The right side is parsed one level tighter, so `a < b + 1` is Lt(a, Add(b, 1)) and a second
  // comparison cannot be absorbed.
  return make_binary(*op, std::move(left), additive_level(c));
}

// "!" binds looser than the comparisons, so `!a == b` is Not(a == b).
Expr not_level(TokenCursor& c) {
  if (const Token* t = c.peek(); t != nullptr && t->is_op("!")) {
    c.next();
    Nest nest(c);
    return make_unary(UnaryOp::Not, ensure_stack([&] { return not_level(c); }));
  }
  return comparison_level(c);
}

Expr and_level(TokenCursor& c) {
  // Operands come from the "!" level, so `!a && b` is And(Not(a), b).
  Expr left = not_level(c);
  while (const Token* t = c.peek()) {
    if (!t->is_op("&&")) break;
    c.next();
    left = make_binary(BinOp::And, std::move(left), not_level(c));
  }
  return left;
}

Expr or_level(TokenCursor& c) {
  Expr left = and_level(c);
  while (const Token* t = c.peek()) {
    if (!t->is_op("||")) break;
    c.next();
    // Operands come from the `&&` level, so `a || b && c` is Or(a, And(b, c)).
    left = make_binary(BinOp::Or, std::move(left), and_level(c));
  }
  return left;
}

}  // namespace

std::variant<Expr, std::string> parse_or(TokenCursor& cursor) {
  // Both values are saved so that a failed parse leaves the cursor as it was found and the caller
  // may read the same tokens in another way. A depth that is already above zero on entry counts
  // toward the limit.
  const std::size_t start = cursor.pos;
  const std::uint32_t depth = cursor.depth;
  try {
    // Only ParseFailure becomes a message; other exceptions, such as a failed allocation, pass
    // through to the caller.
    return or_level(cursor);
  } catch (ParseFailure& f) {
    cursor.pos = start;
    cursor.depth = depth;
    return std::move(f.message);
  }
}

std::variant<Expr, std::string> parse(std::string_view text) {
  auto tokens = tokenize(text);
  // The whole text is tokenized before parsing starts, so a bad character near the end is reported
  // even when a grammar error comes earlier.
  if (auto* msg = std::get_if<std::string>(&tokens)) return std::move(*msg);
  TokenCursor cursor;
  cursor.tokens = std::move(std::get<std::vector<Token>>(tokens));
  // Empty or blank text gives no tokens, and the message is then "unexpected end of expression".
  auto result = parse_or(cursor);
  if (std::holds_alternative<std::string>(result)) return result;
  // The parser stops at the first token it cannot use, without an error of its own. Here `a b`
  // becomes a failure that lists [Ident("b")], and `a < b < c` one that lists [Op("<"),
  // Ident("c")].
  if (cursor.pos < cursor.tokens.size()) {
    return "unexpected trailing tokens: " +
           tokens_debug(std::span<const Token>(cursor.tokens).subspan(cursor.pos));
  }
  return result;
}

}  // namespace tovlex::expr
