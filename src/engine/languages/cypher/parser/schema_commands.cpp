// Schema commands: CREATE [RANGE] INDEX, CREATE CONSTRAINT, DROP INDEX / CONSTRAINT and the
// SHOW commands. Each stands alone as a statement.
#include <fmt/format.h>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// The first slot takes the statement label and the second the offending token; end_of_statement
// fills both in that order.
constexpr std::string_view kTrailing =
    "unexpected token after {} statement: {} — schema commands are standalone statements and "
    "cannot be combined with other clauses";

// The name is optional, so a word that opens the next part of the command must not be taken for
// one. `CREATE INDEX FOR (n:L) ...` has no name, while `CREATE INDEX idx FOR (n:L) ...` is named
// idx. The words are compared without regard to case and left unconsumed for the functions that
// follow.
std::optional<std::string> optional_schema_name(Parser& p) {
  const Token* t = p.peek();
  if (!t || t->kind != TokenKind::Identifier) return std::nullopt;
  if (ascii_iequals(t->text, "ON") || ascii_iequals(t->text, "IF") ||
      ascii_iequals(t->text, "OPTIONS") || ascii_iequals(t->text, "FOR")) {
    return std::nullopt;
  }
  return p.parse_name("index or constraint name");
}

// Once IF is seen, NOT and EXISTS are required and their absence is an error. if_exists, by
// contrast, looks at both words before it consumes either.
bool if_not_exists(Parser& p) {
  if (!p.check_word("IF")) return false;
  p.advance();
  p.expect_token(TokenKind::Not);
  p.expect_token(TokenKind::Exists);
  return true;
}

// Consumes both words or neither. An IF without EXISTS after it stays in place and is then refused
// by end_of_statement.
bool if_exists(Parser& p) {
  if (p.check_word("IF") && p.check(TokenKind::Exists, 1)) {
    p.advance();
    p.advance();
    return true;
  }
  return false;
}

// The token after the first parenthesis decides the kind: `(n:Person)` is a node target, while an
// empty `()` opens a relationship pattern such as `()-[r:KNOWS]-()`. The variable is optional in
// both, but the colon and the label or type are not.
IndexTarget for_pattern(Parser& p) {
  p.expect_word("FOR", "index or constraint pattern");
  p.expect_token(TokenKind::LParen);
  if (!p.check(TokenKind::RParen)) {
    IndexTarget::Node node;
    if (!p.check(TokenKind::Colon)) node.variable = p.parse_name("index variable");
    p.expect_token(TokenKind::Colon);
    node.label = p.parse_name("node label after ':'");
    p.expect_token(TokenKind::RParen);
    return IndexTarget{std::move(node)};
  }
  p.expect_token(TokenKind::RParen);
  // Arrowheads are accepted on either side and dropped. `()<-[r:T]-()` and `()-[r:T]->()` give the
  // same target, because the result has no place for a direction.
  if (p.check(TokenKind::LessThan)) p.advance();
  p.expect_token(TokenKind::Dash);
  p.expect_token(TokenKind::LBracket);
  IndexTarget::Relationship rel;
  if (!p.check(TokenKind::Colon)) rel.variable = p.parse_name("relationship variable");
  p.expect_token(TokenKind::Colon);
  rel.rel_type = p.parse_name("relationship type after ':'");
  p.expect_token(TokenKind::RBracket);
  p.expect_token(TokenKind::Dash);
  if (p.check(TokenKind::GreaterThan)) p.advance();
  p.expect_token(TokenKind::LParen);
  p.expect_token(TokenKind::RParen);
  return IndexTarget{std::move(rel)};
}

// Returns a reference into `t`, so the target must outlive its use. The value is empty when the
// FOR pattern named no variable.
const std::optional<std::string>& target_variable(const IndexTarget& t) {
  if (const auto* n = std::get_if<IndexTarget::Node>(&t.kind)) return n->variable;
  return std::get<IndexTarget::Relationship>(t.kind).variable;
}

// Reads `n.prop` and returns `prop` alone. The variable is compared exactly with the one in the
// FOR pattern: after `FOR (n:L)`, `m.prop` is refused. If the pattern left its variable out there
// is nothing to compare with, and any name is accepted before the dot.
std::string property_reference(Parser& p, const IndexTarget& target, std::string_view description) {
  std::string var = p.parse_name(description);
  p.expect_token(TokenKind::Dot);
  std::string prop = p.parse_name("property name after '.'");
  const auto& bound = target_variable(target);
  if (bound && *bound != var) {
    p.fail(fmt::format(
        "property reference '{}.{}' does not use the variable '{}' bound by the FOR pattern", var,
        prop, *bound));
  }
  return prop;
}

// Needs at least one property and keeps them in the order written.
std::vector<std::string> on_list(Parser& p, const IndexTarget& target) {
  p.expect_token(TokenKind::On);
  p.expect_token(TokenKind::LParen);
  std::vector<std::string> props;
  props.push_back(property_reference(p, target, "property reference like n.prop in ON (...)"));
  while (p.check(TokenKind::Comma)) {
    p.advance();
    props.push_back(property_reference(p, target, "property reference like n.prop in ON (...)"));
  }
  p.expect_token(TokenKind::RParen);
  return props;
}

// Skips the contents by counting braces and reports just that the block was there. For `{a: {b:
// 1}}` the depth goes 1, 2, 1, 0. The advance comes after the count, so the final brace is
// consumed too, and the end-of-input test stops the loop when a brace is never closed.
bool options_block(Parser& p) {
  if (!p.check_word("OPTIONS")) return false;
  p.advance();
  p.expect_token(TokenKind::LBrace);
  int depth = 1;
  while (depth > 0) {
    if (p.at_end()) p.fail("unterminated OPTIONS { ... } block");
    if (p.check(TokenKind::LBrace)) ++depth;
    else if (p.check(TokenKind::RBrace)) --depth;
    p.advance();
  }
  return true;
}

// Allows one optional semicolon and then demands the end of the input, which is how a schema
// command followed by another clause, or by a second semicolon, gets refused.
void end_of_statement(Parser& p, std::string_view label) {
  if (p.check(TokenKind::Semicolon)) p.advance();
  if (!p.at_end()) {
    p.fail(fmt::format(fmt::runtime(kTrailing), label, token_debug_option(p.peek())));
  }
}

// Gathers words and angle brackets until another kind of token or the end, then joins them with
// single spaces. `LIST<STRING NOT NULL>` becomes `LIST < STRING NOT NULL >`, so code that compares
// the result must expect those spaces. NOT and NULL come out in capitals, while identifiers keep
// the query's spelling.
std::string property_type(Parser& p) {
  std::vector<std::string> words;
  while (const Token* t = p.peek()) {
    if (t->kind == TokenKind::Identifier) words.push_back(t->text);
    else if (t->kind == TokenKind::Not) words.emplace_back("NOT");
    else if (t->kind == TokenKind::Null) words.emplace_back("NULL");
    else if (t->kind == TokenKind::LessThan) words.emplace_back("<");
    else if (t->kind == TokenKind::GreaterThan) words.emplace_back(">");
    else break;
    p.advance();
  }
  if (words.empty()) p.fail("expected a property type after IS :: in CREATE CONSTRAINT");
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out += words[i];
  }
  return out;
}

SchemaCommand create_constraint(Parser& p) {
  CreateConstraint c;
  c.name = optional_schema_name(p);
  c.if_not_exists = if_not_exists(p);
  // The target has to be filled before any property is read, because property_reference checks
  // each variable against it.
  c.target = for_pattern(p);
  if (p.check_word("REQUIRE") || p.check_word("ASSERT")) {
    p.advance();
  } else {
    p.fail(fmt::format(
        "expected REQUIRE (Neo4j 5) or ASSERT (Neo4j 4) in CREATE CONSTRAINT, found {}",
        token_debug_option(p.peek())));
  }
  // Parentheses are needed for several properties and optional for one: `REQUIRE n.a IS ...` and
  // `REQUIRE (n.a) IS ...` give the same list.
  if (p.check(TokenKind::LParen)) {
    p.advance();
    c.properties.push_back(property_reference(p, c.target, "property reference like n.prop after REQUIRE"));
    while (p.check(TokenKind::Comma)) {
      p.advance();
      c.properties.push_back(property_reference(p, c.target, "property reference like n.prop after REQUIRE"));
    }
    p.expect_token(TokenKind::RParen);
  } else {
    c.properties.push_back(property_reference(p, c.target, "property reference like n.prop after REQUIRE"));
  }
  p.expect_token(TokenKind::Is);
  auto bad_requirement = [&] {
    p.fail(fmt::format(
        "expected UNIQUE, NOT NULL, NODE KEY, or a property type after IS in CREATE CONSTRAINT, "
        "found {}",
        token_debug_option(p.peek())));
  };
  // Remembers NODE or RELATIONSHIP until the requirement is known, for the comparison with the
  // pattern below. It stays empty for NOT NULL, for property types and for a plain KEY or UNIQUE.
  std::optional<std::string> kind_word;
  if (p.check(TokenKind::Not)) {
    p.advance();
    p.expect_token(TokenKind::Null);
    c.requirement = ConstraintRequirement{ConstraintRequirement::NotNull{}};
  } else if (p.check(TokenKind::Colon)) {
    // The `::` arrives as two colon tokens, so both must be consumed. `IS :: STRING` and `IS TYPED
    // STRING` lead to the same requirement.
    p.advance();
    p.expect_token(TokenKind::Colon);
    c.requirement = ConstraintRequirement{ConstraintRequirement::PropertyType{property_type(p)}};
  } else if (p.check_word("TYPED")) {
    p.advance();
    c.requirement = ConstraintRequirement{ConstraintRequirement::PropertyType{property_type(p)}};
  } else {
    // The word is a qualifier and not a requirement in itself. After it KEY or UNIQUE must follow,
    // and the error otherwise names the token found after the qualifier.
    if (p.check_word("NODE") || p.check_word("RELATIONSHIP")) {
      kind_word = ascii_upper(p.peek()->text);
      p.advance();
    }
    if (p.check_word("KEY")) {
      p.advance();
      c.requirement = ConstraintRequirement{ConstraintRequirement::Key{}};
    } else if (p.check_word("UNIQUE")) {
      p.advance();
      c.requirement = ConstraintRequirement{ConstraintRequirement::Unique{}};
    } else {
      bad_requirement();
    }
  }
  // Compares the qualifier with the pattern. For `FOR ()-[r:KNOWS]-() REQUIRE r.id IS NODE KEY`
  // the target is a relationship but the word is NODE, so the command is refused and the message
  // proposes RELATIONSHIP KEY or plain KEY.
  if (kind_word) {
    const bool node_target = std::holds_alternative<IndexTarget::Node>(c.target.kind);
    const bool fits = node_target ? *kind_word == "NODE" : *kind_word == "RELATIONSHIP";
    if (!fits) {
      // Two outcomes are enough, because a qualifier is recorded only on the branch that ends in
      // KEY or UNIQUE.
      const std::string requirement =
          std::holds_alternative<ConstraintRequirement::Key>(c.requirement.kind) ? "KEY" : "UNIQUE";
      const std::string target_name =
          node_target ? std::get<IndexTarget::Node>(c.target.kind).label
                      : std::get<IndexTarget::Relationship>(c.target.kind).rel_type;
      p.fail(fmt::format(
          "IS {} {} does not match the FOR pattern: it is {}, targeting '{}'. Write IS {} {} (or "
          "plain IS {}) for it, or change the pattern.",
          *kind_word, requirement,
          node_target ? "a node pattern, FOR (n:Label)" : "a relationship pattern, FOR ()-[r:TYPE]-()",
          target_name, node_target ? "NODE" : "RELATIONSHIP", requirement, requirement));
    }
  }
  end_of_statement(p, "CREATE CONSTRAINT");
  return SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Create{std::move(c)}}}};
}

}  // namespace

// Consumes CREATE itself, so the caller must leave that token in place. CONSTRAINT is handed to
// create_constraint; everything else has to turn out to be an index command.
SchemaCommand Parser::parse_create_schema() {
  expect_token(TokenKind::Create);
  if (check_word("CONSTRAINT")) {
    advance();
    return create_constraint(*this);
  }
  IndexType type = IndexType::Unspecified;
  // The word counts as a type only when INDEX comes right after it. If parse_index_type_word does
  // not know it, it is not consumed, and expect_word then fails on that word. Without a type word
  // the index stays Unspecified, which is handled like RANGE below.
  if (const Token* t = peek(); t && t->kind == TokenKind::Identifier && check_word("INDEX", 1)) {
    if (auto word = parse_index_type_word(t->text)) {
      type = *word;
      advance();
    }
  }
  expect_word("INDEX", "CREATE ... INDEX");
  CreateIndex index;
  index.index_type = type;
  index.name = optional_schema_name(*this);
  index.if_not_exists = if_not_exists(*this);
  if (type != IndexType::Unspecified && type != IndexType::Range) {
    // Accepted here and refused or handled when run; the rest of the command up to the next
    // semicolon is not parsed.
    while (!at_end() && !check(TokenKind::Semicolon)) advance();
    if (check(TokenKind::Semicolon)) advance();
    return SchemaCommand{SchemaCommand::UnsupportedIndexType{type, std::move(index.name)}};
  }
  // Pattern, property list and options must be read in this order; on_list needs the finished
  // target to check its variables.
  index.target = for_pattern(*this);
  index.properties = on_list(*this, index.target);
  index.has_options = options_block(*this);
  end_of_statement(*this, type == IndexType::Range ? "RANGE" : "INDEX");
  return SchemaCommand{SchemaCommand::CreateIndexCmd{std::move(index)}};
}

SchemaCommand Parser::parse_drop() {
  expect_word("DROP", "DROP statement");
  if (check_word("CONSTRAINT")) {
    advance();
    std::string name = parse_name("constraint name after DROP CONSTRAINT");
    const bool exists = if_exists(*this);
    end_of_statement(*this, "DROP CONSTRAINT");
    return SchemaCommand{SchemaCommand::Constraint{
        ConstraintCommand{ConstraintCommand::Drop{std::move(name), exists}}}};
  }
  expect_word("INDEX", "DROP INDEX");
  DropIndex drop;
  // Recognised so that the old form gets a message with the replacement syntax, where parse_name
  // would otherwise meet the ON token.
  if (check(TokenKind::On)) {
    fail("DROP INDEX ON :Label(property) is Neo4j 3.x syntax and was removed in Neo4j 4.0; use "
         "`DROP INDEX <name>` or Tovlex's descriptor form `DROP INDEX FOR (n:Label) ON "
         "(n.property)`");
  }
  // An index is selected either by its description, a pattern with properties, or by name. The
  // properties are read before the target is moved into the selector, since on_list still refers
  // to it.
  if (check_word("FOR")) {
    IndexTarget target = for_pattern(*this);
    std::vector<std::string> props = on_list(*this, target);
    drop.selector = IndexSelector{IndexSelector::Descriptor{std::move(target), std::move(props)}};
  } else {
    // The tokenizer splits a name that contains punctuation, so the pieces are joined again
    // without spaces. `Person.( a , b )` gives "Person.(a,b)" and `x:Person.name` gives
    // "x:Person.name"; spacing in the query therefore has no effect on the lookup text.
    std::string text = parse_name("index name after DROP INDEX");
    if (check(TokenKind::Colon)) {
      advance();
      text += ":" + parse_name("type name after an index-name qualifier");
    }
    if (check(TokenKind::Dot)) {
      advance();
      text += ".";
      if (check(TokenKind::LParen)) {
        advance();
        text += "(" + parse_name("property name in a composite index name");
        while (check(TokenKind::Comma)) {
          advance();
          text += "," + parse_name("property name in a composite index name");
        }
        expect_token(TokenKind::RParen);
        text += ")";
      } else {
        text += parse_name("property name in an index name");
      }
    }
    drop.selector = IndexSelector{IndexSelector::Name{std::move(text)}};
  }
  drop.if_exists = if_exists(*this);
  end_of_statement(*this, "DROP INDEX");
  return SchemaCommand{SchemaCommand::DropIndexCmd{std::move(drop)}};
}

// An ALL after SHOW is skipped and changes nothing in the result. Function, procedure and ontology
// listings are tried first, then indexes and constraints.
SchemaCommand Parser::parse_show() {
  expect_word("SHOW", "SHOW statement");
  if (check(TokenKind::All)) advance();
  const Token* t = peek();
  if (!t) fail("Expected INDEXES or CONSTRAINTS after SHOW, got end of input");
  if (t->kind != TokenKind::Identifier) {
    fail(fmt::format("Expected INDEXES or CONSTRAINTS after SHOW, got {}", token_display_text(*t)));
  }
  if (auto subject = parse_show_target_word(t->text)) {
    advance();
    std::vector<YieldItem> yields;
    if (check(TokenKind::Yield)) {
      advance();
      yields = parse_yield_items();
    }
    // Checked before the subject is looked at, so leftover tokens are refused for all three
    // listings. A semicolon is accepted but not consumed here, unlike in end_of_statement.
    if (!at_end() && !check(TokenKind::Semicolon)) {
      fail(fmt::format(
          "SHOW {} supports at most a YIELD projection; WHERE and other modifiers are not "
          "supported",
          *subject));
    }
    if (*subject == "FUNCTIONS") return SchemaCommand{SchemaCommand::ShowFunctions{std::move(yields)}};
    if (*subject == "PROCEDURES") return SchemaCommand{SchemaCommand::ShowProcedures{std::move(yields)}};
    // With functions and procedures already returned, what remains is the ontology listing, which
    // has no place to keep YIELD items.
    if (!yields.empty()) {
      fail("SHOW ONTOLOGY does not support YIELD; project with RETURN over CALL ontology_audit() "
           "instead");
    }
    return SchemaCommand{SchemaCommand::ShowOntology{}};
  }
  if (is_index_or_constraint_word(t->text)) {
    const std::string word = ascii_upper(t->text);
    advance();
    // The prefix test covers the singular and plural spellings at once. A word that does not start
    // with INDEX is taken as the constraint form, since is_index_or_constraint_word has already
    // accepted it.
    const bool index = word.rfind("INDEX", 0) == 0;
    if (!at_end() && !check(TokenKind::Semicolon)) {
      fail(fmt::format(
          "SHOW {} does not support YIELD / WHERE / BRIEF / VERBOSE modifiers; use `CALL {} "
          "YIELD {}` for filtering and projection",
          word, index ? "db.indexes()" : "db.constraints()",
          index ? "name, type, entityType, labelsOrTypes, properties, state, stale, delta"
                : "name, type, entityType, labelsOrTypes, properties"));
    }
    if (index) return SchemaCommand{SchemaCommand::ShowIndexes{}};
    return SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Show{}}}};
  }
  fail(fmt::format("Expected INDEXES or CONSTRAINTS after SHOW, got {}", t->text));
}

}  // namespace tovlex::cypher
