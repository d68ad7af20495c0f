// Shared parser services: the cursor helpers, token texts for messages, the name, word, token
// and alias readers, the contextual clause-word tests and the small word tables.
#include <fmt/format.h>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// Keywords that may serve as names (labels, property keys, map keys), with their default text.
bool keyword_usable_as_name(TokenKind k) {
  // parse_name dereferences the result of reserved_word_text for each kind listed here without
  // checking it, so add a kind only if that function returns a word for it. A reserved word left
  // out of this list can still be an alias, because parse_alias does not consult it.
  switch (k) {
    case TokenKind::Order: case TokenKind::By: case TokenKind::As: case TokenKind::Not:
    case TokenKind::In: case TokenKind::Is: case TokenKind::Null: case TokenKind::Union:
    case TokenKind::Intersect: case TokenKind::Except: case TokenKind::All:
    case TokenKind::Distinct: case TokenKind::Create: case TokenKind::Set:
    case TokenKind::Delete: case TokenKind::Detach: case TokenKind::Merge:
    case TokenKind::Remove: case TokenKind::Foreach: case TokenKind::On: case TokenKind::Asc:
    case TokenKind::Desc: case TokenKind::StartsWith: case TokenKind::EndsWith:
    case TokenKind::Contains: case TokenKind::True: case TokenKind::False:
    case TokenKind::Explain: case TokenKind::Profile: case TokenKind::Call:
    case TokenKind::Yield: case TokenKind::Over: case TokenKind::Partition:
    case TokenKind::Having: case TokenKind::Xor:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The spellings map is keyed by token index into `tokens`, so the two arguments must come from the
// same statement; keyword_text does the lookup.
Parser::Parser(std::vector<Token> toks,
               std::unordered_map<std::size_t, std::string> spellings)
    : tokens(std::move(toks)), keyword_spellings(std::move(spellings)) {}

// Matches words that are not reserved: they arrive as Identifier tokens and are compared without
// regard to ASCII case. Nothing is consumed, and a missing token counts as no match. If such a
// word became a keyword kind, this test would stop seeing it.
bool Parser::check_word(std::string_view word, std::size_t ahead) const noexcept {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Identifier && ascii_iequals(t->text, word);
}

std::string Parser::token_text_with_keyword_hint(const Token& t) const {
  // A kind whose reserved word is `match` reads "MATCH — a reserved keyword; backtick it (`match`)
  // ..."; other tokens fall through to their ordinary display text.
  if (auto word = reserved_word_text(t.kind)) {
    return fmt::format("{} — a reserved keyword; backtick it (`{}`) to use it as a name",
                       ascii_upper(*word), *word);
  }
  return token_display_text(t);
}

std::string Parser::describe_or_end(const Token* t) const {
  return t ? token_text_with_keyword_hint(*t) : std::string("end of input");
}

// Returns the spelling stored for the token at `index`, or `fallback` when none is stored. The
// index is that of the keyword itself, so callers save `pos` before they advance.
std::string Parser::keyword_text(std::size_t index, std::string_view fallback) const {
  auto it = keyword_spellings.find(index);
  return it != keyword_spellings.end() ? it->second : std::string(fallback);
}

std::string Parser::parse_name(std::string_view description) {
  const Token* t = peek();
  if (!t) fail(fmt::format("Expected {}", description));
  // Saved before advance() moves `pos`; read afterwards, it would look up the spelling of the
  // following token.
  const std::size_t index = pos;
  advance();
  if (t->kind == TokenKind::Identifier) return t->text;
  if (keyword_usable_as_name(t->kind)) {
    return keyword_text(index, ascii_upper(*reserved_word_text(t->kind)));
  }
  fail(fmt::format("Expected {}, got {}", description, token_text_with_keyword_hint(*t)));
}

// The second element tells the two cases apart: `$kind` gives {"$kind", "kind"}, while a plain
// name gives {name, nullopt}. PatternReader::parse_label_or_parameter returns the same shape for
// pattern text.
std::pair<std::string, std::optional<std::string>> Parser::parse_name_or_param(
    std::string_view description) {
  if (const Token* t = peek(); t && t->kind == TokenKind::Parameter) {
    advance();
    return {"$" + t->text, t->text};
  }
  return {parse_name(description), std::nullopt};
}

// Consumes the word only on a match. `word` is also printed in the message as given, so its case
// matters to the reader though not to the comparison.
void Parser::expect_word(std::string_view word, std::string_view context) {
  if (check_word(word)) {
    advance();
    return;
  }
  fail(fmt::format("Expected {} in {}, got {}", word, context, token_text_or_end(peek())));
}

void Parser::expect_token(TokenKind kind) {
  const Token* t = peek();
  if (t && t->kind == kind) {
    advance();
    return;
  }
  if (!t) fail(fmt::format("Expected {}, but reached end of query", token_kind_name(kind)));
  fail(fmt::format("Expected {}, found {}", token_kind_name(kind), token_debug_text(*t)));
}

std::string Parser::parse_alias() {
  const Token* t = peek();
  if (!t) fail("Expected alias name after AS");
  const std::size_t index = pos;
  advance();
  if (t->kind == TokenKind::Identifier) return t->text;
  // An alias may be any reserved word, a wider choice than parse_name allows, and the fallback
  // text is used as it stands instead of being uppercased.
  if (auto word = reserved_word_text(t->kind)) return keyword_text(index, *word);
  fail(fmt::format("Expected alias name after AS, got {}", token_display_text(*t)));
}

OutputFormat Parser::parse_format_name(bool in_subquery) {
  if (in_subquery) fail("FORMAT is not allowed inside a CALL { } subquery body");
  // Steps over the current token without testing it, so the parser must be standing on FORMAT when
  // this is called.
  advance();
  if (check_word("CSV")) {
    advance();
    return OutputFormat::Csv;
  }
  fail(fmt::format("Expected format name after FORMAT (supported: CSV), got {}",
                   token_text_or_end(peek())));
}

// Despite the name, a match is consumed: after true the parser stands on the token behind the
// word, after false it has not moved.
bool Parser::peek_fieldterminator() {
  if (check_word("FIELDTERMINATOR")) {
    advance();
    return true;
  }
  return false;
}

// Keywords are not accepted as names here, unlike in parse_name; the message then suggests
// backticks through describe_or_end.
std::string Parser::expect_identifier() {
  const Token* t = peek();
  if (t && t->kind == TokenKind::Identifier) {
    advance();
    return t->text;
  }
  fail(fmt::format("Expected identifier, got {}", describe_or_end(t)));
}

void Parser::take_level() {
  // Tested before the increment, so a refused call leaves `depth` unchanged and this method never
  // lifts it above kMaxExpressionDepth. Lowering it again happens outside this method.
  if (depth >= kMaxExpressionDepth) {
    fail(fmt::format(
        "Expression nesting exceeds {} levels; simplify the query. Long chains of OR'd equality "
        "tests are the usual cause and nest one level per term — rewrite `x = a OR x = b OR "
        "...` as `x IN [a, b, ...]`, which nests one level however many values the list holds.",
        kMaxExpressionDepth));
  }
  ++depth;
}

// Throws without testing anything, so the caller decides when the limit is passed. The doubled
// braces are fmt escapes and print as `CALL { }`.
void Parser::fail_clause_nesting() const {
  fail(fmt::format(
      "Query nesting exceeds {} levels of UNION / INTERSECT / EXCEPT arms, CALL {{ }} bodies and "
      "FOREACH bodies; simplify the query.",
      kMaxExpressionDepth));
}

bool Parser::is_load_csv() const noexcept { return check_word("LOAD") && check_word("CSV", 1); }

bool Parser::peek_nodetach() const noexcept {
  // The two words need different tests: NODETACH is an ordinary identifier to the tokenizer, while
  // DELETE has its own token kind.
  return check_word("NODETACH") && check(TokenKind::Delete, 1);
}

// These words are also valid identifiers, so a true result means a clause only where a clause may
// begin; a variable called `filter` would match as well. NODETACH counts only with DELETE right
// behind it.
bool Parser::is_contextual_clause_word() const noexcept {
  return check_word("FILTER") || check_word("FINISH") || check_word("OFFSET") ||
         check_word("INSERT") || peek_nodetach();
}

// ---- word tables --------------------------------------------------------------------------------

std::optional<IndexType> parse_index_type_word(std::string_view word) {
  static constexpr std::pair<std::string_view, IndexType> kTypes[] = {
      {"RANGE", IndexType::Range},       {"TEXT", IndexType::Text},
      {"POINT", IndexType::Point},       {"FULLTEXT", IndexType::Fulltext},
      {"VECTOR", IndexType::Vector},     {"LOOKUP", IndexType::Lookup}};
  for (const auto& [w, t] : kTypes) {
    if (ascii_iequals(word, w)) return t;
  }
  return std::nullopt;
}

// Singular and plural forms fold into one canonical word, so `function` gives "FUNCTIONS". The
// returned view points at a string literal and does not depend on the lifetime of `word`.
std::optional<std::string_view> parse_show_target_word(std::string_view word) {
  if (ascii_iequals(word, "FUNCTION") || ascii_iequals(word, "FUNCTIONS")) return "FUNCTIONS";
  if (ascii_iequals(word, "PROCEDURE") || ascii_iequals(word, "PROCEDURES")) return "PROCEDURES";
  if (ascii_iequals(word, "ONTOLOGY")) return "ONTOLOGY";
  return std::nullopt;
}

bool is_index_or_constraint_word(std::string_view word) {
  return ascii_iequals(word, "INDEX") || ascii_iequals(word, "INDEXES") ||
         ascii_iequals(word, "CONSTRAINT") || ascii_iequals(word, "CONSTRAINTS");
}

// Inner backticks are doubled, which the backtick branch of tokenize_pattern_text undoes: a`b
// becomes `a``b` and reads back as a`b.
std::string backtick_quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += "``";
    else out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string quote_identifier_for_pattern(std::string_view name) {
  // A bare word reads back as one name only when it is a plain ASCII word that does not start
  // with a digit and is not a reserved word (MATCH, RETURN, NULL, TRUE, ...); anything else
  // (spaces, punctuation such as ':' or ',', non-ASCII letters) would be read as something
  // else, so it is quoted.
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
    if (!word) plain = false;
  }
  if (plain) {
    // The character test cannot recognise reserved words, so the real tokenizer decides: the name
    // stays bare only if it yields exactly one Identifier with unchanged text. A keyword yields
    // another kind and gets quoted.
    const TokenizedStatement words = tokenize(name);
    plain = words.tokens.size() == 1 && words.tokens[0].kind == TokenKind::Identifier &&
            words.tokens[0].text == name;
  }
  return plain ? std::string(name) : backtick_quote(name);
}

Predicate expression_to_predicate(Expression e) {
  if (auto* n = e.as<Expression::IsNull>()) return Predicate::IsNull{std::move(*n->operand)};
  if (auto* n = e.as<Expression::IsNotNull>()) return Predicate::IsNotNull{std::move(*n->operand)};
  if (auto* p = e.as<Expression::PredicateExpr>()) return std::move(*p->predicate);
  return Predicate::Comparison{std::move(e), ComparisonOp::NotEquals,
                               Expression::Literal{Value::boolean(false)}};
}

}  // namespace tovlex::cypher
