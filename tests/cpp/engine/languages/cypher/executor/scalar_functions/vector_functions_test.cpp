// Vector functions and vector_score() over embedding stores installed in the small social graph,
// evaluated through the expression evaluator against hand-built rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/scalar_functions/vector_functions.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace vector_functions_test {

// Returns a copy of the first RETURN item, independent of the query it was parsed from.
Expression parse_expr(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  const auto* ret = q.clauses.at(0).as<Clause::Return>();
  EXPECT_NE(ret, nullptr) << text;
  return ret->clause.items.at(0).expression;
}

Value S(std::string_view s) { return Value::string(s); }

// Installs five small embedding stores and offers helpers that check a list of expressions for a
// number, an exact message or Null. Expressions are evaluated directly against base_row(), so no
// MATCH is involved.
class VectorFunctionsTest : public ::testing::Test {
 protected:
  VectorFunctionsTest() {
    DirGraph& g = social.graph;
    knows = 0;  // alice -> bob
    // Created without a metric, so cosine applies by default. Carol's vector (3, 4) has length 5,
    // which keeps the expected scores simple. Dave is left out on purpose, to serve as the node
    // without a vector.
    Arc<EmbeddingStore> people = make_arc<EmbeddingStore>(2);
    people->upsert(social.alice, std::vector<float>{1, 0});
    people->upsert(social.bob, std::vector<float>{0, 1});
    people->upsert(social.carol, std::vector<float>{3, 4});
    install_node_store(g, "Person", "vec_emb", people);

    // Poincaré distance is defined inside the unit ball, so the vector must be shorter than 1.
    Arc<EmbeddingStore> ball = make_arc<EmbeddingStore>(2, std::string("poincare"));
    ball->upsert(social.alice, std::vector<float>{0.5F, 0});
    install_node_store(g, "Person", "hyp_emb", ball);

    // The store accepts this metric name; it is refused later, when a score is asked for.
    Arc<EmbeddingStore> odd = make_arc<EmbeddingStore>(2, std::string("manhattan"));
    odd->upsert(social.alice, std::vector<float>{1, 0});
    install_node_store(g, "Person", "odd_emb", odd);

    // Has the same store name as the one on Person but a different metric, so a lookup that
    // ignored the node type would produce wrong scores.
    Arc<EmbeddingStore> companies = make_arc<EmbeddingStore>(2, std::string("dot_product"));
    companies->upsert(social.acme, std::vector<float>{1, 2});
    install_node_store(g, "Company", "vec_emb", companies);

    Arc<EmbeddingStore> links = make_arc<EmbeddingStore>(2);
    // Relationship vectors are keyed by the edge index, which must be the one that r carries in
    // the base row.
    links->upsert(knows, std::vector<float>{0, 3});
    install_relationship_store(g, "KNOWS", "w_emb", links);
  }

  // Binds each entity under its own name. The relationship binding carries no statement identity,
  // which matters once a test sets one, and p is an empty path used where an argument must be
  // refused.
  ResultRow base_row() const {
    ResultRow row;
    row.bind_node("alice", social.alice);
    row.bind_node("bob", social.bob);
    row.bind_node("carol", social.carol);
    row.bind_node("dave", social.dave);
    row.bind_node("acme", social.acme);
    row.bind_edge("r", EdgeBinding{std::nullopt, social.alice, social.bob, knows});
    row.bind_path("p", PathBinding{});
    return row;
  }

  // A new executor per call means that cached preparations can't carry over between expressions.
  // Tests set params and identity before calling this.
  Value eval(std::string_view text) {
    CypherExecutor exec(social.graph, params);
    exec.identities = identity;
    return exec.evaluate_expression(parse_expr(text), base_row());
  }

  std::string failure(std::string_view text) {
    try {
      const Value v = eval(text);
      return "no failure, got " + debug_text(v);
    } catch (const EngineError& e) {
      return e.message();
    }
  }

  struct Near {
    std::string text;
    double want;
  };
  // The ASSERT leaves this helper at the first value that is not a float. The remaining cases of
  // that list are skipped, while the calling test goes on.
  void expect_near(const std::vector<Near>& cases) {
    for (const Near& c : cases) {
      const Value v = eval(c.text);
      ASSERT_TRUE(v.is_float64()) << c.text << " gave " << debug_text(v);
      // The tolerance allows for stored coordinates being single-precision floats.
      EXPECT_NEAR(v.as_float64(), c.want, 1e-6) << c.text;
    }
  }
  struct Fails {
    std::string text;
    std::string message;
  };
  // Compares complete messages, including any hint at the end.
  void expect_failures(const std::vector<Fails>& cases) {
    for (const Fails& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
  }
  void expect_null(const std::vector<std::string>& texts) {
    // The second evaluation belongs to the failure message, so it runs only when the first result
    // was not Null.
    for (const std::string& t : texts) EXPECT_TRUE(eval(t).is_null()) << t << " gave " << debug_text(eval(t));
  }

  tovlex::testing::SocialGraph social;
  ParamMap params;
  // Stays unset except in the test on relationship identity, so the other tests use r without a
  // statement stamp.
  Arc<RelationshipIdentity> identity;
  std::uint32_t knows = 0;
};

TEST_F(VectorFunctionsTest, ScoresUnderEachMetric) {
  // Mixes a float and an integer, since a query list may hold both.
  params["q"] = Value::list({Value::float64(1.0), Value::int64(0)});
  // For (3, 4) against (1, 0), cosine is 3 / 5 = 0.6; against (1, 2) the dot product is 3 + 8 =
  // 11. Euclidean scores are negated distances, so nearer means higher: -5 from the origin and 0
  // for the same point. The Poincaré score is negated too: a point at radius 0.5 lies ln(1.5 /
  // 0.5) = ln 3 from the centre. For acme, (1, 2) against (1, 1) gives the dot product 3, and
  // dividing by √5 · √2 gives 3 / √10.
  expect_near({
      // no metric recorded: cosine
      {"vector_score(alice, 'vec_emb', [1, 0])", 1.0},
      {"vector_score(bob, 'vec_emb', [1, 0])", 0.0},
      {"vector_score(carol, 'vec_emb', [1, 0])", 0.6},
      {"vector_score(carol, 'vec_emb', [2, 0], 'cosine')", 0.6},
      {"vector_score(carol, 'vec_emb', [1, 2], 'dot_product')", 11.0},
      {"vector_score(carol, 'vec_emb', [0, 0], 'euclidean')", -5.0},
      {"vector_score(carol, 'vec_emb', [3, 4], 'euclidean')", 0.0},
      // the store's own metric, and a named one in its place
      {"vector_score(alice, 'hyp_emb', [0, 0])", -std::log(3.0)},
      {"vector_score(acme, 'vec_emb', [1, 1])", 3.0},
      {"vector_score(acme, 'vec_emb', [1, 1], 'cosine')", 3.0 / std::sqrt(10.0)},
      // a lone trailing argument that is neither a name nor a map selects cosine
      {"vector_score(acme, 'vec_emb', [1, 1], null)", 3.0 / std::sqrt(10.0)},
      {"vector_score(acme, 'vec_emb', [1, 1], {exact: true})", 3.0},
      {"vector_score(acme, 'vec_emb', [1, 1], 'euclidean', {exact: false})", -1.0},
      // the query as text or as a parameter
      {"vector_score(carol, 'vec_emb', ' [1.0, 0] ')", 0.6},
      {"vector_score(carol, 'vec_emb', $q)", 0.6},
      // relationships, bound in the row
      {"vector_score(r, 'w_emb', [0, 1])", 1.0},
      {"vector_score(r, 'w_emb', [0, 1], 'dot_product')", 3.0},
  });
}

TEST_F(VectorFunctionsTest, NullRules) {
  // A node value that carries Alice's slot number but the type Company, as if the slot had been
  // reused. Company does have a vec_emb store, so the Null comes from the mismatch and not from a
  // missing store.
  params["stale"] = Value::node(NodeValue(social.alice, {"Company"}, make_arc<PropMap>()));
  params["same"] = Value::node(NodeValue(social.alice, {"Person"}, make_arc<PropMap>()));
  expect_null({
      "vector_score(dave, 'vec_emb', [1, 0])",   // no vector in the store
      "vector_score(null, 'vec_emb', [1, 0])",   // no entity
      "vector_score($stale, 'vec_emb', [1, 0])",  // the slot holds another type now
      "embedding(dave, 'vec_emb')",
      "embedding(null, 'vec_emb')",
      "embedding_norm(dave, 'vec_emb')",
      "dot(null, [1])",
      "cosine([0, 0], [1, 1])",
      "cosine([], [])",
      "norm(null)",
  });
  // The counterpart of $stale: the same slot under its true type scores normally, so node values
  // passed as parameters are accepted in general.
  expect_near({{"vector_score($same, 'vec_emb', [1, 0])", 1.0}});
}

TEST_F(VectorFunctionsTest, ArgumentFailures) {
  // A query vector may be text, but only with brackets. The value 1e39 is finite as a double and
  // overflows to infinity as a float, so it is refused after conversion. With five arguments the
  // fourth must be a metric name and the fifth a map, while an options map may also stand alone in
  // fourth place. The last case reaches the store's own metric, because none is named in the call.
  expect_failures({
      {"vector_score(alice, 'vec_emb')",
       "vector_score() requires 3-5 arguments: (entity, property, query_vector [, metric] [, "
       "options])"},
      {"vector_score(alice, 'vec_emb', [1, 0], 'cosine', {}, 1)",
       "vector_score() requires 3-5 arguments: (entity, property, query_vector [, metric] [, "
       "options])"},
      {"vector_score(5, 'vec_emb', [1, 0])",
       "vector_score(): first argument must be a node or relationship variable"},
      {"vector_score(p, 'vec_emb', [1, 0])",
       "vector_score(): first argument must be a node or relationship variable"},
      {"vector_score(alice, 1, [1, 0])",
       "vector_score(): second argument must be a string property name"},
      {"vector_score(alice, 'vec_emb', 5)",
       "vector_score(): query vector must be a list of numbers"},
      {"vector_score(alice, 'vec_emb', '1, 0')",
       "vector_score(): query vector must be a list like [1.0, 2.0, ...]"},
      {"vector_score(alice, 'vec_emb', '[1, x]')", "vector_score(): cannot parse 'x' as a number"},
      {"vector_score(alice, 'vec_emb', [1, true])",
       "vector_score(): query vector elements must be numeric, got Boolean(true)"},
      {"vector_score(alice, 'vec_emb', [0, 1e39])",
       "vector_score(): invalid query vector: vector coordinate 1 must be finite (got inf)"},
      {"vector_score(alice, 'vec_emb', [1, 0], 'l2')",
       "vector_score(): unknown metric 'l2'. Use 'cosine', 'dot_product', 'euclidean', or "
       "'poincare'."},
      {"vector_score(alice, 'vec_emb', [1, 0], {k: 1})",
       "vector_score(): unknown options key 'k'; use 'exact'"},
      {"vector_score(alice, 'vec_emb', [1, 0], {exact: 1})",
       "vector_score(): options 'exact' must be a boolean"},
      {"vector_score(alice, 'vec_emb', [1, 0], 1, {})",
       "vector_score(): expected (node, property, query [, metric] [, options])"},
      {"vector_score(alice, 'vec_emb', [1, 0], 'cosine', 1)",
       "vector_score(): options must be a map containing an optional boolean 'exact'"},
      {"vector_score(alice, 'vec_emb', [1, 0, 0])",
       "vector_score(): query vector dimension 3 does not match embedding dimension 2"},
      {"vector_score(r, 'w_emb', [1])",
       "vector_score(): query vector dimension 1 does not match embedding dimension 2"},
      {"vector_score(alice, 'odd_emb', [1, 0])", "vector_score(): unknown stored metric 'manhattan'"},
  });
}

TEST_F(VectorFunctionsTest, MissingStoreMessages) {
  // The hint appears when adding "_emb" to the given name yields a store that this type has: 'vec'
  // leads to 'vec_emb', whereas 'nope_emb' leads nowhere. The example call in the hint uses n for
  // a node and r for a relationship.
  expect_failures({
      {"vector_score(alice, 'nope_emb', [1, 0])",
       "vector_score(): no embedding 'nope_emb' found for node type 'Person'"},
      {"vector_score(alice, 'vec', [1, 0])",
       "vector_score(): no embedding 'vec' found for node type 'Person'. Did you mean 'vec_emb'? "
       "vector_score() takes the embedding store name; text_score(n, 'vec', <query text>) takes "
       "the text column."},
      {"vector_score(r, 'w', [1, 0])",
       "vector_score(): no embedding 'w' found for relationship type 'KNOWS'. Did you mean "
       "'w_emb'? vector_score() takes the embedding store name; text_score(r, 'w', <query "
       "text>) takes the text column."},
      // another type's store does not count
      {"vector_score(acme, 'hyp_emb', [1, 0])",
       "vector_score(): no embedding 'hyp_emb' found for node type 'Company'"},
  });
}

TEST_F(VectorFunctionsTest, MissingStoreMessagesOfRewrittenTextScore) {
  // Store names listed under this parameter are reported as coming from text_score. The property
  // is the store name without its final "_emb", so "body_emb" is reported as 'body'. For
  // "vec_emb_emb" the property becomes 'vec_emb', which is itself a store, and the message then
  // suggests the text column 'vec'.
  params["__ts_stores"] = Value::list({S("vec_emb_emb"), S("body_emb"), S("w_emb_emb")});
  expect_failures({
      {"vector_score(alice, 'body_emb', [1, 0])",
       "text_score(): no embedding for property 'body' on node type 'Person'. Embed it first "
       "with embed_texts('Person', 'body')."},
      {"vector_score(alice, 'vec_emb_emb', [1, 0])",
       "text_score(): no embedding for property 'vec_emb' on node type 'Person'. 'vec_emb' is "
       "the embedding store of 'vec'. Did you mean 'vec'? text_score(n, 'vec', <query text>) "
       "takes the text column."},
      {"vector_score(r, 'body_emb', [1, 0])",
       "text_score(): no embedding for property 'body' on relationship type 'KNOWS'. Embed it "
       "first with MATCH ()-[r:KNOWS]->() WITH collect(r) AS rs CALL "
       "db.relationship_embeddings.embed({type: 'KNOWS', text_column: 'body', relationships: "
       "rs}) YIELD embedded."},
      {"vector_score(r, 'w_emb_emb', [1, 0])",
       "text_score(): no embedding for property 'w_emb' on relationship type 'KNOWS'. 'w_emb' "
       "is the embedding store of 'w'. Did you mean 'w'? text_score(r, 'w', <query text>) takes "
       "the text column."},
      // a store name the rewrite did not produce keeps the vector_score wording
      {"vector_score(alice, 'nope_emb', [1, 0])",
       "vector_score(): no embedding 'nope_emb' found for node type 'Person'"},
  });
}

TEST_F(VectorFunctionsTest, RelationshipIdentityIsChecked) {
  // From here on eval() runs as a statement with its own identity, and relationships are checked
  // against it.
  identity = RelationshipIdentity::for_new_statement();
  // Index and end nodes are those of the real relationship; only the tie to the running statement
  // is absent, so a comparison of numbers alone would accept it.
  RelValue unbound(knows, social.alice, social.bob, "", make_arc<PropMap>());
  params["rel"] = Value::relationship(unbound);
  // the row binding carries no stamp of this statement: it is not the live relationship
  expect_null({"vector_score(r, 'w_emb', [0, 1])", "embedding(r, 'w_emb')"});
  // A relationship passed in as a value is an error here, while the unstamped row binding above
  // quietly gives Null.
  expect_failures({{"vector_score($rel, 'w_emb', [0, 1])",
                    "relationship value was not bound by this statement"}});
}

TEST_F(VectorFunctionsTest, EmbeddingAndItsNorm) {
  // The stored floats come back as a list of float64 values, unscaled: (3, 4) is returned as it
  // was stored and not normalised.
  EXPECT_EQ(eval("embedding(carol, 'vec_emb')"),
            Value::list({Value::float64(3.0), Value::float64(4.0)}));
  EXPECT_EQ(eval("embedding(r, 'w_emb')"), Value::list({Value::float64(0.0), Value::float64(3.0)}));
  // The norm read from the store and the norm computed from the returned list must agree.
  expect_near({
      {"embedding_norm(carol, 'vec_emb')", 5.0},
      {"embedding_norm(r, 'w_emb')", 3.0},
      {"norm(embedding(carol, 'vec_emb'))", 5.0},
  });
  // Only embedding() adds the "Did you mean" hint; embedding_norm() stops after naming the missing
  // store. The hint needs a matching store, so 'x_emb' and 'w_emb_x' get none.
  expect_failures({
      {"embedding(carol, 'vec')",
       "embedding(): no embedding 'vec' found for node type 'Person'. Did you mean 'vec_emb'? "
       "embedding() takes the embedding store name, as vector_score() does."},
      {"embedding(carol, 'x_emb')", "embedding(): no embedding 'x_emb' found for node type 'Person'"},
      {"embedding(acme, 'hyp_emb')",
       "embedding(): no embedding 'hyp_emb' found for node type 'Company'"},
      {"embedding(r, 'w_emb_x')",
       "embedding(): no embedding 'w_emb_x' found for relationship type 'KNOWS'"},
      {"embedding(5, 'vec_emb')", "embedding(): first argument must be a node or a relationship, got Int64"},
      {"embedding(p, 'vec_emb')", "embedding(): first argument must be a node or a relationship"},
      {"embedding(carol, 1)", "embedding(): second argument must be a store name string"},
      {"embedding(carol)",
       "embedding() requires 2 arguments: (entity, store), e.g. embedding(n, 'summary_emb')"},
      {"embedding_norm(carol, 'vec')",
       "embedding_norm(): no embedding 'vec' found for node type 'Person'"},
      {"embedding_norm(p, 'vec_emb')",
       "embedding_norm(): first argument must be a node or relationship variable"},
      {"embedding_norm(carol, 2)",
       "embedding_norm(): second argument must be a string property name"},
      {"embedding_norm(carol)", "embedding_norm() requires 2 arguments: (entity, property)"},
  });
}

TEST_F(VectorFunctionsTest, ListVectorFunctions) {
  // A unique id holds a number, yet it must not pass as a vector element.
  params["id"] = Value::unique_id(7);
  // The first case is 4 + 10 + 18 = 32. Empty lists have dot product and norm 0, while the cosine
  // of empty or zero vectors is Null, as there is no length to divide by.
  expect_near({
      {"dot([1, 2, 3], [4, 5, 6])", 32.0},
      {"dot([], [])", 0.0},
      {"dot(' [1, 2] ', [3, 4])", 11.0},
      {"cosine([1, 0], [0, 1])", 0.0},
      {"cosine([1, 1], [2, 2])", 1.0},
      {"norm([3, 4])", 5.0},
      {"norm([])", 0.0},
  });
  // A null first argument doesn't hide a bad second one: dot(null, 'oops') fails, although
  // dot(null, [1]) is Null. Arguments are named in words, and elements are counted from zero.
  expect_failures({
      {"dot([1])", "dot() requires 2 arguments: dot(a, b)"},
      {"cosine([1], [1], [1])", "cosine() requires 2 arguments: cosine(a, b)"},
      {"norm()", "norm() requires 1 argument: norm(a)"},
      {"dot(null, 'oops')",
       "dot(): second argument must be a list of numbers, got a string that is not a bracketed "
       "list"},
      {"cosine(5, [1])", "cosine(): first argument must be a list of numbers, got Int64"},
      {"dot([1, 2], [1])", "dot(): vectors must have the same length, got 2 and 1"},
      {"dot([$id], [1])", "dot(): first vector element 0 must be a number, got UniqueId"},
      {"norm([1, 'a'])", "norm(): first vector element 1 must be a number, got String"},
  });
}

// One executor scores many rows: the constant calls are prepared once into its four cells, and
// every row, cached or not, must score as a fresh evaluation does.
TEST_F(VectorFunctionsTest, PreparedCallsAreCachedPerExecution) {
  params["q"] = Value::list({Value::float64(1.0), Value::int64(0)});
  // Kept for the whole test, unlike in eval(), because the cache under test lives in the executor.
  CypherExecutor exec(social.graph, params);
  const ResultRow row = base_row();
  // Counts the occupied cells by looking at each one.
  auto filled = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < VectorScoreCache::kCells; ++i) n += exec.vector_score_cache.cell(i) != nullptr;
    return n;
  };
  struct Case {
    std::string text;
    double want;
    // Cumulative over the list, so the order of the cases matters and a case can't be moved
    // without adjusting the counts after it.
    std::size_t cells_after;
  };
  // Carol and Alice share one cell, since the call differs only in the entity and both are Person
  // nodes. Acme needs a second cell for its own store, where (1, 2) · (1, 0) = 1. The query [0, 1]
  // and the parameter take the third and fourth. After that the count stays at 4 whatever is
  // asked, and Bob's case repeats the [0, 1] query that was already prepared for Person.
  const std::vector<Case> cases = {
      {"vector_score(carol, 'vec_emb', [1, 0])", 0.6, 1},
      {"vector_score(alice, 'vec_emb', [1, 0])", 1.0, 1},
      // the same call on a node of another type: that type's store and metric
      {"vector_score(acme, 'vec_emb', [1, 0])", 1.0, 2},
      // a different query, parameter or option is another call
      {"vector_score(carol, 'vec_emb', [0, 1])", 0.8, 3},
      {"vector_score(carol, 'vec_emb', $q)", 0.6, 4},
      // every cell taken: prepared on each row, still right
      {"vector_score(carol, 'vec_emb', [1, 2], 'dot_product')", 11.0, 4},
      {"vector_score(carol, 'vec_emb', [1, 2], 'dot_product')", 11.0, 4},
      {"vector_score(bob, 'vec_emb', [0, 1])", 1.0, 4},
      {"vector_score(acme, 'vec_emb', [1, 1])", 3.0, 4},
  };
  for (const Case& c : cases) {
    // The text is parsed again for each case, so a cell has to be found by the content of the call
    // and not by the address of its expression.
    const Value v = exec.evaluate_expression(parse_expr(c.text), row);
    ASSERT_TRUE(v.is_float64()) << c.text << " gave " << debug_text(v);
    EXPECT_NEAR(v.as_float64(), c.want, 1e-6) << c.text;
    EXPECT_EQ(filled(), c.cells_after) << c.text;
  }
}

TEST_F(VectorFunctionsTest, RowDependentAndFailedCallsTakeNoCell) {
  CypherExecutor exec(social.graph, params);
  const ResultRow row = base_row();
  // A query element and a metric that read alice.name could change from row to row, so a
  // preparation kept from one row would be wrong for the next.
  for (const char* text : {"vector_score(carol, 'vec_emb', [size(alice.name), 0])",
                           "vector_score(carol, 'vec_emb', [1, 0], alice.name)"}) {
    // Whether these calls succeed is beside the point; the try block lets the test reach the cell
    // check either way. 'Alice', for example, is no metric name.
    try {
      (void)exec.evaluate_expression(parse_expr(text), row);
    } catch (const EngineError&) {
    }
  }
  // The stored vectors have two coordinates, so three are refused when the row is scored.
  EXPECT_THROW((void)exec.evaluate_expression(parse_expr("vector_score(carol, 'vec_emb', [1, 0, 0])"), row),
               EngineError);
  EXPECT_THROW((void)exec.evaluate_expression(parse_expr("vector_score(carol, 'nope', [1, 0])"), row),
               EngineError);
  // A cell may stay empty. One that is filled must have a key and hold the three-element query,
  // which sets it apart from the two-element queries of the other calls.
  for (std::size_t i = 0; i < VectorScoreCache::kCells; ++i) {
    const VectorScoreContext* cell = exec.vector_score_cache.cell(i);
    EXPECT_TRUE(cell == nullptr || cell->key.has_value()) << i;
    // The wrong-length query is prepared (its dimension is a per-row check) but never the missing
    // store or a row-dependent call.
    if (cell != nullptr) EXPECT_EQ(cell->query.size(), 3U);
  }
}

}  // namespace
}  // namespace tovlex::cypher
