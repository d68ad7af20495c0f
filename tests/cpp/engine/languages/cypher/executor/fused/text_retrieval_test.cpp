// MATCH (d:Doc) straight into ORDER BY text_bm25(...) DESC LIMIT k: answered from the text index
// without a row per node, and the check that the index holds every node of the label made once
// per unchanged graph and index rather than once per query.
#include "engine/languages/cypher/executor/fused/text_retrieval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {
namespace text_retrieval_test {

using testing::add_node;
using testing::PropSpec;

constexpr const char* kTop =
    "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', $q) AS s ORDER BY s DESC LIMIT 3";

struct Docs {
  DirGraph g;
  Docs() {
    const char* bodies[] = {"graph engine", "graph graph search", "plain words", "search index",
                            "graph", "nothing here"};
    for (int i = 0; i < 6; ++i)
      add_node(g, "Doc", Value::int64(i), {PropSpec{"body", Value::string(bodies[i])}});
    EXPECT_TRUE(build_node_text_index(g, "Doc", "body", std::nullopt).status);
  }
  // The rows of kTop, planned with the BM25 top-k fused or (`fused` false) left as the plain
  // RETURN, ORDER BY and LIMIT.
  std::vector<std::vector<Value>> rows(const char* q, bool fused = true) const {
    ParamMap params;
    params["q"] = Value::string(q);
    CypherQuery query = parse_query(kTop);
    NameSet disabled;
    if (!fused) disabled.insert("fuse_text_bm25_order_limit");
    run_optimizer_passes(query, DirGraphPlanningView(g), params, disabled, empty_name_set(),
                         empty_name_set());
    EXPECT_EQ(query.clauses.size() == 2 && query.clauses[1].is<Clause::FusedTextBm25TopK>(), fused);
    CypherExecutor exec(g, params);
    return execute_parsed_query(exec, query).rows;
  }
};

TextLabelRouteCounts since(const TextLabelRouteCounts& before) {
  const TextLabelRouteCounts now = text_label_route_counts();
  return TextLabelRouteCounts{now.answers - before.answers,
                              now.coverage_walks - before.coverage_walks};
}

TEST(TextRetrievalOverLabel, AnswersFromTheIndexAndWalksTheLabelOnce) {
  Docs d;
  const TextLabelRouteCounts before = text_label_route_counts();
  for (const char* q : {"graph", "search", "graph search", "absent"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(d.rows(q), d.rows(q, false));
  }
  TextLabelRouteCounts moved = since(before);
  EXPECT_EQ(moved.answers, 4u);
  EXPECT_EQ(moved.coverage_walks, 1u);

  // A committed write moves the graph's change counter: the label is walked again.
  ++d.g.change_counter;
  EXPECT_EQ(d.rows("graph"), d.rows("graph", false));
  moved = since(before);
  EXPECT_EQ(moved.answers, 5u);
  EXPECT_EQ(moved.coverage_walks, 2u);
}

TEST(TextRetrievalOverLabel, ANodeWithoutItsDocumentLeavesTheOrdinaryRoad) {
  Docs d;
  // Another Doc whose body is not text: the label has more nodes than the index has documents.
  add_node(d.g, "Doc", Value::int64(6), {PropSpec{"body", Value::int64(3)}});
  ++d.g.change_counter;
  const TextLabelRouteCounts before = text_label_route_counts();
  EXPECT_EQ(d.rows("graph"), d.rows("graph", false));
  EXPECT_EQ(since(before).answers, 0u);
}

}  // namespace text_retrieval_test
}  // namespace tovlex::cypher
