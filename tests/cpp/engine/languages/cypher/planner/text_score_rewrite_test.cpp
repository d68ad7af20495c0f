/*
 * Tests that text queries are turned into vector queries before planning. Statements are parsed,
 * their clauses are rewritten in place, and the tree is compared with a parse of the statement it
 * should have become. A text to embed is replaced by a generated parameter, `$__ts_0`, `$__ts_1`
 * and so on, numbered by its position in the collected list. The later tests go through PlanCache,
 * where a callback receives that list and adds one vector parameter for each text, so numbering
 * and list order must agree.
 */
#include "engine/languages/cypher/planner/text_score_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/util/error.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;
using Texts = std::vector<std::string>;

// One string, one list of numbers and one integer, so a case can pick a parameter that is
// embedded, used as it is, or refused. The names `missing` and `absent` must stay out of this map,
// because refusal cases rely on them being unknown.
ParamMap sample_params() {
  return {{"q", Value::string("from a parameter")},
          {"v", Value::list({Value::float64(0.5), Value::float64(0.25)})},
          {"n", Value::int64(3)}};
}

// Runs the collection over a parsed statement, as the planner does.
struct Collected {
  CypherQuery query;
  EmbeddingCollection result;
};
Collected collect(const std::string& text, const ParamMap& params = sample_params()) {
  Collected c{parse_query(text), {}};
  // The clauses are edited in place, so the parsed query is kept in `c` and returned together with
  // the result.
  c.result = collect_query_embedding_texts(c.query.clauses, params);
  return c;
}

// `expected` is parsed like `statement`, so the two are compared as trees and spacing in either
// string does not matter.
struct RewriteCase {
  const char* name;
  std::string statement;
  std::string expected;  // the statement as it must read after the rewrite
  // Distinct texts in the order they are first read; entry i is the text behind `$__ts_i`.
  Texts texts;
  // Names of the vector columns used, each once: the column argument with `_emb` added, also for
  // calls that bring their own vector.
  Texts stores;
};

class TextScoreRewriteCases : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(TextScoreRewriteCases, RewritesIntoVectorScore) {
  const RewriteCase& c = GetParam();
  Collected got = collect(c.statement);
  ASSERT_FALSE(got.result.error) << *got.result.error;
  EXPECT_EQ(debug_text(got.query.clauses), debug_text(parse_query(c.expected).clauses));
  EXPECT_EQ(got.result.texts.texts, c.texts);
  EXPECT_EQ(got.result.texts.stores, c.stores);
}

// In `equal_texts_share_a_parameter` the texts 'a', 'b', 'a' are read in turn: the first gets
// number 0, the second number 1, and the third finds 'a' again and reuses 0, leaving {"a", "b"}.
// Sharing goes by the text alone, so in `columns_once_in_first_seen_order` the 'x' for `title` and
// the 'x' for `body` both become `$__ts_0`. A list literal or list parameter stays where it is and
// takes no number.
INSTANTIATE_TEST_SUITE_P(
    TextScore, TextScoreRewriteCases,
    ::testing::Values(
        RewriteCase{"text_literal",
                    "MATCH (n) RETURN text_score(n, 'summary', 'rivers in spring') AS s",
                    "MATCH (n) RETURN vector_score(n, 'summary_emb', $__ts_0) AS s",
                    {"rivers in spring"},
                    {"summary_emb"}},
        RewriteCase{"equal_texts_share_a_parameter",
                    "MATCH (n) RETURN text_score(n, 'summary', 'a') AS x, "
                    "text_score(n, 'summary', 'b') AS y, text_score(n, 'summary', 'a') AS z",
                    "MATCH (n) RETURN vector_score(n, 'summary_emb', $__ts_0) AS x, "
                    "vector_score(n, 'summary_emb', $__ts_1) AS y, "
                    "vector_score(n, 'summary_emb', $__ts_0) AS z",
                    {"a", "b"},
                    {"summary_emb"}},
        RewriteCase{"vector_literal_untouched",
                    "MATCH (n) RETURN text_score(n, 'summary', [0.1, 0.2]) AS s",
                    "MATCH (n) RETURN vector_score(n, 'summary_emb', [0.1, 0.2]) AS s",
                    {},
                    {"summary_emb"}},
        RewriteCase{"vector_parameter_untouched",
                    "MATCH (n) RETURN text_score(n, 'summary', $v) AS s",
                    "MATCH (n) RETURN vector_score(n, 'summary_emb', $v) AS s",
                    {},
                    {"summary_emb"}},
        RewriteCase{"string_parameter_embedded",
                    "MATCH (n) RETURN text_score(n, 'summary', $q) AS s",
                    "MATCH (n) RETURN vector_score(n, 'summary_emb', $__ts_0) AS s",
                    {"from a parameter"},
                    {"summary_emb"}},
        RewriteCase{"metric_and_options_untouched",
                    "MATCH (n) RETURN text_score(n, 'body', 'x', 'dot_product', {k: 1}) AS s",
                    "MATCH (n) RETURN vector_score(n, 'body_emb', $__ts_0, 'dot_product', {k: 1}) "
                    "AS s",
                    {"x"},
                    {"body_emb"}},
        RewriteCase{"columns_once_in_first_seen_order",
                    "MATCH (n) RETURN text_score(n, 'title', 'x') + text_score(n, 'body', 'x') + "
                    "text_score(n, 'title', [1.0]) AS s",
                    "MATCH (n) RETURN vector_score(n, 'title_emb', $__ts_0) + "
                    "vector_score(n, 'body_emb', $__ts_0) + vector_score(n, 'title_emb', [1.0]) AS s",
                    {"x"},
                    {"title_emb", "body_emb"}},
        // Calls are found in every clause and nesting, numbered in reading order.
        RewriteCase{"every_clause_and_nesting",
                    "MATCH (n) WHERE text_score(n, 'a', 't0') > 0.5 "
                    "WITH n, [x IN [1] | CASE WHEN text_score(n, 'a', 't1') > 0 THEN x END] AS l "
                    "SET n.s = text_score(n, 'a', 't2') "
                    "FOREACH (i IN [1] | CREATE (:D {s: text_score(n, 'a', 't3')})) "
                    "WITH n CALL { WITH n RETURN text_score(n, 'a', 't4') AS inner } "
                    "RETURN inner ORDER BY text_score(n, 'a', 't5') "
                    "UNION RETURN text_score(null, 'a', 't0') AS inner",
                    "MATCH (n) WHERE vector_score(n, 'a_emb', $__ts_0) > 0.5 "
                    "WITH n, [x IN [1] | CASE WHEN vector_score(n, 'a_emb', $__ts_1) > 0 THEN x "
                    "END] AS l "
                    "SET n.s = vector_score(n, 'a_emb', $__ts_2) "
                    "FOREACH (i IN [1] | CREATE (:D {s: vector_score(n, 'a_emb', $__ts_3)})) "
                    "WITH n CALL { WITH n RETURN vector_score(n, 'a_emb', $__ts_4) AS inner } "
                    "RETURN inner ORDER BY vector_score(n, 'a_emb', $__ts_5) "
                    "UNION RETURN vector_score(null, 'a_emb', $__ts_0) AS inner",
                    {"t0", "t1", "t2", "t3", "t4", "t5"},
                    {"a_emb"}},
        // Only the exact lower-case name is a call to rewrite.
        RewriteCase{"other_functions_untouched",
                    "RETURN vector_score(null, 'summary_emb', [1.0]) AS s, toUpper('x') AS u",
                    "RETURN vector_score(null, 'summary_emb', [1.0]) AS s, toUpper('x') AS u",
                    {},
                    {}}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::string call;  // the text_score call placed into a statement
  std::string message;
};

class TextScoreRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A refused call changes neither the statement nor what earlier calls collected.
TEST_P(TextScoreRefusals, FailWithTheirMessageAndChangeNothing) {
  const RefusalCase& c = GetParam();
  const std::string statement = "MATCH (n) RETURN " + c.call + " AS s";
  CypherQuery query = parse_query(statement);
  // The check may edit the clause it is given, so the comparison at the end needs a copy taken
  // before the loop.
  const CypherQuery original = query;
  // Starts from a filled collector, so both a lost earlier entry and an added one would show. For
  // `column_variable`, whose third argument is the valid text 'x', recording the text before
  // checking the column would leave {"earlier", "x"}.
  EmbeddingTexts acc{{"earlier"}, {"earlier_emb"}};
  const EmbeddingTexts before = acc;
  for (auto& clause : query.clauses) {
    auto err = embedding_query_call_check(acc, clause, sample_params());
    if (clause.is<Clause::Return>()) {
      EXPECT_EQ(err, c.message);
    } else {
      EXPECT_FALSE(err);
    }
  }
  EXPECT_EQ(query, original);
  EXPECT_EQ(acc.texts, before.texts);
  EXPECT_EQ(acc.stores, before.stores);
}

const std::string kCountMessage =
    "text_score() requires 3 arguments: (node, text_column, query_text) with optional metric and "
    "final options map";
const std::string kColumnMessage =
    "text_score(): second argument must be a string literal column name";
// Used for a value that depends on the row, such as `n.text`, and for a literal of the wrong kind,
// such as 3. Parameters get messages that name them instead.
const std::string kThirdMessage =
    "text_score(): third argument must be a string literal, a list of numbers, or a $parameter";

// Three to five arguments are accepted, so the calls with two and six lie just outside the range.
// A parameter is judged by its value: `$n` is an integer in `sample_params` and is refused, while
// a string or a list of numbers would pass.
INSTANTIATE_TEST_SUITE_P(
    TextScore, TextScoreRefusals,
    ::testing::Values(
        RefusalCase{"two_arguments", "text_score(n, 'summary')", kCountMessage},
        RefusalCase{"six_arguments", "text_score(n, 'summary', 'x', 'cosine', {}, 1)",
                    kCountMessage},
        // The count is checked before the column.
        RefusalCase{"count_before_column", "text_score(n, n.col)", kCountMessage},
        RefusalCase{"column_variable", "text_score(n, n.col, 'x')", kColumnMessage},
        RefusalCase{"column_not_a_string", "text_score(n, 1, 'x')", kColumnMessage},
        RefusalCase{"query_from_row", "text_score(n, 'summary', n.text)", kThirdMessage},
        RefusalCase{"query_integer_literal", "text_score(n, 'summary', 3)", kThirdMessage},
        RefusalCase{"missing_parameter", "text_score(n, 'summary', $missing)",
                    "text_score(): parameter $missing not found"},
        RefusalCase{"parameter_of_wrong_kind", "text_score(n, 'summary', $n)",
                    "text_score(): parameter $n must be a string or a list of numbers"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The WITH clause has a valid call before the failing one, and RETURN has another after it. The
// reported error belongs to `$missing`, so neither neighbour may hide or replace it.
TEST(TextScoreRewriteTest, FirstErrorStopsTheStatement) {
  Collected got = collect(
      "MATCH (n) WITH n, text_score(n, 'a', 'kept') AS s RETURN text_score(n, 'a', $missing) AS t, "
      "text_score(n, 'a', 'never reached') AS u");
  EXPECT_EQ(got.result.error, "text_score(): parameter $missing not found");
}

// ---- the `text` argument of the embedding query procedures ----------------------------------

struct CallCase {
  const char* name;
  std::string statement;
  std::string expected;  // the rewritten statement, or the error message
  // An empty list marks a case that must fail, and `expected` is then read as the error message. A
  // case that succeeds must therefore list at least one text.
  Texts texts;
  // Empty by default because the procedure calls add no store, not even with `text_column:
  // 'summary'`. The one in `shared_with_text_score` comes from its `text_score` calls.
  Texts stores = {};
};

class QueryProcedureTexts : public ::testing::TestWithParam<CallCase> {};

TEST_P(QueryProcedureTexts, ReplaceTextByAGeneratedVector) {
  const CallCase& c = GetParam();
  Collected got = collect(c.statement);
  if (c.texts.empty()) {
    ASSERT_TRUE(got.result.error);
    EXPECT_EQ(*got.result.error, c.expected);
    return;
  }
  ASSERT_FALSE(got.result.error) << *got.result.error;
  EXPECT_EQ(debug_text(got.query.clauses), debug_text(parse_query(c.expected).clauses));
  EXPECT_EQ(got.result.texts.texts, c.texts);
  EXPECT_EQ(got.result.texts.stores, c.stores);
}

// Procedure names match in any letter case, but error messages use the lower-case name:
// `DB.NODE_EMBEDDINGS.QUERY` is reported as `db.node_embeddings.query`. Parameters are judged more
// strictly than in `text_score`: `$v` is a list of numbers, which `text_score` takes as a ready
// vector, yet as `text` it is refused with a hint to pass it as `vector`.
INSTANTIATE_TEST_SUITE_P(
    TextScore, QueryProcedureTexts,
    ::testing::Values(
        CallCase{"node_literal",
                 "CALL db.node_embeddings.query({text_column: 'summary', text: 'rivers'}) "
                 "YIELD node RETURN node",
                 "CALL db.node_embeddings.query({text_column: 'summary', vector: $__ts_0}) "
                 "YIELD node RETURN node",
                 {"rivers"}},
        CallCase{"relationship_parameter_any_case",
                 "CALL DB.Relationship_Embeddings.QUERY({text: $q}) YIELD score RETURN score",
                 "CALL DB.Relationship_Embeddings.QUERY({vector: $__ts_0}) YIELD score "
                 "RETURN score",
                 {"from a parameter"}},
        // A text shared with text_score in a later clause is embedded once.
        CallCase{"shared_with_text_score",
                 "CALL db.node_embeddings.query({text: 'x'}) YIELD node "
                 "RETURN text_score(node, 'summary', 'x') AS a, text_score(node, 'summary', 'y') AS b",
                 "CALL db.node_embeddings.query({vector: $__ts_0}) YIELD node "
                 "RETURN vector_score(node, 'summary_emb', $__ts_0) AS a, "
                 "vector_score(node, 'summary_emb', $__ts_1) AS b",
                 {"x", "y"},
                 {"summary_emb"}},
        CallCase{"with_vector",
                 "CALL db.node_embeddings.query({text: 'x', vector: [1.0]}) YIELD node RETURN node",
                 "CALL db.node_embeddings.query: 'text' and 'vector' are mutually exclusive; pass "
                 "the query as text to embed, or as a vector",
                 {}},
        // The module prefix does not hide a query procedure from the embedding step.
        CallCase{"module_prefix",
                 "CALL tovlex.db.node_embeddings.query({text: 'rivers'}) YIELD node RETURN node",
                 "CALL tovlex.db.node_embeddings.query({vector: $__ts_0}) YIELD node RETURN node",
                 {"rivers"}},
        CallCase{"missing_parameter",
                 "CALL DB.NODE_EMBEDDINGS.QUERY({text: $absent}) YIELD node RETURN node",
                 "CALL db.node_embeddings.query: parameter $absent not found",
                 {}},
        CallCase{"parameter_not_a_string",
                 "CALL db.relationship_embeddings.query({text: $v}) YIELD score RETURN score",
                 "CALL db.relationship_embeddings.query: parameter $v for 'text' must be a string; "
                 "pass a query vector as 'vector'",
                 {}},
        CallCase{"text_from_a_row",
                 "MATCH (m) CALL db.node_embeddings.query({text: m.summary}) YIELD node RETURN node",
                 "CALL db.node_embeddings.query: 'text' must be a string literal or a $parameter; "
                 "it is embedded once before execution, so it cannot depend on a row",
                 {}},
        CallCase{"text_not_a_string_literal",
                 "CALL db.node_embeddings.query({text: 42}) YIELD node RETURN node",
                 "CALL db.node_embeddings.query: 'text' must be a string literal or a $parameter; "
                 "it is embedded once before execution, so it cannot depend on a row",
                 {}}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// An argument named `text` is not enough to trigger embedding; the procedure must be one of the
// embedding queries. Otherwise the tree must equal a fresh parse.
TEST(TextScoreRewriteTest, OtherProceduresKeepTheirTextArgument) {
  const std::string statement = "CALL db.node_text_index.query({text: 'x'}) YIELD node RETURN node";
  Collected got = collect(statement);
  EXPECT_FALSE(got.result.error);
  EXPECT_EQ(got.query, parse_query(statement));
  EXPECT_TRUE(got.result.texts.texts.empty());
}

// ---- through the planner --------------------------------------------------------------------

struct RecordingEmbedder {
  // One entry per call of the callback, so its size counts the calls and each entry shows the
  // texts in the order received.
  std::vector<Texts> batches;
  // The callback captures `this`, so the embedder must outlive the returned options and any copy
  // of them.
  PlanOptions options() {
    PlanOptions o;
    o.embed_query_texts = [this](const ParamMap& p, const Texts& texts) {
      batches.push_back(texts);
      // Starts from the caller's parameters, so the returned map has the user's own values as well
      // as the vectors.
      ParamMap out = p;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // The name is derived from the position, so text 0 is stored as `__ts_0`, the parameter
        // the rewritten statement refers to. The vector is the same for every text, as the tests
        // look only at which names are present.
        out[query_text_parameter_name(i)] = Value::list({Value::float64(1.0)});
      }
      return out;
    };
    return o;
  }
};

TEST(TextScorePlanningTest, TextsReachTheEmbedderOncePerStatementInOrder) {
  ScopedPlanningServices defaults({.emit_plan_warnings = [](const Texts&) {}});
  PlanCache cache;
  FakePlanningGraph g;
  RecordingEmbedder embedder;
  const std::string text =
      "MATCH (n) RETURN text_score(n, 'summary', 'second') AS a, "
      "text_score(n, 'title', 'first') AS b, text_score(n, 'summary', 'second') AS c";
  PreparedQuery p = cache.get_or_plan(g, text, embedder.options());
  ASSERT_EQ(embedder.batches.size(), 1u);
  // 'second' appears twice in the query but is sent once, and it comes first because it is read
  // first, not because of any sorting.
  EXPECT_EQ(embedder.batches[0], (Texts{"second", "first"}));
  EXPECT_TRUE(p.params.contains("__ts_0"));
  EXPECT_TRUE(p.params.contains("__ts_1"));
  // The embedder above sets no such key, so the stores are added on the planning side: `summary`
  // used twice gives one entry, followed by `title`.
  EXPECT_EQ(p.params.at("__ts_stores"),
            Value::list({Value::string("summary_emb"), Value::string("title_emb")}));
  EXPECT_EQ(debug_text(*p.plan).find("text_score"), std::string::npos);

  // The same text again is planned and embedded again: its vectors live in its parameters.
  cache.get_or_plan(g, text, embedder.options());
  EXPECT_EQ(embedder.batches.size(), 2u);

  // EXPLAIN shows the rewritten plan and never calls the model.
  PreparedQuery e = cache.get_or_plan(g, "EXPLAIN " + text, embedder.options());
  EXPECT_EQ(embedder.batches.size(), 2u);
  EXPECT_EQ(debug_text(*e.plan).find("text_score"), std::string::npos);

  // A statement without texts does not call the model at all.
  cache.get_or_plan(g, "MATCH (n) RETURN n", embedder.options());
  EXPECT_EQ(embedder.batches.size(), 2u);
}

TEST(TextScorePlanningTest, RefusalsAndMissingModelBecomeExecutionErrors) {
  ScopedPlanningServices defaults({.emit_plan_warnings = [](const Texts&) {}});
  PlanCache cache;
  FakePlanningGraph g;
  // Plans with empty options, so there is no embedding callback. It returns the displayed error,
  // or an empty string when planning succeeds; an exception of another type is not caught and
  // fails the test.
  auto error_of = [&](const std::string& text) {
    try {
      cache.get_or_plan(g, text, {});
    } catch (const EngineError& e) {
      return e.display();
    }
    return std::string();
  };
  EXPECT_EQ(error_of("MATCH (n) RETURN text_score(n, 'summary') AS s"),
            "Cypher execution error: " + kCountMessage);
  // Only part of the message is compared; `npos` would mean that the phrase is absent or that no
  // error was raised.
  EXPECT_NE(error_of("MATCH (n) RETURN text_score(n, 'summary', 'x') AS s")
                .find("requires a registered embedding model"),
            std::string::npos);
  // A ready vector needs no model.
  EXPECT_EQ(error_of("MATCH (n) RETURN text_score(n, 'summary', [1.0]) AS s"), "");
}

}  // namespace
}  // namespace tovlex::cypher
