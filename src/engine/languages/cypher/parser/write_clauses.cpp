// SET, REMOVE, DELETE, CREATE, INSERT, MERGE and FOREACH.
//
// Creation patterns are read straight from tokens, with stricter rules than MATCH patterns:
// every relationship is bracketed and carries exactly one type and one direction.
#include <fmt/format.h>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {

// ---- SET / REMOVE / DELETE ----------------------------------------------------------------------

Clause Parser::parse_set_clause() {
  expect_token(TokenKind::Set);
  return Clause::Set{SetClause{parse_set_items()}};
}

// Reads one or more items separated by commas and stops at the first token that is not a comma,
// which stays for the caller. SET and the ON CREATE SET and ON MATCH SET parts of MERGE all come
// through here. One written entry can yield several items, since a chain of labels is split up.
// After a comma the loop again demands a variable, so a trailing comma fails.
std::vector<SetItem> Parser::parse_set_items() {
  std::vector<SetItem> items;
  for (;;) {
    const Token* t = peek();
    // t is null at the end of input. The code below reads t without another test, so it relies on
    // fail not returning.
    if (!t || t->kind != TokenKind::Identifier) {
      fail(fmt::format("Expected variable name in SET, got {}", describe_or_end(t)));
    }
    std::string variable = t->text;
    advance();
    static constexpr std::string_view kAfterVariable =
        "Expected '.', ':', '=', or '+=' after variable name in SET";
    const Token* op = peek();
    if (!op) fail(std::string(kAfterVariable));
    switch (op->kind) {
      // There is no single token for "+=": it arrives as Plus followed by Equals. The flag that
      // ends SetItem::Map is false for this form and true for plain "=", and it is all that tells
      // the two apart.
      case TokenKind::Plus: {
        advance();
        expect_token(TokenKind::Equals);
        items.push_back(SetItem{SetItem::Map{std::move(variable), parse_full_expression(), false}});
        break;
      }
      case TokenKind::Equals: {
        advance();
        items.push_back(SetItem{SetItem::Map{std::move(variable), parse_full_expression(), true}});
        break;
      }
      case TokenKind::Dot: {
        advance();
        std::string property = parse_name("property name after '.'");
        // The first name after the variable is kept apart as the property; deeper steps go into
        // path in written order. For n.a.b[0] = 1 the property is a and path holds Field b, then
        // Index 0. For n.a = 1 path stays empty.
        std::vector<SetPathStep> path;
        for (;;) {
          if (check(TokenKind::Dot)) {
            advance();
            path.push_back(SetPathStep{SetPathStep::Field{parse_name("property name after '.'")}});
          } else if (check(TokenKind::LBracket)) {
            advance();
            Expression index = parse_comparison_expression();
            expect_token(TokenKind::RBracket);
            path.push_back(SetPathStep{SetPathStep::Index{std::move(index)}});
          } else {
            break;
          }
        }
        // The step loop ends at the first token that is neither '.' nor '['. Only "=" is accepted
        // there, so "+=" works on a whole variable but not on a property.
        expect_token(TokenKind::Equals);
        items.push_back(SetItem{SetItem::Property{std::move(variable), std::move(property),
                                                  std::move(path), parse_full_expression()}});
        break;
      }
      case TokenKind::Colon: {
        // Each label becomes an item of its own: n:A:B yields two Label items, both for n. The
        // variable is therefore copied in each round; moving it would leave the second item
        // without a dependable name.
        while (check(TokenKind::Colon)) {
          advance();
          auto [label, param] = parse_name_or_param("label name after ':'");
          items.push_back(SetItem{SetItem::Label{variable, std::move(label), std::move(param)}});
        }
        break;
      }
      default:
        fail(std::string(kAfterVariable));
    }
    if (!check(TokenKind::Comma)) return items;
    advance();
  }
}

// Takes the same comma-separated shape as SET, but without values. Only one property level is
// read: after n.a the next token must be a comma, or the clause ends there and the token is left
// to the caller.
Clause Parser::parse_remove_clause() {
  expect_token(TokenKind::Remove);
  std::vector<RemoveItem> items;
  for (;;) {
    const Token* t = peek();
    if (!t || t->kind != TokenKind::Identifier) {
      fail(fmt::format("Expected variable name in REMOVE, got {}", describe_or_end(t)));
    }
    std::string variable = t->text;
    advance();
    if (check(TokenKind::Dot)) {
      advance();
      items.push_back(RemoveItem{RemoveItem::Property{
          std::move(variable), parse_name("property name after '.' in REMOVE")}});
    } else if (check(TokenKind::Colon)) {
      // As in SET, n:A:B gives one item per label, so the variable is copied here, while the
      // property branch can move it.
      while (check(TokenKind::Colon)) {
        advance();
        auto [label, param] = parse_name_or_param("label name after ':' in REMOVE");
        items.push_back(RemoveItem{RemoveItem::Label{variable, std::move(label), std::move(param)}});
      }
    } else {
      fail("Expected '.' or ':' after variable name in REMOVE");
    }
    if (!check(TokenKind::Comma)) return Clause::Remove{RemoveClause{std::move(items)}};
    advance();
  }
}

// Accepts DELETE, DETACH DELETE and NODETACH DELETE. The prefix is consumed here, so callers must
// enter with the prefix still unread.
Clause Parser::parse_delete_clause() {
  DeleteClause d;
  if (check(TokenKind::Detach)) {
    advance();
    d.detach = true;
  } else if (check_word("NODETACH")) {
    advance();
  }
  expect_token(TokenKind::Delete);
  for (;;) {
    const Token* t = peek();
    if (!t || t->kind != TokenKind::Identifier) {
      fail(fmt::format("Expected variable name in DELETE, got {}", describe_or_end(t)));
    }
    // Only plain variables are taken as targets, each wrapped as a Variable expression; a comma
    // has to be followed by another name.
    d.expressions.push_back(Expression::Variable{t->text});
    advance();
    if (!check(TokenKind::Comma)) return Clause::Delete{std::move(d)};
    advance();
  }
}

// ---- CREATE -------------------------------------------------------------------------------------

Clause Parser::parse_create_clause() {
  // CREATE is still the current token, so peek(1) sees the word after it; the test must run before
  // CREATE is consumed. INDEX and CONSTRAINT are ordinary identifiers, hence the comparison that
  // ignores case. A pattern starts with '(', so no valid one is caught here.
  if (const Token* next = peek(1);
      next && next->kind == TokenKind::Identifier &&
      (ascii_iequals(next->text, "INDEX") || ascii_iequals(next->text, "CONSTRAINT"))) {
    fail("schema commands (CREATE/DROP INDEX, CREATE/DROP CONSTRAINT, SHOW INDEXES) are "
         "standalone statements: they cannot follow another clause or appear inside a CALL { } "
         "subquery body");
  }
  expect_token(TokenKind::Create);
  CreateClause c;
  c.patterns.push_back(parse_create_pattern());
  while (check(TokenKind::Comma)) {
    advance();
    c.patterns.push_back(parse_create_pattern());
  }
  return Clause::Create{std::move(c)};
}

// Builds a flat list that alternates node, edge, node, so it starts and ends with a node and has
// an odd length: (a)-[:X]->(b)<-[:Y]-(c) gives five elements. MERGE uses this method too, so its
// pattern errors also speak of CREATE.
CreatePattern Parser::parse_create_pattern() {
  CreatePattern p;
  p.elements.push_back(CreateElement{parse_create_node()});
  // Arrows have no token kind of their own. "<-" comes as LessThan then Dash, and "->" as Dash
  // then GreaterThan, so the left half is remembered in left until the right half is seen.
  while (check(TokenKind::Dash) || check(TokenKind::LessThan)) {
    CreateEdgePattern e;
    bool left = false;
    if (check(TokenKind::LessThan)) {
      advance();
      left = true;
    }
    expect_token(TokenKind::Dash);
    expect_token(TokenKind::LBracket);
    // The name counts as a variable only when ':' or ']' follows. In [r] it is taken and the type
    // check below then fails on ']'; in [r {k: 1}] it is not taken and the same check fails on r.
    if (check(TokenKind::Identifier) &&
        (check(TokenKind::Colon, 1) || check(TokenKind::RBracket, 1))) {
      e.variable = peek()->text;
      advance();
    }
    if (!check(TokenKind::Colon)) fail("CREATE requires a relationship type (e.g. [:KNOWS])");
    advance();
    auto [type, param] = parse_name_or_param("relationship type after ':'");
    e.connection_type = std::move(type);
    e.type_param = std::move(param);
    if (check(TokenKind::LBrace)) e.properties = parse_property_map(false);
    expect_token(TokenKind::RBracket);
    expect_token(TokenKind::Dash);
    // Exactly one arrowhead is allowed: '>' alone is Outgoing, '<' alone is Incoming, and both or
    // neither fail. The nodes keep their written order, so (a)<-[:X]-(b) is stored as a, an
    // Incoming edge, b.
    if (check(TokenKind::GreaterThan)) {
      advance();
      if (left) fail("Cannot have both < and > in CREATE edge pattern");
      e.direction = CreateDirection::Outgoing;
    } else {
      if (!left) fail("CREATE edges must have a direction (-> or <-)");
      e.direction = CreateDirection::Incoming;
    }
    p.elements.push_back(CreateElement{std::move(e)});
    p.elements.push_back(CreateElement{parse_create_node()});
  }
  return p;
}

// Variable, labels and property map are all optional, so () is a valid node, but they must come in
// that order.
CreateNodePattern Parser::parse_create_node() {
  CreateNodePattern n;
  expect_token(TokenKind::LParen);
  if (check(TokenKind::Identifier)) {
    n.variable = peek()->text;
    advance();
  }
  if (check(TokenKind::Colon)) {
    advance();
    auto [label, param] = parse_name_or_param("label name after ':'");
    n.label = std::move(label);
    // The number in ParamLabel is the label's place in the node: 0 is label, and i is
    // extra_labels[i - 1].
    if (param) n.label_params.push_back(ParamLabel{0, *param});
    while (check(TokenKind::Colon)) {
      advance();
      auto [extra, p] = parse_name_or_param("label name after ':'");
      n.extra_labels.push_back(std::move(extra));
      // The size is read after the push, which makes it the right place number. For (:A:$p)
      // extra_labels has grown to 1, so the entry is {1, p}.
      if (p) n.label_params.push_back(ParamLabel{n.extra_labels.size(), *p});
    }
  }
  if (check(TokenKind::LBrace)) n.properties = parse_property_map(false);
  expect_token(TokenKind::RParen);
  return n;
}

// Must be called with '{' as the current token and consumes the closing '}'. Entries keep their
// written order, and repeated keys are all kept, as nothing here compares them. With where_key
// set, the reserved word WHERE is accepted as a key and stored in lower case however it was
// written.
std::vector<PropertyEntry> Parser::parse_property_map(bool where_key) {
  expect_token(TokenKind::LBrace);
  std::vector<PropertyEntry> entries;
  // An empty map has to be handled before the loop, because the loop starts by demanding a key.
  if (check(TokenKind::RBrace)) {
    advance();
    return entries;
  }
  for (;;) {
    std::string key;
    if (where_key && check(TokenKind::Where)) {
      advance();
      key = "where";
    } else {
      key = parse_name("property key");
    }
    expect_token(TokenKind::Colon);
    entries.push_back(PropertyEntry{std::move(key), parse_full_expression()});
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  expect_token(TokenKind::RBrace);
  return entries;
}

// ---- INSERT -------------------------------------------------------------------------------------

namespace {

// The keyword IS serving as a variable: followed by one of `direct`, or by a second IS that is
// not followed by one of `after_second`.
bool is_keyword_variable(const Parser& p, std::initializer_list<TokenKind> direct,
                         std::initializer_list<TokenKind> after_second) {
  // IS can be a variable, the introducer of a label, or a label itself, and only lookahead tells
  // which. In (IS) and (IS:A) the token after it settles that it is a variable.
  if (!p.check(TokenKind::Is)) return false;
  for (auto k : direct) {
    if (p.check(k, 1)) return true;
  }
  if (!p.check(TokenKind::Is, 1)) return false;
  // With two IS in a row, the token after them decides. In (IS IS Person) the first is the
  // variable and the second introduces Person. In (IS IS) the second is followed by ')', so the
  // first is the introducer and the second the label name.
  for (auto k : after_second) {
    if (p.check(k, 2)) return false;
  }
  return true;
}

}  // namespace

// Produces the same Clause::Create as parse_create_clause, so later code sees no difference
// between the two. Only the grammar differs: names are static, IS may replace ':', and labels are
// joined with '&'.
Clause Parser::parse_insert_clause() {
  expect_word("INSERT", "INSERT clause");
  CreateClause c;
  for (;;) {
    // A pattern must open with '(', so p = (a) would fail anyway; testing for it first gives a
    // message that names the real problem.
    if (check(TokenKind::Identifier) && check(TokenKind::Equals, 1)) {
      fail("INSERT does not allow named paths; remove the path assignment");
    }
    CreatePattern p;
    p.elements.push_back(CreateElement{parse_insert_node()});
    while (check(TokenKind::Dash) || check(TokenKind::LessThan)) {
      CreateEdgePattern e;
      bool left = false;
      if (check(TokenKind::LessThan)) {
        advance();
        left = true;
      }
      expect_token(TokenKind::Dash);
      expect_token(TokenKind::LBracket);
      if (check(TokenKind::Identifier)) {
        e.variable = peek()->text;
        advance();
      } else if (is_keyword_variable(*this, {TokenKind::Colon, TokenKind::RBracket, TokenKind::LBrace},
                                     {TokenKind::RBracket, TokenKind::LBrace, TokenKind::Ampersand})) {
        // Reserved-word tokens carry no text, so the name cannot be read from the token as it is
        // for an identifier. This has to come before advance, while pos still stands at IS.
        e.variable = keyword_text(pos, "IS");
        advance();
      }
      if (!check(TokenKind::Colon) && !check(TokenKind::Is)) {
        fail("INSERT requires exactly one static relationship type introduced by ':' or IS");
      }
      advance();
      e.connection_type = parse_name("static relationship type in INSERT");
      // Catches [:A:B], [:A&B] and [:A|B] with a message about the type count, ahead of the
      // plainer failure at the bracket.
      if (check(TokenKind::Colon) || check(TokenKind::Ampersand) || check(TokenKind::Pipe)) {
        fail("INSERT relationships require exactly one static type");
      }
      if (check(TokenKind::Parameter)) fail("INSERT properties must be an inline map, not a map parameter");
      if (check(TokenKind::LBrace)) e.properties = parse_property_map(false);
      expect_token(TokenKind::RBracket);
      expect_token(TokenKind::Dash);
      if (check(TokenKind::GreaterThan)) {
        advance();
        if (left) fail("INSERT relationships must have exactly one direction");
        e.direction = CreateDirection::Outgoing;
      } else {
        if (!left) fail("INSERT relationships must be directed with -> or <-");
        e.direction = CreateDirection::Incoming;
      }
      p.elements.push_back(CreateElement{std::move(e)});
      p.elements.push_back(CreateElement{parse_insert_node()});
    }
    c.patterns.push_back(std::move(p));
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  return Clause::Create{std::move(c)};
}

CreateNodePattern Parser::parse_insert_node() {
  CreateNodePattern n;
  expect_token(TokenKind::LParen);
  if (check(TokenKind::Identifier)) {
    n.variable = peek()->text;
    advance();
  } else if (is_keyword_variable(*this, {TokenKind::RParen, TokenKind::LBrace, TokenKind::Colon},
                                 {TokenKind::RParen, TokenKind::LBrace, TokenKind::Ampersand})) {
    n.variable = keyword_text(pos, "IS");
    advance();
  }
  if (check(TokenKind::Colon) || check(TokenKind::Is)) {
    advance();
    n.label = parse_name("static label after ':' or IS in INSERT");
    // The first label goes to label and those after '&' to extra_labels: (:A&B) gives A and [B].
    // label_params is never filled here, because INSERT labels cannot be parameters.
    for (;;) {
      if (check(TokenKind::Ampersand)) {
        advance();
        n.extra_labels.push_back(parse_name("static label after '&' in INSERT"));
      } else if (check(TokenKind::Colon)) {
        fail("INSERT requires '&' between multiple labels; ':' may introduce only the first label");
      } else {
        break;
      }
    }
  }
  if (check(TokenKind::Parameter)) fail("INSERT properties must be an inline map, not a map parameter");
  if (check(TokenKind::LBrace)) n.properties = parse_property_map(false);
  expect_token(TokenKind::RParen);
  return n;
}

// ---- MERGE / FOREACH ----------------------------------------------------------------------------

Clause Parser::parse_merge_clause() {
  expect_token(TokenKind::Merge);
  MergeClause m;
  // One pattern only: unlike CREATE there is no loop over commas.
  m.pattern = parse_create_pattern();
  // The ON parts are optional and may come in either order. parse_set_items consumes its own
  // commas and stops at the next ON, which brings control back to this test.
  while (check(TokenKind::On)) {
    advance();
    if (check(TokenKind::Create)) {
      advance();
      expect_token(TokenKind::Set);
      m.on_create = parse_set_items();
    } else if (check(TokenKind::Match)) {
      advance();
      expect_token(TokenKind::Set);
      m.on_match = parse_set_items();
    } else {
      fail(fmt::format("Expected CREATE or MATCH after ON in MERGE, got {}",
                       token_text_or_end(peek())));
    }
  }
  return Clause::Merge{std::move(m)};
}

Clause Parser::parse_foreach_clause() {
  expect_token(TokenKind::Foreach);
  expect_token(TokenKind::LParen);
  std::string variable = expect_identifier();
  expect_token(TokenKind::In);
  Expression list = parse_comparison_expression();
  expect_token(TokenKind::Pipe);
  std::vector<Clause> body;
  // Body clauses have no separator: each clause method stops at the first token it cannot use, and
  // the loop picks the next method from that token. If ')' follows the '|' directly, the body is
  // empty and this is accepted.
  while (!check(TokenKind::RParen)) {
    const Token* t = peek();
    if (!t) {
      fail("FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / MERGE / "
           "FOREACH, got end of input");
    }
    switch (t->kind) {
      case TokenKind::Create: body.push_back(parse_create_clause()); continue;
      case TokenKind::Set: body.push_back(parse_set_clause()); continue;
      // DETACH is dispatched without being consumed, since parse_delete_clause reads the prefix
      // itself.
      case TokenKind::Delete: case TokenKind::Detach: body.push_back(parse_delete_clause()); continue;
      case TokenKind::Merge: body.push_back(parse_merge_clause()); continue;
      case TokenKind::Remove: body.push_back(parse_remove_clause()); continue;
      case TokenKind::Foreach:
        // A nested FOREACH enters this same method again, so each level goes through nested_clause
        // instead of a direct call.
        body.push_back(nested_clause([&] { return parse_foreach_clause(); }));
        continue;
      default:
        break;
    }
    // INSERT and NODETACH are not reserved and so have no case above; they leave the switch
    // through default and are tested by text.
    if (check_word("INSERT")) {
      body.push_back(parse_insert_clause());
      continue;
    }
    if (peek_nodetach()) {
      body.push_back(parse_delete_clause());
      continue;
    }
    fail(fmt::format("FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / "
                     "MERGE / FOREACH, got {}",
                     token_display_text(*t)));
  }
  expect_token(TokenKind::RParen);
  return Clause::Foreach{std::move(variable), std::move(list), std::move(body)};
}

}  // namespace tovlex::cypher
