/*
 * Walks a clause and replaces the query texts in it with generated parameter names, gathering the
 * texts and embedding columns in a TextScoreRewrite. TextScoreWalker sends a CALL through
 * prepare_query_call and a text_score call through score_function_arg_rules; both get their
 * parameter name from embedding_query_args, which appends to the list of texts. Both routines
 * finish their checks before they change anything. Errors travel as optional strings, with nullopt
 * meaning success. The planner's entry point rebuilds a TextScoreRewrite from its accumulator,
 * runs the same walk and stores the result back on success.
 */
#include "engine/languages/cypher/planner/text_score_rewrite.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/planner/clause_expression_walk.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

constexpr std::string_view kArgCountMessage =
    "text_score() requires 3 arguments: (node, text_column, query_text) with optional metric and "
    "final options map";
constexpr std::string_view kColumnMessage =
    "text_score(): second argument must be a string literal column name";
constexpr std::string_view kQueryArgMessage =
    "text_score(): third argument must be a string literal, a list of numbers, or a $parameter";

// What the third argument of text_score holds.
struct QueryText {
  // Wrapped in a struct so that the variant can tell a query text from an error, which is a bare
  // std::string.
  std::string text;
};
// Carries no data because the vector stays where it is, in the call's third argument.
struct QueryVector {};
using QueryArg = std::variant<QueryText, QueryVector, std::string /* error */>;

// Reads the value bound to a parameter, so the same statement can classify as text in one run and
// as a vector in another. The element types of a list are not looked at here.
QueryArg classify_query_arg(const Expression& e, const ParamMap& params) {
  if (const auto* lit = e.as<E::Literal>()) {
    if (lit->value.is_string()) return QueryText{std::string(lit->value.as_str())};
    if (lit->value.is_list()) return QueryVector{};
    return std::string(kQueryArgMessage);
  }
  if (e.is<E::ListLiteral>()) return QueryVector{};
  if (const auto* p = e.as<E::Parameter>()) {
    auto found = params.find(p->name);
    if (found == params.end()) return fmt::format("text_score(): parameter ${} not found", p->name);
    if (found->second.is_string()) return QueryText{std::string(found->second.as_str())};
    if (found->second.is_list()) return QueryVector{};
    return fmt::format("text_score(): parameter ${} must be a string or a list of numbers",
                       p->name);
  }
  return std::string(kQueryArgMessage);
}

// ---- embedding query procedure arguments -----------------------------------------------------

constexpr std::array<std::string_view, 2> kQueryProcedures = {"db.node_embeddings.query",
                                                              "db.relationship_embeddings.query"};

// The procedure's canonical (lower-case) name when the call is one of the query procedures.
std::optional<std::string_view> embedding_query_procedure(std::string_view name) {
  const std::string lowered = lowered_procedure_name(name);
  for (std::string_view p : kQueryProcedures) {
    // The view points into the constant table; a view of the local lowered string would dangle
    // after the return.
    if (lowered == p) return p;
  }
  return std::nullopt;
}

// Returns nullopt also when there is nothing to do: another procedure, or a query call without a
// text argument.
std::optional<std::string> prepare_query_call(TextScoreRewrite& rewrite, CallClause& call,
                                              const ParamMap& params) {
  const auto procedure = embedding_query_procedure(call.procedure_name);
  if (!procedure) return std::nullopt;
  auto named = [&](std::string_view key) {
    return std::find_if(call.parameters.begin(), call.parameters.end(),
                        [&](const CallParameter& p) { return p.name == key; });
  };
  auto text_arg = named("text");
  if (text_arg == call.parameters.end()) return std::nullopt;
  // The rewrite below renames text to vector, so a call holding both would end up with two
  // arguments of that name.
  if (named("vector") != call.parameters.end()) {
    return fmt::format(
        "CALL {}: 'text' and 'vector' are mutually exclusive; pass the query as text to embed, "
        "or as a vector",
        *procedure);
  }
  std::string text;
  if (const auto* lit = text_arg->value.as<E::Literal>(); lit && lit->value.is_string()) {
    text = std::string(lit->value.as_str());
  } else if (const auto* p = text_arg->value.as<E::Parameter>()) {
    auto found = params.find(p->name);
    if (found == params.end()) {
      return fmt::format("CALL {}: parameter ${} not found", *procedure, p->name);
    }
    if (!found->second.is_string()) {
      return fmt::format(
          "CALL {}: parameter ${} for 'text' must be a string; pass a query vector as 'vector'",
          *procedure, p->name);
    }
    text = std::string(found->second.as_str());
  } else {
    return fmt::format(
        "CALL {}: 'text' must be a string literal or a $parameter; it is embedded once before "
        "execution, so it cannot depend on a row",
        *procedure);
  }
  // The argument is edited in place and keeps its position. As the first text of a statement,
  // text: 'cats' becomes vector: $__ts_0.
  text_arg->name = "vector";
  text_arg->value = E::Parameter{embedding_query_args(rewrite, text)};
  return std::nullopt;
}

// ---- the walk over a clause ------------------------------------------------------------------

// Visits every expression of a clause tree, rewriting text_score calls as it meets them. A call
// is rewritten before its arguments are visited, so texts are numbered in reading order. After
// the first error nothing more is visited or changed.
struct TextScoreWalker : ClauseExpressionWalk<TextScoreWalker, false> {
  TextScoreRewrite& rewrite;
  const ParamMap& params;
  std::optional<std::string> error;

  TextScoreWalker(TextScoreRewrite& r, const ParamMap& p) : rewrite(r), params(p) {}

  bool stopped() const { return error.has_value(); }

  // The text argument is swapped before the base walk descends, so the walk meets the generated
  // parameter instead. The assignment overwrites error, so this must not be entered once an error
  // is set.
  void clause(Clause& c) {
    if (auto* call = c.as<Clause::Call>()) {
      error = prepare_query_call(rewrite, call->clause, params);
      if (error) return;
    }
    ClauseExpressionWalk::clause(c);
  }

  void expr(Expression& e) {
    if (error) return;
    if (auto* call = e.as<E::FunctionCall>(); call && call->name == "text_score") {
      error = score_function_arg_rules(rewrite, call->name, call->args, call->args.size(), params);
      if (error) return;
    }
    // The arguments are still visited after a rewrite, since the node, metric or options
    // expressions may hold further text_score calls. The rewritten call is now named vector_score
    // and would not match again.
    expression_children(e);
  }

  void pred(Predicate& p) {
    if (error) return;
    predicate_children(p);
  }
};

}  // namespace

// The name has no leading $, which belongs to the statement syntax: index 0 gives "__ts_0".
std::string query_text_parameter_name(std::uint64_t index) {
  return fmt::format("__ts_{}", index);
}

// Texts are compared exactly, so 'Cat' and 'cat' take two parameters. The texts a, b, a yield
// __ts_0, __ts_1, __ts_0 and leave next_query at 2.
std::string embedding_query_args(TextScoreRewrite& rewrite, const std::string& text) {
  for (const auto& [name, seen] : rewrite.queries) {
    if (seen == text) return name;
  }
  std::string name = query_text_parameter_name(rewrite.next_query);
  // The counter must advance together with the list, because embedding_query_call_check derives
  // names from list positions.
  ++rewrite.next_query;
  rewrite.queries.emplace_back(name, text);
  return name;
}

std::optional<std::string> score_function_arg_rules(TextScoreRewrite& rewrite, std::string& name,
                                                    std::vector<Expression>& args,
                                                    std::size_t arg_count, const ParamMap& params) {
  // Guards the indexing of args[1] and args[2] below. A count that disagrees with the list gets
  // the same message.
  if (arg_count < 3 || arg_count > 5 || args.size() != arg_count) {
    return std::string(kArgCountMessage);
  }
  // The column has to be a literal because the store name is built from it here; a parameter is
  // refused even when it is bound to a string.
  const auto* column = args[1].as<E::Literal>();
  if (column == nullptr || !column->value.is_string()) return std::string(kColumnMessage);
  QueryArg query = classify_query_arg(args[2], params);
  if (auto* err = std::get_if<std::string>(&query)) return std::move(*err);

  // Every check has passed: from here on the call is changed.
  std::string store = fmt::format("{}_emb", column->value.as_str());
  name = "vector_score";
  // The store is recorded for vector queries too: text_score(n, 'body', [0.1, 0.2]) notes body_emb
  // although it adds no text to embed.
  if (std::find(rewrite.embedding_columns.begin(), rewrite.embedding_columns.end(), store) ==
      rewrite.embedding_columns.end()) {
    rewrite.embedding_columns.push_back(store);
  }
  args[1] = E::Literal{Value::string(store)};
  // A vector query keeps its third argument. Metric and options, at positions 3 and 4, are not
  // touched in either case.
  if (auto* text = std::get_if<QueryText>(&query)) {
    args[2] = E::Parameter{embedding_query_args(rewrite, text->text)};
  }
  return std::nullopt;
}

// Calls rewritten before a later one fails stay rewritten, in the clause and in the rewrite
// context, so a caller that carries on after an error must not reuse either.
std::optional<std::string> rewrite_text_score_clause(TextScoreRewrite& rewrite, Clause& clause,
                                                     const ParamMap& params) {
  TextScoreWalker walker(rewrite, params);
  walker.clause(clause);
  return std::move(walker.error);
}

std::optional<std::string> embedding_query_call_check(EmbeddingTexts& acc, Clause& clause,
                                                      const ParamMap& params) {
  // The accumulator keeps only the texts: the i-th distinct text is always named "__ts_i".
  TextScoreRewrite rewrite;
  rewrite.queries.reserve(acc.texts.size());
  for (const auto& text : acc.texts) {
    // With the texts a and b this gives (__ts_0, a), (__ts_1, b) and next_query 2, so the first
    // new text of the clause becomes __ts_2.
    rewrite.queries.emplace_back(query_text_parameter_name(rewrite.next_query++), text);
  }
  // Copied, not moved, because acc must still be whole if the walk fails.
  rewrite.embedding_columns = acc.stores;
  if (auto err = rewrite_text_score_clause(rewrite, clause, params)) return err;
  acc.texts.clear();
  // New texts were only appended, so earlier ones keep their positions and the names already
  // written into previous clauses stay valid.
  for (auto& [name, text] : rewrite.queries) acc.texts.push_back(std::move(text));
  acc.stores = std::move(rewrite.embedding_columns);
  return std::nullopt;
}

}  // namespace tovlex::cypher
