// The expression parser's operator levels, loosest first: OR, XOR, AND, comparison (with NOT,
// pattern predicates and label checks), additive (then IS [NOT] NULL), multiplicative, unary
// minus and postfix access.
//
// Every operator in a chain adds one level to the tree, and the depth counter refuses more than
// kMaxExpressionDepth levels; the levels that recurse run through ensure_stack, so even a deep
// expression never exhausts the thread's stack.
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {
namespace {

// The levels pass operands to each other as Expression, so a logical result is boxed here and
// turned back by expression_to_predicate once an outer operator takes it as an operand.
Expression boxed_predicate(Predicate p) { return Expression::PredicateExpr{std::move(p)}; }

}  // namespace

Expression Parser::parse_full_expression() {
  // parse_expression returns with one level still taken for each OR it read. Restoring the depth
  // keeps siblings from adding up, or a long list of short expressions would run into the limit.
  const auto saved = depth;
  Expression e = parse_expression();
  depth = saved;
  return e;
}

Expression Parser::parse_comparison_expression() {
  const auto saved = depth;
  Expression e = parse_comparison();
  depth = saved;
  return e;
}

Predicate Parser::predicate_from_expression() {
  return expression_to_predicate(parse_full_expression());
}

// Chains group to the left, so a OR b OR c becomes Or{Or{a, b}, c}. The levels taken here are
// still in depth on return, and parse_full_expression gives them back.
Expression Parser::parse_expression() {
  Expression left = parse_xor();
  while (check(TokenKind::Or)) {
    advance();
    take_level();
    Expression right = parse_xor();
    left = boxed_predicate(Predicate::Or{expression_to_predicate(std::move(left)),
                                         expression_to_predicate(std::move(right))});
  }
  return left;
}

Expression Parser::parse_xor() {
  const auto saved = depth;
  Expression left = parse_and_chain();
  // parse_and_chain leaves one level taken per AND, so these are dropped after each operand and
  // only the levels of the XOR chain stay. From depth 0, a AND b XOR c AND d leaves 1 after the
  // first chain, reset to 0; the XOR makes it 1, the second chain 2, reset to 1, and the end
  // restores 0.
  depth = saved;
  while (check(TokenKind::Xor)) {
    advance();
    take_level();
    const auto after = depth;
    Expression right = parse_and_chain();
    depth = after;
    left = boxed_predicate(Predicate::Xor{expression_to_predicate(std::move(left)),
                                          expression_to_predicate(std::move(right))});
  }
  depth = saved;
  return left;
}

Expression Parser::parse_and_chain() {
  Expression left = parse_comparison();
  while (check(TokenKind::And)) {
    advance();
    take_level();
    Expression right = parse_comparison();
    left = boxed_predicate(Predicate::And{expression_to_predicate(std::move(left)),
                                          expression_to_predicate(std::move(right))});
  }
  return left;
}

Expression Parser::parse_comparison() {
  if (check(TokenKind::Not)) {
    advance();
    const auto saved = depth;
    take_level();
    // The operand is a whole comparison, so NOT a = b negates a = b, while NOT a AND b negates
    // only a, because AND is read one level up.
    Expression operand = ensure_stack([&] { return parse_comparison(); });
    depth = saved;
    return boxed_predicate(Predicate::Not{expression_to_predicate(std::move(operand))});
  }
  // This test must come before parse_additive, since the parenthesis may open a node pattern or a
  // grouped expression. is_pattern_ahead decides by lookahead alone and leaves the cursor on the
  // parenthesis.
  if (check(TokenKind::LParen) && is_pattern_ahead()) {
    std::string text = match_pattern_text();
    Pattern pattern = parse_pattern_with_inline_expressions(text);
    return boxed_predicate(Predicate::Exists{{std::move(pattern)}, {0}, std::nullopt, {}});
  }
  Expression left = parse_additive();

  // Only a bare variable can carry a label check; after another operand the colon stays unread.
  // n:A:B becomes the And of two LabelChecks on n, and each label after the first takes a level
  // because it puts one more And on top.
  if (const auto* var = left.as<Expression::Variable>(); var && check(TokenKind::Colon)) {
    const auto saved = depth;
    const std::string name = var->name;
    advance();
    auto [label, param] = parse_name_or_param("label name after ':'");
    Predicate result = Predicate::LabelCheck{name, std::move(label), std::move(param)};
    while (check(TokenKind::Colon)) {
      advance();
      take_level();
      auto [next, next_param] = parse_name_or_param("label name after ':'");
      result = Predicate::And{
          std::move(result),
          Predicate{Predicate::LabelCheck{name, std::move(next), std::move(next_param)}}};
    }
    depth = saved;
    return boxed_predicate(std::move(result));
  }

  const Token* t = peek();
  if (!t) return left;
  // Reads one operator and one right operand, so in a < b < c the second < is left for the caller.
  // It moves out of left and may therefore run only once, which holds because each case returns
  // its result at once.
  auto comparison = [&](ComparisonOp op) {
    advance();
    Expression right = parse_additive();
    return boxed_predicate(Predicate::Comparison{std::move(left), op, std::move(right)});
  };
  switch (t->kind) {
    case TokenKind::In: {
      advance();
      // The right side is a full additive operand, so a list comprehension, a concatenation
      // or a slice reads as it does anywhere else; a plain list literal keeps its elements.
      Expression right = parse_additive();
      // x IN [1, 2] moves the items of the literal into In, while x IN [1] + [2] parses to an Add
      // and goes to InExpression.
      if (auto* literal = right.as<Expression::ListLiteral>()) {
        std::vector<Expression> list = std::move(literal->items);
        return boxed_predicate(Predicate::In{std::move(left), std::move(list)});
      }
      return boxed_predicate(Predicate::InExpression{std::move(left), std::move(right)});
    }
    case TokenKind::StartsWith: {
      advance();
      // WITH is a token of its own, of the kind that also heads a clause, so it must be consumed
      // before the operand is read.
      expect_token(TokenKind::With);
      Expression right = parse_additive();
      return boxed_predicate(Predicate::StartsWith{std::move(left), std::move(right)});
    }
    case TokenKind::EndsWith: {
      advance();
      expect_token(TokenKind::With);
      Expression right = parse_additive();
      return boxed_predicate(Predicate::EndsWith{std::move(left), std::move(right)});
    }
    case TokenKind::Contains: {
      advance();
      Expression right = parse_additive();
      return boxed_predicate(Predicate::Contains{std::move(left), std::move(right)});
    }
    case TokenKind::Equals: return comparison(ComparisonOp::Equals);
    case TokenKind::NotEquals: return comparison(ComparisonOp::NotEquals);
    case TokenKind::LessThan: return comparison(ComparisonOp::LessThan);
    case TokenKind::LessThanEquals: return comparison(ComparisonOp::LessThanEq);
    case TokenKind::GreaterThan: return comparison(ComparisonOp::GreaterThan);
    case TokenKind::GreaterThanEquals: return comparison(ComparisonOp::GreaterThanEq);
    case TokenKind::RegexMatch: return comparison(ComparisonOp::RegexMatch);
    default:
      return left;
  }
}

Expression Parser::parse_additive() {
  const auto saved = depth;
  Expression left = parse_multiplicative();
  depth = saved;
  while (const Token* t = peek()) {
    // These three operators share one level and group to the left: a - b + c is (a - b) + c.
    if (t->kind != TokenKind::DoublePipe && t->kind != TokenKind::Plus &&
        t->kind != TokenKind::Dash) {
      break;
    }
    // A dash that starts a relationship arrow (-[ or -->) ends the chain.
    if (t->kind == TokenKind::Dash &&
        (check(TokenKind::LBracket, 1) ||
         (check(TokenKind::Dash, 1) && check(TokenKind::GreaterThan, 2)))) {
      break;
    }
    const TokenKind op = t->kind;
    advance();
    take_level();
    // In 1 + 2 * 3 * 4 + 5 the product returns with two levels still taken; going back to this
    // value keeps only the level of the first plus.
    const auto after = depth;
    Expression right = parse_multiplicative();
    depth = after;
    if (op == TokenKind::DoublePipe) left = Expression::Concat{std::move(left), std::move(right)};
    else if (op == TokenKind::Plus) left = Expression::Add{std::move(left), std::move(right)};
    else left = Expression::Subtract{std::move(left), std::move(right)};
  }
  depth = saved;
  // The test covers the whole chain, so a + b IS NULL tests the sum. It also binds tighter than a
  // comparison: a = b IS NULL compares a with the result of b IS NULL, as the right side comes
  // from parse_additive.
  if (check(TokenKind::Is)) {
    advance();
    if (check(TokenKind::Not)) {
      advance();
      expect_token(TokenKind::Null);
      return Expression::IsNotNull{std::move(left)};
    }
    expect_token(TokenKind::Null);
    return Expression::IsNull{std::move(left)};
  }
  return left;
}

// Groups to the left and returns with one level taken per operator, which parse_additive resets
// after each operand.
Expression Parser::parse_multiplicative() {
  Expression left = parse_unary();
  while (const Token* t = peek()) {
    const TokenKind op = t->kind;
    if (op != TokenKind::Star && op != TokenKind::Slash && op != TokenKind::Percent) break;
    advance();
    take_level();
    Expression right = parse_unary();
    if (op == TokenKind::Star) left = Expression::Multiply{std::move(left), std::move(right)};
    else if (op == TokenKind::Slash) left = Expression::Divide{std::move(left), std::move(right)};
    else left = Expression::Modulo{std::move(left), std::move(right)};
  }
  return left;
}

Expression Parser::parse_unary() {
  const auto saved = depth;
  if (check(TokenKind::Dash)) {
    advance();
    take_level();
    // Postfix access is read inside this recursion, so -a[0] negates a[0], while -a * b multiplies
    // -a by b.
    Expression operand = ensure_stack([&] { return parse_unary(); });
    depth = saved;
    return Expression::Negate{std::move(operand)};
  }
  // The primary runs one level deeper, so that nesting inside it counts against the limit. The
  // level is given back before the postfix part, which then counts its brackets from the depth at
  // entry.
  take_level();
  Expression primary = ensure_stack([&] { return parse_primary(); });
  depth = saved;
  Expression result = parse_postfix(std::move(primary));
  depth = saved;
  return result;
}

// Each access wraps all that was read before it: e[0].x becomes a property access on an index
// access on e. Levels taken for brackets stay until parse_unary resets them.
Expression Parser::parse_postfix(Expression e) {
  for (;;) {
    if (check(TokenKind::Dot)) {
      advance();
      std::string name = parse_name("property name after '.'");
      e = Expression::ExprPropertyAccess{std::move(e), std::move(name)};
      continue;
    }
    if (!check(TokenKind::LBracket)) return e;
    advance();
    take_level();
    // Handles [..3] and [..], where the start is absent; with nothing before the closing bracket
    // the end stays empty too.
    if (check(TokenKind::DotDot)) {
      advance();
      OptBox<Expression> end;
      if (!check(TokenKind::RBracket)) end = Box<Expression>(parse_additive());
      expect_token(TokenKind::RBracket);
      e = Expression::ListSlice{std::move(e), std::nullopt, std::move(end)};
      continue;
    }
    // Whether this is an index or the start of a slice shows only at the next token: e[1] ends in
    // IndexAccess, e[1..] and e[1..3] in ListSlice.
    Expression bound = parse_additive();
    if (check(TokenKind::DotDot)) {
      advance();
      OptBox<Expression> end;
      if (!check(TokenKind::RBracket)) end = Box<Expression>(parse_additive());
      expect_token(TokenKind::RBracket);
      e = Expression::ListSlice{std::move(e), Box<Expression>(std::move(bound)), std::move(end)};
      continue;
    }
    expect_token(TokenKind::RBracket);
    e = Expression::IndexAccess{std::move(e), std::move(bound)};
  }
}

}  // namespace tovlex::cypher
