// Query texts that a statement needs embedded before it runs.
//
// text_score(node, text_column, query_text [, metric] [, options]) is never evaluated as such:
// before planning, every call of it is checked and rewritten in place into
// vector_score(node, '<text_column>_emb', $__ts_N [, metric] [, options]), and the query text is
// recorded so that the statement's execution entry can embed all texts in one model call and
// bind the vectors as the generated parameters. The embedding query procedures
// (db.node_embeddings.query, db.relationship_embeddings.query) may take their query as `text`;
// that argument is replaced the same way by a `vector` argument naming a generated parameter.
//
// Equal texts of one statement share one parameter, and the i-th distinct text is always bound
// as "__ts_i", so a list of texts in order is enough to rebuild the names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

// The parameter that carries the embedding of the `index`-th distinct query text of a statement.
std::string query_text_parameter_name(std::uint64_t index);

// The pass context shared by every call of one statement.
struct TextScoreRewrite {
  // (parameter name, query text), one entry per distinct text, in first-seen order.
  std::vector<std::pair<std::string, std::string>> queries;
  // Names the next generated parameter.
  std::uint64_t next_query = 0;
  // The embedding columns the rewritten calls read, first-seen order, no repeats.
  std::vector<std::string> embedding_columns;
};

// The parameter name for `text`: the name an equal text already has, else a new name that is
// recorded together with the text.
std::string embedding_query_args(TextScoreRewrite& rewrite, const std::string& text);

// Checks the arguments of one text_score call and rewrites it into vector_score: `name` and
// `args` are changed in place. Returns the error text of the first failed check; a refused call
// leaves the call and `rewrite` exactly as they were.
std::optional<std::string> score_function_arg_rules(TextScoreRewrite& rewrite, std::string& name,
                                                    std::vector<Expression>& args,
                                                    std::size_t arg_count, const ParamMap& params);

// Prepares one clause, including the clauses of its subqueries, UNION branches and FOREACH
// bodies: replaces the `text` argument of an embedding query procedure call, then rewrites every
// text_score call of every expression. Stops at the first error and returns its text.
std::optional<std::string> rewrite_text_score_clause(TextScoreRewrite& rewrite, Clause& clause,
                                                     const ParamMap& params);

// The planning service over the planner's accumulator: the texts of `acc` are the queries in
// order (their names follow from their positions) and its stores are the embedding columns.
// On failure `acc` is left as it was.
std::optional<std::string> embedding_query_call_check(EmbeddingTexts& acc, Clause& clause,
                                                      const ParamMap& params);

}  // namespace tovlex::cypher
