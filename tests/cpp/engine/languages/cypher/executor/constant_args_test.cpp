/*
 * Tests how call arguments are recognised as constants and how option arguments and error texts
 * are interpreted. The first two tests parse query text through expr and compare the extracted
 * ConstValue trees, where an empty optional means not constant. The option tests skip the parser
 * and pass Values directly, using message_of to turn a thrown error into text. The last test
 * classifies error messages from their wording alone.
 */
#include "engine/languages/cypher/executor/constant_args.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher::executor {
namespace constant_args_test {

Value I(std::int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string_view v) { return Value::string(v); }
Value B(bool v) { return Value::boolean(v); }
Value N() { return Value::null(); }
Value M(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

// Wraps the text in a RETURN query and copies out the expression of its first item, so the result
// outlives the parsed query. The text must be one valid expression; anything after a top-level
// comma would become a second item and be ignored.
Expression expr(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  return q.clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
}

// Returns a marker when nothing is thrown, so a missing error shows up as a text mismatch. The
// kind is checked here too, and exceptions of other types pass through to fail the test.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    return e.message();
  }
  return "<no error>";
}

// These builders mirror the shapes a constant can take. A list holds plain Values, so it has no
// place for a parameter, whereas map entries hold ConstValues and may nest parameters, lists and
// further maps.
ConstValue CV(Value v) { return ConstValue{std::move(v)}; }
ConstValue CP(std::string name) { return ConstValue{ConstValue::Param{std::move(name)}}; }
ConstValue CL(std::vector<Value> items) { return ConstValue{ConstValue::List{std::move(items)}}; }
ConstValue CM(std::vector<ConstMapEntry> entries) {
  return ConstValue{ConstValue::Map{std::move(entries)}};
}

TEST(ConstantArgsTest, ConstantValueOf) {
  struct Case {
    std::string_view text;
    std::optional<ConstValue> want;
  };
  // A null literal is a constant holding null, not an empty optional. Nothing is folded, so [1 +
  // 1] is refused, and one non-constant leaf refuses the whole value, as x does in {a: {b: x}}. A
  // parameter is accepted alone or inside a map but not in a list.
  const Case cases[] = {
      {"'emb'", CV(S("emb"))},
      {"null", CV(N())},
      {"$q", CP("q")},
      {"[1.0, 2.0]", CL({F(1.0), F(2.0)})},
      {"[]", CL({})},
      {"[$x, 2.0]", std::nullopt},
      {"[[1], 2]", std::nullopt},
      {"[1 + 1]", std::nullopt},
      {"{exact: true}", CM({{"exact", CV(B(true))}})},
      {"{exact: $flag}", CM({{"exact", CP("flag")}})},
      {"{b: [1], a: {c: $p}}", CM({{"b", CL({I(1)})}, {"a", CM({{"c", CP("p")}})}})},
      {"{exact: n.flag}", std::nullopt},
      {"{a: {b: x}}", std::nullopt},
      {"m.vec", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_value_of(expr(c.text)), c.want) << c.text;
  }
}

TEST(ConstantArgsTest, TrailingArgsSkipTheSubject) {
  auto trailing = [](std::string_view call) {
    // The parsed expression is kept in a local so that the argument list taken from it stays alive
    // during the call. The text must be a function call, since the cast result is dereferenced
    // unchecked.
    const Expression e = expr(call);
    return constant_trailing_args(e.as<Expression::FunctionCall>()->args);
  };
  EXPECT_EQ(trailing("vector_score(n, 'emb', [1.0, 2.0])"),
            (std::vector<ConstValue>{CV(S("emb")), CL({F(1.0), F(2.0)})}));
  EXPECT_EQ(trailing("vector_score(n.x + 1, $q)"), (std::vector<ConstValue>{CP("q")}));
  // A call with just a subject gives an empty list, meaning there is nothing to evaluate, while a
  // call with no arguments at all gives an empty optional. The subject itself may be anything, as
  // n.x + 1 above shows.
  EXPECT_EQ(trailing("text_score(n)"), std::vector<ConstValue>{});
  EXPECT_EQ(trailing("vector_score(n, 'emb', [$x, 2.0])"), std::nullopt);
  EXPECT_EQ(trailing("vector_score(n, 'emb', m.vec)"), std::nullopt);
  EXPECT_EQ(trailing("vector_score(n, m.p, [1.0])"), std::nullopt);
  EXPECT_EQ(constant_trailing_args({}), std::nullopt);
}

TEST(ConstantArgsTest, VectorScoreOptions) {
  using VM = VectorMetric;
  struct Case {
    std::vector<Value> args;
    VectorScoreOptions want;
  };
  // An absent metric stays unset, with or without an options map, so it can be told apart from an
  // explicit cosine. A single argument that is neither a string nor a map, such as null or 3, is
  // not an error and selects cosine.
  const Case cases[] = {
      {{}, {false, std::nullopt}},
      {{S("cosine")}, {false, VM::Cosine}},
      {{S("dot_product")}, {false, VM::DotProduct}},
      {{S("euclidean")}, {false, VM::Euclidean}},
      {{S("poincare")}, {false, VM::Poincare}},
      {{M({{"exact", B(true)}})}, {true, std::nullopt}},
      {{M({})}, {false, std::nullopt}},
      {{S("cosine"), M({{"exact", B(false)}})}, {false, VM::Cosine}},
      {{S("euclidean"), M({{"exact", B(true)}})}, {true, VM::Euclidean}},
      {{N()}, {false, VM::Cosine}},
      {{I(3)}, {false, VM::Cosine}},
      {{Value::list({F(1.0)})}, {false, VM::Cosine}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_vector_score_options(c.args), c.want)
        << Value::list(c.args).to_display_string();
  }
}

TEST(ConstantArgsTest, VectorScoreOptionErrors) {
  const std::string expected =
      "vector_score(): expected (node, property, query [, metric] [, options])";
  const std::string bad_exact = "vector_score(): options 'exact' must be a boolean";
  struct Case {
    std::vector<Value> args;
    std::string message;
  };
  // With two arguments the first must be a string, otherwise the general signature message is
  // given, as for a map followed by a metric. The metric name is matched by case and is checked
  // even when valid options follow. A null 'exact' is an error here, unlike in the procedure
  // option below.
  const Case cases[] = {
      {{S("Cosine")},
       "vector_score(): unknown metric 'Cosine'. Use 'cosine', 'dot_product', 'euclidean', or "
       "'poincare'."},
      {{M({{"exact", I(1)}})}, bad_exact},
      {{M({{"exact", N()}})}, bad_exact},
      {{M({{"exact", B(true)}, {"k", I(1)}})},
       "vector_score(): unknown options key 'k'; use 'exact'"},
      // Keys are checked in name order: "approx" sorts before "exact".
      {{M({{"exact", I(1)}, {"approx", B(true)}})},
       "vector_score(): unknown options key 'approx'; use 'exact'"},
      {{S("cosine"), S("exact")},
       "vector_score(): options must be a map containing an optional boolean 'exact'"},
      {{S("manhattan"), M({})},
       "vector_score(): unknown metric 'manhattan'. Use 'cosine', 'dot_product', 'euclidean', or "
       "'poincare'."},
      {{M({}), S("cosine")}, expected},
      {{N(), M({})}, expected},
      {{S("cosine"), M({}), M({})}, expected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { parse_vector_score_options(c.args); }), c.message)
        << Value::list(c.args).to_display_string();
  }
}

TEST(ConstantArgsTest, ProcedureExactOption) {
  const char* proc = "db.relationship_embeddings.query";
  // The dereference requires from_entries to have accepted the entries. The procedure name is
  // passed along because it becomes part of the error text.
  auto opt = [&](std::vector<PropEntry> entries) {
    return procedure_exact_option(*PropMap::from_entries(std::move(entries)), proc);
  };
  // Absent and null both mean no choice was made, and an unrelated key such as k is ignored. An
  // explicit false must stay distinct from that, so it comes back as a set optional.
  EXPECT_EQ(opt({}), std::nullopt);
  EXPECT_EQ(opt({{"k", I(3)}}), std::nullopt);
  EXPECT_EQ(opt({{"exact", N()}}), std::nullopt);
  EXPECT_EQ(opt({{"exact", B(true)}}), true);
  EXPECT_EQ(opt({{"exact", B(false)}}), false);

  struct Case {
    Value value;
    std::string_view type;
  };
  const Case cases[] = {{S("yes"), "String"}, {I(1), "Int64"}, {F(1.0), "Float64"},
                        {Value::list({}), "List"}, {M({}), "Map"}};
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { opt({{"exact", c.value}}); }),
              "CALL db.relationship_embeddings.query: 'exact' must be a boolean, got " +
                  std::string(c.type));
  }
}

TEST(ConstantArgsTest, FallbackUserErrors) {
  struct Case {
    std::string_view message;
    bool user_error;
  };
  // Near misses fix how closely the wording is matched: case counts, a missing parameter needs its
  // $, and a function name must start the message, so my_text_score() does not match. "no text
  // index on" is accepted for text_bm25() but "for" is not. Rewording such a message elsewhere can
  // therefore change its classification.
  const Case cases[] = {
      {"UNWIND expects a list to iterate, got Int64", true},
      {"Invalid regular expression '(': missing )", true},
      {"regex() invalid pattern: (", true},
      {"Missing parameter: $q", true},
      {"missing parameter: $q", false},
      {"Missing parameter: q", false},
      {"vector_score(): no embedding store 'emb' for Doc", true},
      {"vector_score() requires a node", true},
      {"vector_score: oops", false},
      {"text_score(): no embedding store 'x'", true},
      {"embedding_norm(): no embedding for 'emb'", true},
      {"embedding(): no text index on 'body'", true},
      {"text_bm25(): no text index on 'body'", true},
      {"text_bm25(): no text index for 'body'", false},
      {"text_score() requires a node", false},
      {"text_score(): query must be a string", false},
      {"my_text_score(): no embedding store", false},
      {"Division by zero", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_fallback_user_error(c.message), c.user_error) << c.message;
  }
}

}  // namespace
}  // namespace tovlex::cypher::executor
