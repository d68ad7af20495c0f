#include "engine/mutation/bulk/graph_extend.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/node_write_fixture.h"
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

// How the nodes of one source are stored: rows of their type's column store ("c") or records
// holding their own properties ("i"), in node order, alternating between types P and Q.
struct StorageCase {
  const char* name;
  const char* layout;
};

class GraphExtendStorage : public ::testing::TestWithParam<StorageCase> {};

// A merge into an empty graph reads back every node, property and relationship the source
// holds, however its nodes are stored and whichever kinds its columns have.
TEST_P(GraphExtendStorage, MergeIntoAnEmptyGraphReadsBackTheSource) {
  const std::string layout = GetParam().layout;
  WrittenGraph source;
  std::vector<std::uint32_t> nodes;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const std::string type = i % 2 == 0 ? "P" : "Q";
    const auto id = static_cast<std::int64_t>(i / 2 + 1);
    // Every kind of column (lists are kept as values); each property missing from some nodes.
    NodeWriteProperties props;
    if (i % 3 != 0) props.emplace("n", I(id * 10));
    if (i % 4 != 1) props.emplace("f", F(0.5 * static_cast<double>(i)));
    if (i % 2 == 0) props.emplace("s", S("s" + std::to_string(i)));
    if (i % 3 != 2) props.emplace("b", B(i % 2 == 1));
    if (i % 5 != 4) props.emplace("d", Value::date_time(Date{static_cast<std::int32_t>(i * 40)}));
    if (i % 4 != 3) props.emplace("list", Value::list({I(static_cast<std::int64_t>(i)), S("m")}));
    if (i == 3) props.emplace("late", I(3));
    const Value title = S("t" + std::to_string(i));
    if (layout[i] == 'c') {
      nodes.push_back(source.create(type, I(id), std::move(props), title));
    } else {
      std::vector<PropSpec> specs;
      for (auto& [name, v] : props) specs.push_back({name, v});
      nodes.push_back(add_node(source.g, type, I(id), std::move(specs), title));
    }
  }
  const InternedKey r_key = source.g.interner.intern("R");
  const InternedKey w_key = source.g.interner.intern("w");
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
    source.g.backend.add_edge(nodes[i], nodes[i + 1],
                              EdgeData(r_key, {{w_key, I(static_cast<std::int64_t>(i))}}));

  DirGraph target;
  const bulk::ExtendReport r = extend_ok(target, source.g);
  EXPECT_EQ(r.nodes_created, layout.size());
  EXPECT_EQ(r.edges_created, layout.size() - 1);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(dump(target), dump(source.g));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GraphExtendStorage,
    ::testing::Values(StorageCase{"AllInColumnStores", "cccccccccc"},
           StorageCase{"AllInRecords", "iiiiiiiiii"},
           StorageCase{"RecordsFirst", "iiiicccccc"},
           StorageCase{"ColumnStoresFirst", "cccccciiii"},
           StorageCase{"Interleaved", "ccciicccic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphExtend, ReferencesInAColumnStoreArriveAsTitles) {
  WrittenGraph source;
  const std::uint32_t bob = source.create("P", I(1), {}, S("Bob"));
  source.create("P", I(2), {{"friend", Value::node_ref(bob)}}, S("Ann"));
  source.create("P", I(3), {{"friend", Value::node_ref(77)}}, Value::node_ref(bob));
  source.create("P", I(4), {{"many", Value::list({Value::node_ref(bob), I(5)})}}, S("Di"));
  DirGraph target;
  extend_ok(target, source.g);
  // The reference to a missing node arrives as Null, which the dump leaves out.
  EXPECT_EQ(dump(target),
            (std::vector<std::string>{R"(P(1)|"Bob"|)", R"(P(2)|"Ann"|friend="Bob",)",
                                      R"(P(3)|"Bob"|)", R"(P(4)|"Di"|many=["Bob", 5],)"}));
}

}  // namespace graph_extend_test
}  // namespace tovlex
