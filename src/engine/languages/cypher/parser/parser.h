// The Cypher parser: a hand-written recursive descent over the tokens of one statement.
//
// parse_query is the entry from text to a CypherQuery. Inside, every parse routine either
// returns its node or throws ParseFailure with a message; the cursor is left where the failure
// was found, and parse_query turns the message into a CypherSyntax error placed at that token,
// with the failing line and a caret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {

// Parses one statement. Throws EngineError CypherSyntax.
CypherQuery parse_query(std::string_view text);

// A parse failure inside the parser; carries the message only (the position is the cursor).
class ParseFailure : public std::exception {
 public:
  explicit ParseFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Expressions deeper than this many levels are refused.
inline constexpr std::uint32_t kMaxExpressionDepth = 512;
// Inline expressions of pattern maps stand in the pattern text as $<prefix><N>.
inline constexpr std::string_view kInlineExprPrefix = "__tovlex_inline_expr_";

// ---- word tests and checks shared by the clause parsers ---------------------------------------

std::optional<IndexType> parse_index_type_word(std::string_view word);
// "FUNCTIONS", "PROCEDURES" or "ONTOLOGY".
std::optional<std::string_view> parse_show_target_word(std::string_view word);
bool is_index_or_constraint_word(std::string_view word);
// `name` with every backtick doubled.
std::string backtick_quote(std::string_view name);
// The text of a name in pattern text: quoted unless it reads back as the same single word.
std::string quote_identifier_for_pattern(std::string_view name);
// Nothing when the pattern may serve shortestPath()/allShortestPaths(), else the message.
std::optional<std::string> check_shortest_path_pattern(const std::vector<PatternElement>& elements,
                                                       std::string_view function_name);
// The names of the importing WITH at the start of a CALL { } body, or a failure.
std::vector<std::string> subquery_import_names(const WithClause& with);
void collect_subquery_imports(const std::vector<Clause>& body, std::vector<std::string>& names);
void check_subquery_body(const std::vector<Clause>& body);
void validate_call_subquery(const std::vector<Clause>& body, const SubqueryImport& import);
// WHERE-style condition from an expression: IS NULL / IS NOT NULL / predicates unwrap, any
// other expression e becomes e <> false.
Predicate expression_to_predicate(Expression e);

// ---- the parser state -------------------------------------------------------------------------

class Parser {
 public:
  Parser(std::vector<Token> tokens,
         std::unordered_map<std::size_t, std::string> keyword_spellings);

  std::vector<Token> tokens;
  std::size_t pos = 0;
  std::unordered_map<std::size_t, std::string> keyword_spellings;
  std::uint32_t depth = 0;
  // Nesting of set-operator arms, CALL { } bodies and FOREACH bodies, which recurse like
  // expressions do and are bounded the same way.
  std::uint32_t clause_depth = 0;
  std::vector<Expression> inline_expressions;
  // The last serial number given to a relationship of a matched pattern (see ElementSerial).
  std::uint64_t relationship_serial = 0;

  // ---- cursor ----
  const Token* peek(std::size_t ahead = 0) const noexcept {
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  bool at_end() const noexcept { return pos >= tokens.size(); }
  bool check(TokenKind k, std::size_t ahead = 0) const noexcept {
    const Token* t = peek(ahead);
    return t && t->kind == k;
  }
  // The token `ahead` is an identifier spelling `word` (ASCII case-insensitive).
  bool check_word(std::string_view word, std::size_t ahead = 0) const noexcept;
  void advance() noexcept {
    if (pos < tokens.size()) ++pos;
  }
  [[noreturn]] void fail(std::string message) const { throw ParseFailure(std::move(message)); }
  [[noreturn]] void fail_clause_nesting() const;
  // The refusal of a text that holds more than one statement, naming how many.
  [[noreturn]] void fail_further_statement() const;
  // The statements of the text: runs of tokens between semicolons outside brackets.
  std::size_t statement_count() const noexcept;

  // ---- texts for messages ----
  // Display text or "end of input".
  std::string token_text_or_end(const Token* t) const { return token_display_text_or_end(t); }
  // Display text, with the backtick hint for reserved words.
  std::string token_text_with_keyword_hint(const Token& t) const;
  std::string describe_or_end(const Token* t) const;
  // The source spelling of the keyword token at `index`, or `fallback`.
  std::string keyword_text(std::size_t index, std::string_view fallback) const;

  // ---- support routines ----
  std::string parse_name(std::string_view description);
  std::pair<std::string, std::optional<std::string>> parse_name_or_param(
      std::string_view description);
  void expect_word(std::string_view word, std::string_view context);
  void expect_token(TokenKind kind);
  std::string parse_alias();
  OutputFormat parse_format_name(bool in_subquery);
  bool peek_fieldterminator();
  std::string expect_identifier();
  void take_level();
  // Runs fn one clause-nesting level deeper, on a grown stack when needed.
  template <class F>
  decltype(auto) nested_clause(F&& fn);
  bool is_load_csv() const noexcept;
  bool is_contextual_clause_word() const noexcept;
  bool peek_nodetach() const noexcept;

  // ---- statement and clauses ----
  CypherQuery parse_statement();
  std::pair<std::vector<Clause>, OutputFormat> parse_clauses(bool in_subquery);
  Clause parse_clause(bool in_subquery, bool first_clause);
  Clause parse_call(bool in_subquery);
  Clause parse_call_subquery(SubqueryImport import);
  Clause parse_load_csv(bool in_subquery, bool first_clause);
  std::vector<CallParameter> parse_call_parameters();
  CypherQuery parse_set_operator_arm(bool in_subquery);
  std::uint8_t parse_field_terminator();

  // ---- schema commands ----
  SchemaCommand parse_create_schema();
  SchemaCommand parse_drop();
  SchemaCommand parse_show();

  // ---- clause bodies ----
  Clause parse_match_clause(bool optional);
  std::vector<Pattern> parse_pattern_list();
  std::string match_pattern_text();
  void record_inline_expression(std::vector<std::string>& pieces);
  Pattern parse_pattern_with_inline_expressions(const std::string& text);
  std::pair<std::vector<Pattern>, std::vector<std::uint64_t>> parse_exists_patterns(
      TokenKind terminator);
  Predicate predicate_from_expression();
  Predicate parse_condition() { return predicate_from_expression(); }
  bool is_pattern_ahead() const noexcept;

  Clause parse_set_clause();
  std::vector<SetItem> parse_set_items();
  Clause parse_remove_clause();
  Clause parse_delete_clause();
  Clause parse_create_clause();
  CreatePattern parse_create_pattern();
  CreateNodePattern parse_create_node();
  std::vector<PropertyEntry> parse_property_map(bool where_key);
  Clause parse_insert_clause();
  CreateNodePattern parse_insert_node();
  Clause parse_merge_clause();
  Clause parse_foreach_clause();

  ReturnItem parse_projection_item();
  std::vector<ReturnItem> parse_projection_items();
  OrderItem parse_order_item();
  std::vector<YieldItem> parse_yield_items();

  // ---- expressions ----
  Expression parse_expression();        // OR level: the entry for a full expression
  Expression parse_full_expression();   // parse_expression with the depth saved and restored
  Expression parse_xor();
  Expression parse_and_chain();
  Expression parse_comparison();
  Expression parse_comparison_expression();  // comparison level, depth saved and restored
  Expression parse_additive();
  Expression parse_multiplicative();
  Expression parse_unary();
  Expression parse_postfix(Expression e);
  Expression parse_primary();
  Expression parse_function_call(std::string name);
  Expression parse_call_argument();
  Expression parse_reduce();
  Expression parse_list_comprehension();
  Expression parse_list_predicate(ListQuantifier quantifier);
  Expression parse_map_projection(std::string variable);
  Expression parse_count_subquery();
  Expression parse_case();
  Expression parse_exists();
  Expression parse_property_chain(Expression e);
};

template <class F>
decltype(auto) Parser::nested_clause(F&& fn) {
  if (clause_depth >= kMaxExpressionDepth) fail_clause_nesting();
  ++clause_depth;
  struct Restore {
    std::uint32_t& d;
    ~Restore() { --d; }
  } restore{clause_depth};
  return ensure_stack(std::forward<F>(fn));
}

}  // namespace tovlex::cypher
