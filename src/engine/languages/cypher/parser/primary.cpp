// The primary level of the expression parser: literals, parameters, variables, property
// access, function calls, CASE, list and map literals, EXISTS, and the larger forms reached
// from them (reduce, list comprehensions, list predicates, map projections, COUNT { }).
#include <fmt/format.h>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

Expression literal(Value v) { return Expression::Literal{std::move(v)}; }

}  // namespace

// Each round makes the expression built so far the owner of the next property, so `$p.a.b` becomes
// access to b on the result of access to a on `$p`. An expression with no dot after it comes back
// unchanged.
Expression Parser::parse_property_chain(Expression e) {
  while (check(TokenKind::Dot)) {
    advance();
    std::string name = parse_name("property name after '.'");
    e = Expression::ExprPropertyAccess{std::move(e), std::move(name)};
  }
  return e;
}

// Chooses the form from the current token and, where that is not enough, from up to three tokens
// beyond it. `t` is read after advance() has moved on, so the tokens must stay where they are in
// memory while parsing goes forward. A case that ends in `break` reaches the shared failure after
// the switch.
Expression Parser::parse_primary() {
  const Token* t = peek();
  if (!t) fail("Unexpected end of query in expression");
  switch (t->kind) {
    case TokenKind::Null: advance(); return literal(Value::null());
    case TokenKind::True: advance(); return literal(Value::boolean(true));
    case TokenKind::False: advance(); return literal(Value::boolean(false));
    case TokenKind::StringLit: advance(); return literal(Value::string(t->text));
    case TokenKind::IntLit: advance(); return literal(Value::int64(t->int_value));
    case TokenKind::FloatLit: advance(); return literal(Value::float64(t->float_value));
    case TokenKind::Star: advance(); return Expression::Star{};
    case TokenKind::Parameter: {
      advance();
      return parse_property_chain(Expression::Parameter{t->text});
    }
    case TokenKind::LParen: {
      advance();
      Expression inner = parse_full_expression();
      expect_token(TokenKind::RParen);
      return inner;
    }
    case TokenKind::LBracket: {
      // An identifier followed by IN right after the bracket selects the comprehension, even with
      // no WHERE or `|` later. `[x IN xs]` is therefore a comprehension over xs; a one-item list
      // holding the membership test has to be written `[(x IN xs)]`, where the parenthesis defeats
      // this test.
      if (check(TokenKind::Identifier, 1) && check(TokenKind::In, 2)) {
        advance();
        return parse_list_comprehension();
      }
      advance();
      std::vector<Expression> items;
      // The empty list is settled here because the code below reads an item before it looks for a
      // comma or the closing bracket.
      if (check(TokenKind::RBracket)) {
        advance();
        return Expression::ListLiteral{std::move(items)};
      }
      items.push_back(parse_full_expression());
      while (check(TokenKind::Comma)) {
        advance();
        items.push_back(parse_full_expression());
      }
      expect_token(TokenKind::RBracket);
      return Expression::ListLiteral{std::move(items)};
    }
    case TokenKind::LBrace: {
      advance();
      std::vector<MapEntry> entries;
      if (check(TokenKind::RBrace)) {
        advance();
        return Expression::MapLiteral{std::move(entries)};
      }
      // A comma commits the loop to another key; without one the closing brace is required.
      // Entries keep their written order, and a key that occurs twice is stored twice, as no
      // comparison between keys is made here.
      for (;;) {
        std::string key = parse_name("key name in map literal");
        expect_token(TokenKind::Colon);
        Expression value = parse_full_expression();
        entries.push_back(MapEntry{std::move(key), std::move(value)});
        if (check(TokenKind::Comma)) {
          advance();
          continue;
        }
        expect_token(TokenKind::RBrace);
        break;
      }
      return Expression::MapLiteral{std::move(entries)};
    }
    case TokenKind::Case: advance(); return parse_case();
    case TokenKind::Exists: advance(); return parse_exists();
    // ALL has a token kind of its own, while any, none and single arrive as identifiers and are
    // recognised in the Identifier case. The lookahead wants the whole opening `all(x IN`;
    // anything else falls to the shared failure.
    case TokenKind::All:
      if (check(TokenKind::LParen, 1) && check(TokenKind::Identifier, 2) &&
          check(TokenKind::In, 3)) {
        advance();
        return parse_list_predicate(ListQuantifier::All);
      }
      break;
    // CONTAINS is a keyword token, accepted at the start of an expression only when a parenthesis
    // follows it. The function name is passed in lower case whatever the spelling in the query,
    // since it does not come from the token text.
    case TokenKind::Contains:
      if (check(TokenKind::LParen, 1)) {
        advance();
        return parse_function_call("contains");
      }
      break;
    case TokenKind::Identifier: {
      std::string name = t->text;
      advance();
      const Token* next = peek();
      if (!next) return Expression::Variable{std::move(name)};
      if (next->kind == TokenKind::LParen) {
        const std::string lower = ascii_lower(name);
        // The identifier is already consumed, so offset 0 is the parenthesis and offsets 1 and 2
        // are the first tokens inside it. Without this shape, any, none and single are read as
        // ordinary function calls.
        const bool quantified_form = check(TokenKind::Identifier, 1) && check(TokenKind::In, 2);
        if (quantified_form && lower == "any") return parse_list_predicate(ListQuantifier::Any);
        if (quantified_form && lower == "none") return parse_list_predicate(ListQuantifier::None);
        if (quantified_form && lower == "single") {
          return parse_list_predicate(ListQuantifier::Single);
        }
        // `reduce(total = 0, ...` takes the special form because of the equals sign. `reduce(x)`
        // falls through and becomes an ordinary call.
        if (lower == "reduce" && check(TokenKind::Identifier, 1) && check(TokenKind::Equals, 2)) {
          return parse_reduce();
        }
        // A call result can carry property access, as in `f(x).a`. The quantifier and reduce forms
        // above return without going through the chain.
        return parse_property_chain(parse_function_call(std::move(name)));
      }
      if (next->kind == TokenKind::Dot) {
        // `a.b(` is a call to a function whose name contains a dot, whereas `a.b` followed by
        // anything else is property access. The parenthesis two tokens past the dot decides, so
        // this test must come before the property branch.
        if (check(TokenKind::Identifier, 1) && check(TokenKind::LParen, 2)) {
          const Token* second = peek(1);
          TOVLEX_CHECK(second && second->kind == TokenKind::Identifier,
                       "internal error: entered unreachable code: guarded by peek_at(1)");
          std::string full = fmt::format("{}.{}", name, second->text);
          // The two steps pass the dot and the second name, leaving the parenthesis current, which
          // is where parse_function_call expects to start.
          advance();
          advance();
          return parse_property_chain(parse_function_call(std::move(full)));
        }
        // The first property of a plain variable gets PropertyAccess, which holds the variable's
        // name; later ones wrap an expression. `n.a.b` gives PropertyAccess{n, a} inside an
        // ExprPropertyAccess for b.
        advance();
        std::string property = parse_name("property name after '.'");
        return parse_property_chain(
            Expression::PropertyAccess{std::move(name), std::move(property)});
      }
      if (next->kind == TokenKind::LBrace) {
        // The name count in any letter case claims the brace for the subquery form, so a variable
        // with that name cannot be followed by a map projection. Every other name before a brace
        // starts a projection.
        if (ascii_lower(name) == "count") return parse_count_subquery();
        return parse_map_projection(std::move(name));
      }
      return Expression::Variable{std::move(name)};
    }
    default:
      break;
  }
  // Reached by tokens that cannot start an expression, and by ALL and CONTAINS when the tokens
  // after them do not fit. No token has been consumed on these paths, so `t` is still the current
  // one.
  fail(fmt::format("Unexpected token in expression: {}", token_text_with_keyword_hint(*t)));
}

// Starts after CASE has been consumed. An operand is present when the next token is neither WHEN
// nor END, and its presence decides how each WHEN is stored.
Expression Parser::parse_case() {
  OptBox<Expression> operand;
  // CASE END has no operand to read; it fails below for want of a WHEN.
  if (!check(TokenKind::When) && !check(TokenKind::End)) operand = Box<Expression>(parse_full_expression());
  std::vector<CaseWhen> whens;
  while (check(TokenKind::When)) {
    advance();
    Expression condition = parse_full_expression();
    // In `CASE n.x WHEN 1 THEN ...` the 1 is stored as an expression to go with the operand. In
    // `CASE WHEN n.x > 1 THEN ...` there is no operand, so the condition itself must be turned
    // into a predicate.
    CaseCondition cond = operand ? CaseCondition{std::move(condition)}
                                 : CaseCondition{expression_to_predicate(std::move(condition))};
    expect_token(TokenKind::Then);
    Expression result = parse_full_expression();
    whens.push_back(CaseWhen{std::move(cond), std::move(result)});
  }
  // Also stops `CASE x END`, where an operand was read but no branch followed.
  if (whens.empty()) fail("CASE expression requires at least one WHEN clause");
  // Stays empty when no ELSE is written, so the tree keeps that apart from an explicit `ELSE
  // null`.
  OptBox<Expression> else_expr;
  if (check(TokenKind::Else)) {
    advance();
    else_expr = Box<Expression>(parse_full_expression());
  }
  expect_token(TokenKind::End);
  return Expression::Case{std::move(operand), std::move(whens), std::move(else_expr)};
}

// Starts after EXISTS has been consumed. The brace form takes several patterns and an optional
// WHERE; the parenthesis form takes one pattern and no filter. Both end in the same Exists
// predicate, wrapped so that it can stand as an expression.
Expression Parser::parse_exists() {
  if (check(TokenKind::LBrace)) {
    advance();
    auto [patterns, groups] = parse_exists_patterns(TokenKind::RBrace);
    OptBox<Predicate> where;
    if (check(TokenKind::Where)) {
      advance();
      where = Box<Predicate>(predicate_from_expression());
    }
    expect_token(TokenKind::RBrace);
    return Expression::PredicateExpr{
        Predicate{Predicate::Exists{std::move(patterns), std::move(groups), std::move(where), {}}}};
  }
  if (check(TokenKind::LParen)) {
    // A second parenthesis marks a node pattern, as in `EXISTS((n)-[:REL]->())`. Only the outer
    // one is consumed here, so the pattern text begins at the inner one and the outer closing
    // parenthesis is checked afterwards.
    if (check(TokenKind::LParen, 1)) {
      advance();
      std::string text = match_pattern_text();
      Pattern pattern = parse_pattern_with_inline_expressions(text);
      expect_token(TokenKind::RParen);
      // The single pattern comes with a one-entry group list holding 0, filling the place of the
      // groups that parse_exists_patterns returns in the brace form.
      return Expression::PredicateExpr{
          Predicate{Predicate::Exists{{std::move(pattern)}, {0}, std::nullopt, {}}}};
    }
    // `exists(n.prop)` is recognised just to give a message about that form; other content in the
    // parentheses gets the general message below.
    if (check(TokenKind::Identifier, 1) && check(TokenKind::Dot, 2) &&
        check(TokenKind::Identifier, 3)) {
      fail("exists(n.prop) is Neo4j legacy syntax for property-existence. Use `WHERE n.prop IS "
           "NOT NULL` instead. (For pattern-existence, EXISTS takes a pattern: `EXISTS { "
           "(n)-[:REL]->() }` or `EXISTS((n)-[:REL]->())`.)");
    }
    fail("EXISTS(...) requires a pattern in parentheses, e.g. EXISTS((n)-[:REL]->()). For "
         "property-existence checks, use `WHERE n.prop IS NOT NULL` (Neo4j-style "
         "`exists(n.prop)` is not supported).");
  }
  fail("Expected '{' or '(' after EXISTS");
}

Expression Parser::parse_function_call(std::string name) {
  // The name stays as written; tests below use its normalised form.
  std::string norm = ascii_lower(name);
  // Seven is the length of "tovlex.", so `tovlex.size(` meets the same tests as `size(`. The
  // prefix is removed from the normalised copy alone.
  if (norm.rfind("tovlex.", 0) == 0) norm.erase(0, 7);
  expect_token(TokenKind::LParen);
  // `size((n)-[:REL]->())` counts pattern matches and becomes a CountSubquery without a filter.
  // The opening parenthesis does not prove a pattern, as `size((a))` has one too, hence the
  // further lookahead.
  if (norm == "size" && check(TokenKind::LParen) && is_pattern_ahead()) {
    auto [patterns, groups] = parse_exists_patterns(TokenKind::RParen);
    expect_token(TokenKind::RParen);
    return Expression::CountSubquery{std::move(patterns), std::move(groups), std::nullopt, {}};
  }
  bool distinct = false;
  // DISTINCT is a modifier when something other than a comma or closing parenthesis follows.
  // `count(DISTINCT x)` sets the flag; in `count(distinct)` the word is left for
  // parse_call_argument, which reads it as a variable.
  if (check(TokenKind::Distinct) && peek(1) && !check(TokenKind::RParen, 1) &&
      !check(TokenKind::Comma, 1)) {
    advance();
    distinct = true;
  }
  std::vector<Expression> args;
  if (!check(TokenKind::RParen)) {
    args.push_back(parse_call_argument());
    while (check(TokenKind::Comma)) {
      advance();
      args.push_back(parse_call_argument());
    }
  }
  expect_token(TokenKind::RParen);
  // A star counts as an argument because parse_primary returns an expression for it, so `count(*)`
  // passes while `count()` is refused.
  if (args.empty() && is_aggregate_function_name(norm)) {
    fail(fmt::format("{}() requires an argument{}", name,
                     norm == "count" ? " — use count(*) to count rows" : ""));
  }
  if (check(TokenKind::Over)) {
    if (norm != "row_number" && norm != "rank" && norm != "dense_rank") {
      fail(fmt::format(
          "OVER clause is only supported for window functions (row_number, rank, dense_rank), "
          "not '{}'",
          name));
    }
    advance();
    expect_token(TokenKind::LParen);
    std::vector<Expression> partition_by;
    std::vector<OrderItem> order_by;
    if (check(TokenKind::Partition)) {
      advance();
      expect_token(TokenKind::By);
      // parse_additive is called directly here, and `depth` is put back afterwards so that
      // whatever it does to the counter does not carry over into the rest of the query.
      const auto saved = depth;
      partition_by.push_back(parse_additive());
      while (check(TokenKind::Comma)) {
        advance();
        partition_by.push_back(parse_additive());
      }
      depth = saved;
    }
    // PARTITION BY may be left out but ORDER BY may not. Its items go through parse_order_item, so
    // ASC, DESC and NULLS FIRST or LAST work inside OVER as well.
    if (!check(TokenKind::Order)) fail("Window function requires ORDER BY in OVER clause");
    advance();
    expect_token(TokenKind::By);
    order_by.push_back(parse_order_item());
    while (check(TokenKind::Comma)) {
      advance();
      order_by.push_back(parse_order_item());
    }
    expect_token(TokenKind::RParen);
    // The window function is stored under its normalised name, unlike the plain call below, which
    // keeps the name as the query spelled it.
    return Expression::WindowFunction{std::move(norm), std::move(partition_by),
                                      std::move(order_by)};
  }
  return Expression::FunctionCall{std::move(name), std::move(args), distinct};
}

// Handles the DISTINCT that parse_function_call did not take as a modifier. The position is saved
// before advance() because keyword_text looks the word up by its token index, and the variable has
// to refer to the spelling used in the query.
Expression Parser::parse_call_argument() {
  if (check(TokenKind::Distinct) &&
      (!peek(1) || check(TokenKind::RParen, 1) || check(TokenKind::Comma, 1))) {
    const std::size_t index = pos;
    advance();
    return Expression::Variable{keyword_text(index, "DISTINCT")};
  }
  return parse_full_expression();
}

// Requires that the caller has already seen `(`, an identifier and `=`, with the parenthesis still
// current; the accumulator token is read without a null test on that ground. For `reduce(s = 0, x
// IN xs | s + x)` the parts are s, 0, x, xs and `s + x`.
Expression Parser::parse_reduce() {
  expect_token(TokenKind::LParen);
  std::string accumulator = peek()->text;
  advance();
  expect_token(TokenKind::Equals);
  Expression init = parse_full_expression();
  expect_token(TokenKind::Comma);
  // The caller's lookahead ended at the equals sign, so this variable, unlike the accumulator, has
  // to be checked here, including for the end of the query.
  const Token* v = peek();
  if (!v || v->kind != TokenKind::Identifier) {
    fail(fmt::format("Expected iteration variable in reduce(), got {}", token_text_or_end(v)));
  }
  std::string variable = v->text;
  advance();
  expect_token(TokenKind::In);
  const auto saved = depth;
  Expression list = parse_additive();
  depth = saved;
  expect_token(TokenKind::Pipe);
  Expression body = parse_full_expression();
  expect_token(TokenKind::RParen);
  return Expression::Reduce{std::move(accumulator), std::move(init), std::move(variable),
                            std::move(list), std::move(body)};
}

// Starts on the variable, with the bracket consumed and the identifier and IN already checked by
// the caller. Filter and mapping are independent: `[x IN xs]`, `[x IN xs WHERE p]` and `[x IN xs |
// e]` are all accepted, but WHERE must come before the `|`.
Expression Parser::parse_list_comprehension() {
  std::string variable = peek()->text;
  advance();
  expect_token(TokenKind::In);
  const auto saved = depth;
  Expression list = parse_additive();
  depth = saved;
  OptBox<Predicate> filter;
  if (check(TokenKind::Where)) {
    advance();
    filter = Box<Predicate>(predicate_from_expression());
  }
  OptBox<Expression> map_expr;
  if (check(TokenKind::Pipe)) {
    advance();
    map_expr = Box<Expression>(parse_full_expression());
  }
  expect_token(TokenKind::RBracket);
  return Expression::ListComprehension{std::move(variable), std::move(list), std::move(filter),
                                       std::move(map_expr)};
}

// Shared by all, any, none and single, whose word is already consumed. Callers must have checked
// for an identifier and IN inside the parenthesis. WHERE is mandatory here, so `any(x IN xs)` is
// refused, unlike a comprehension without a filter.
Expression Parser::parse_list_predicate(ListQuantifier quantifier) {
  expect_token(TokenKind::LParen);
  std::string variable = peek()->text;
  advance();
  expect_token(TokenKind::In);
  const auto saved = depth;
  Expression list = parse_additive();
  depth = saved;
  expect_token(TokenKind::Where);
  Predicate filter = parse_condition();
  expect_token(TokenKind::RParen);
  return Expression::QuantifiedList{quantifier, std::move(variable), std::move(list),
                                    std::move(filter)};
}

// Called with the variable consumed and the brace current. In `n {.a, .*, b: 1}` the three items
// become Property, AllProperties and Alias, in that order; `n {}` gives an empty list.
Expression Parser::parse_map_projection(std::string variable) {
  expect_token(TokenKind::LBrace);
  std::vector<MapProjectionItem> items;
  while (!check(TokenKind::RBrace)) {
    // Asking for the comma before each item but the first lets one loop serve both the empty and
    // the filled projection.
    if (!items.empty()) expect_token(TokenKind::Comma);
    if (check(TokenKind::Dot)) {
      advance();
      if (check(TokenKind::Star)) {
        advance();
        items.push_back(MapProjectionItem{MapProjectionItem::AllProperties{}});
      } else {
        items.push_back(MapProjectionItem{MapProjectionItem::Property{
            parse_name("property name or '*' after '.' in map projection")}});
      }
      continue;
    }
    std::string key = parse_name("property name or .property in map projection");
    expect_token(TokenKind::Colon);
    Expression value = parse_full_expression();
    items.push_back(MapProjectionItem{MapProjectionItem::Alias{std::move(key), std::move(value)}});
  }
  // The loop ends normally only at the closing brace, so it can be passed without another check.
  advance();
  return Expression::MapProjection{std::move(variable), std::move(items)};
}

// The word count is consumed and the brace is still current. The body has the shape of EXISTS { }:
// patterns, then an optional WHERE. The `size(pattern)` call produces the same node with no
// filter.
Expression Parser::parse_count_subquery() {
  expect_token(TokenKind::LBrace);
  auto [patterns, groups] = parse_exists_patterns(TokenKind::RBrace);
  OptBox<Predicate> where;
  if (check(TokenKind::Where)) {
    advance();
    where = Box<Predicate>(predicate_from_expression());
  }
  expect_token(TokenKind::RBrace);
  return Expression::CountSubquery{std::move(patterns), std::move(groups), std::move(where), {}};
}

}  // namespace tovlex::cypher
