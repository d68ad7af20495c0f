#include "engine/mutation/bulk/graph_extend.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "bulk_fixture.h"

namespace tovlex {
namespace graph_extend_test {

using namespace testing;

bulk::ExtendReport extend_ok(DirGraph& target, const DirGraph& source,
                             std::optional<std::string_view> policy = std::nullopt) {
  bulk::ExtendResult r = bulk::extend_graph(target, source, policy);
  if (auto* message = std::get_if<std::string>(&r)) ADD_FAILURE() << *message;
  return std::get<bulk::ExtendReport>(std::move(r));
}

TEST(GraphExtend, ValuesPointingIntoTheSourceArriveAsTitles) {
  DirGraph source;
  const std::uint32_t bob = add_node(source, "P", I(1), {}, S("Bob"));
  // Ordinary properties named id and title do not replace the node's own.
  add_node(source, "P", I(2),
           {{"friend", Value::node_ref(bob)},
            {"gone", Value::node_ref(77)},
            {"many", Value::list({Value::node_ref(bob), I(5)})},
            {"id", S("fake")},
            {"title", S("fake")}},
           S("Ann"));
  DirGraph target;
  const bulk::ExtendReport r = extend_ok(target, source);
  EXPECT_EQ(r.nodes_created, 2u);
  EXPECT_EQ(r.node_types_merged, 1u);
  // The reference to a missing node arrives as Null, which the dump leaves out.
  EXPECT_EQ(dump(target), (std::vector<std::string>{
                              R"(P(1)|"Bob"|)", R"(P(2)|"Ann"|friend="Bob",many=["Bob", 5],)"}));
}

TEST(GraphExtend, EdgesAndLabelsMergeOnceEach) {
  DirGraph source;
  const std::uint32_t a = add_node(source, "P", I(1), {}, S("a"));
  const std::uint32_t b = add_node(source, "Q", I(1), {}, S("b"));
  const InternedKey r_key = source.interner.intern("R");
  source.backend.add_edge(a, b, EdgeData(r_key, {{source.interner.intern("w"), I(3)}}));
  source.backend.add_edge(a, b, EdgeData(r_key, {}));
  source.add_node_label(a, source.interner.intern("Vip"));
  source.add_node_label(a, source.interner.intern("Old"));

  DirGraph target;
  add_node(target, "P", I(1), {}, S("a0"));
  target.add_node_label(0, target.interner.intern("Vip"));
  bulk::ExtendReport r = extend_ok(target, source);
  EXPECT_EQ(r.nodes_created, 1u);
  EXPECT_EQ(r.nodes_updated, 1u);
  EXPECT_EQ(r.edges_created, 1u);
  EXPECT_EQ(r.connection_types_merged, 1u);
  EXPECT_EQ(r.labels_unioned, 1u);
  EXPECT_EQ(read_rows(target, "MATCH (n:P) RETURN labels(n)"),
            (std::vector<std::vector<std::string>>{{R"(["P", "Old", "Vip"])"}}));

  // A second merge of the same source matches everything it merged before.
  r = extend_ok(target, source);
  EXPECT_EQ(r.nodes_created, 0u);
  EXPECT_EQ(r.edges_created, 0u);
  EXPECT_EQ(r.labels_unioned, 0u);
}

}  // namespace graph_extend_test
}  // namespace tovlex
