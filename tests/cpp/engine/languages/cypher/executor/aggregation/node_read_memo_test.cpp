#include "engine/languages/cypher/executor/aggregation/node_read_memo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace node_read_memo_test {

using namespace tovlex::cypher::testing;

// Reads node properties from the fake's table, counting each read; a node without an entry
// reads nothing of its own, so the memo must evaluate the expression instead.
class GraphContext : public FakeAggregationContext {
 public:
  std::optional<Value> node_property(std::uint32_t node, std::string_view name) override {
    auto it = node_props.find({node, std::string(name)});
    if (it == node_props.end()) return std::nullopt;
    ++graph_reads;
    return it->second;
  }
  int graph_reads = 0;
};

// Node indexes on both sides of the bound below which values are kept in a table by index, and
// repeated in and out of order: every value is the evaluator's, and each node's property is
// read once.
TEST(NodeReadMemo, ReadsEachNodeOnceWhateverItsIndex) {
  GraphContext ctx;
  const std::vector<std::uint32_t> nodes = {3, 300000, 3, 7, 1u << 20, 300000, 7, 0, 3};
  for (std::uint32_t n : nodes) ctx.node_props[{n, "x"}] = Value::int64(n % 1000);
  ctx.node_props[{0, "x"}] = Value::string("a");
  ctx.node_props[{5, "y"}] = Value::float64(0.5);
  const Expression expr = Expression::Add{prop("n", "x"), prop("m", "y")};
  auto memo = NodeReadMemo::compile(expr);
  ASSERT_TRUE(memo);
  GraphContext plain;
  plain.node_props = ctx.node_props;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ResultRow row;
    row.bind_node("n", nodes[i]);
    row.bind_node("m", i % 2 == 0 ? 5 : 6);  // node 6 has no y: null, read by the evaluator
    EXPECT_EQ(debug_text(memo->evaluate(ctx, row)), debug_text(plain.evaluate(expr, row))) << i;
  }
  EXPECT_EQ(ctx.graph_reads, 6);  // five distinct nodes' x, node 5's y
}

}  // namespace node_read_memo_test
}  // namespace tovlex::cypher
