#include "engine/graph/dir_graph/index_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/mutation/mutation_batch.h"
#include "engine/mutation/write_prologue.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace {

using testing::PropSpec;

// 60 nodes of type T, half inline and half columnar, with "v" drawn from {absent, Null, 1..4,
// "s"} and "w" from {absent, 1, 2}; a few nodes of type U share values so type filtering shows.
DirGraph mixed_graph() {
  DirGraph g;
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % 7;
  };
  MutationBatch b = batch::with_capacity(30);
  for (int i = 0; i < 60; ++i) {
    std::vector<std::pair<std::string, Value>> props;
    const std::uint32_t v = next();
    if (v == 1) props.emplace_back("v", Value::null());
    if (v >= 2 && v <= 5) props.emplace_back("v", Value::int64(v - 1));
    if (v == 6) props.emplace_back("v", Value::string("s"));
    const std::uint32_t w = next() % 3;
    if (w > 0) props.emplace_back("w", Value::int64(w));
    if (i % 2 == 0) {
      std::vector<PropSpec> specs;
      for (auto& [k, val] : props) specs.push_back({k, val});
      testing::add_node(g, "T", Value::int64(i), specs);
    } else {
      PendingNode n;
      n.node_type = "T";
      n.id = Value::int64(i);
      for (auto& [k, val] : props) n.properties.emplace_back(g.interner.intern(k), val);
      batch::push(b, std::move(n), g);
    }
  }
  batch::finish(std::move(b), g);
  testing::add_node(g, "U", Value::int64(100), {{"v", Value::int64(1)}, {"w", Value::int64(1)}});
  return g;
}

std::vector<std::uint32_t> nodes_of(const DirGraph& g, const std::string& type) {
  auto l = g.nodes_of_type(type);
  return l ? l->to_vec() : std::vector<std::uint32_t>{};
}

std::optional<Value> stored(const DirGraph& g, std::uint32_t n, const std::string& name) {
  return g.backend.node_property(n, InternedKey::from_name(name));
}

TEST(IndexBuilders, EqualityIndexMatchesAScan) {
  DirGraph g = mixed_graph();
  const std::uint64_t distinct = build_property_index(g, "T", "v");
  const IndexLayer<Value>& layer = g.property_indices.at(TypePropKey{"T", "v"});

  std::vector<Value> seen;
  for (std::uint32_t n : nodes_of(g, "T"))
    if (auto v = stored(g, n, "v"); v && std::find(seen.begin(), seen.end(), *v) == seen.end())
      seen.push_back(*v);
  EXPECT_EQ(distinct, seen.size());
  for (const Value& value : seen) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t n : nodes_of(g, "T"))
      if (stored(g, n, "v") == value) want.push_back(n);
    const NodeIndexList* got = layer.get(value);
    ASSERT_NE(got, nullptr) << value.type_name();
    EXPECT_EQ(*got, want) << "nodes in type-index order, Null indexed like any value";
  }
  EXPECT_EQ(layer.get(Value::int64(99)), nullptr);
}

TEST(IndexBuilders, RangeIndexMatchesAScan) {
  DirGraph g = mixed_graph();
  build_range_index(g, "T", "v");
  auto got = g.lookup_range_index("T", "v", RangeBound::included(Value::int64(2)),
                                  RangeBound::excluded(Value::int64(4)));
  ASSERT_TRUE(got.has_value());
  std::vector<std::uint32_t> want;
  for (std::uint32_t n : nodes_of(g, "T")) {
    auto v = stored(g, n, "v");
    if (v && v->is_int64() && v->as_int64() >= 2 && v->as_int64() < 4) want.push_back(n);
  }
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(want.empty());
}

TEST(IndexBuilders, CompositeIndexIsKeyedBySortedNamesAndSkipsAllNullTuples) {
  DirGraph g = mixed_graph();
  const std::vector<std::string> asked = {"w", "v"};
  const std::uint64_t distinct = build_composite_index(g, "T", asked);
  ASSERT_TRUE(g.composite_indices.contains(TypePropsKey{"T", {"v", "w"}}));
  EXPECT_FALSE(g.composite_indices.contains(TypePropsKey{"T", {"w", "v"}}));
  const IndexLayer<CompositeKey>& layer = g.composite_indices.at(TypePropsKey{"T", {"v", "w"}});

  std::vector<CompositeKey> tuples;
  std::uint64_t indexed = 0;
  for (std::uint32_t n : nodes_of(g, "T")) {
    CompositeKey t{stored(g, n, "v").value_or(Value::null()),
                   stored(g, n, "w").value_or(Value::null())};
    if (t[0].is_null() && t[1].is_null()) {
      for (const auto& [k, e] : *layer.levels().back()) {
        if (e) {
          EXPECT_EQ(std::count(e->begin(), e->end(), n), 0) << "all-Null node " << n;
        }
      }
      continue;
    }
    ++indexed;
    if (std::find(tuples.begin(), tuples.end(), t) == tuples.end()) tuples.push_back(t);
    const NodeIndexList* list = layer.get(t);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::count(list->begin(), list->end(), n), 1);
  }
  EXPECT_EQ(distinct, tuples.size());
  std::uint64_t total = 0;
  for (const CompositeKey& t : tuples) total += layer.get(t)->size();
  EXPECT_EQ(total, indexed);
}

TEST(IndexBuilders, UniqueSetKeepsFirstHolderAndCountsRepeats) {
  // Three nodes hold Null, two hold 5, one lacks the property.
  DirGraph g;
  for (int i = 0; i < 3; ++i) testing::add_node(g, "T", Value::int64(i), {{"p", Value::null()}});
  const std::uint32_t first5 = testing::add_node(g, "T", Value::int64(3), {{"p", Value::int64(5)}});
  testing::add_node(g, "T", Value::int64(4), {{"p", Value::int64(5)}});
  testing::add_node(g, "T", Value::int64(5));

  EXPECT_EQ(build_property_index(g, "T", "p"), 2u) << "Null and 5";
  const std::vector<std::string> props = {"p"};
  UniqueBuild u = build_unique_index(g, "T", props);
  EXPECT_EQ(u.duplicates, 1u);
  EXPECT_EQ(u.sample, CompositeKey{Value::int64(5)});
  ASSERT_EQ(u.set.size(), 1u);
  EXPECT_EQ(u.set.at(CompositeKey{Value::int64(5)}), first5);

  // A tuple held by three nodes counts twice; a composite constraint needs both values.
  testing::add_node(g, "T", Value::int64(6), {{"p", Value::int64(5)}});
  EXPECT_EQ(build_unique_index(g, "T", props).duplicates, 2u);
  const std::vector<std::string> pair = {"p", "q"};
  EXPECT_EQ(build_unique_index(g, "T", pair).set.size(), 0u);
}

TEST(IndexBuilders, TitleAliasReadsTheTitleAndKeepsTheGivenName) {
  DirGraph g;
  g.title_field_aliases_mut()["T"] = "name";
  const std::uint32_t a = testing::add_node(g, "T", Value::int64(1), {}, Value::string("Ann"));
  testing::add_node(g, "T", Value::int64(2), {}, Value::string("Bo"));
  EXPECT_EQ(build_property_index(g, "T", "name"), 2u);
  const NodeIndexList* got =
      g.property_indices.at(TypePropKey{"T", "name"}).get(Value::string("Ann"));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, std::vector<std::uint32_t>{a});
  EXPECT_EQ(intern_property_name(g, "T", "name").first, "title");
}

TEST(IndexBuilders, UnknownTypeStoresAnEmptyIndex) {
  DirGraph g;
  EXPECT_EQ(build_property_index(g, "Nope", "x"), 0u);
  EXPECT_EQ(build_range_index(g, "Nope", "x"), 0u);
  const std::vector<std::string> props = {"x", "y"};
  EXPECT_EQ(build_composite_index(g, "Nope", props), 0u);
  EXPECT_TRUE(g.property_indices.contains(TypePropKey{"Nope", "x"}));
  EXPECT_TRUE(g.range_indices.contains(TypePropKey{"Nope", "x"}));
  EXPECT_TRUE(g.composite_indices.contains(TypePropsKey{"Nope", {"x", "y"}}));
}

TEST(IndexBuilders, TypeRebuildFollowsChangedValuesAndLeavesSnapshotsAlone) {
  DirGraph g;
  const std::uint32_t a = testing::add_node(g, "T", Value::int64(1), {{"p", Value::int64(1)}});
  build_property_index(g, "T", "p");
  build_range_index(g, "T", "p");
  UniqueIndexMap unique;
  unique[{"T", {"p"}}] = {};
  const DirGraph snapshot(g);

  g.backend.set_node_property(a, InternedKey::from_name("p"), Value::int64(2));
  rebuild_type_indexes(g, "T", &unique);
  EXPECT_EQ(g.property_indices.at(TypePropKey{"T", "p"}).get(Value::int64(1)), nullptr);
  EXPECT_NE(g.property_indices.at(TypePropKey{"T", "p"}).get(Value::int64(2)), nullptr);
  EXPECT_NE(g.range_indices.at(TypePropKey{"T", "p"}).get(Value::int64(2)), nullptr);
  EXPECT_EQ(unique.at({"T", {"p"}}).at(CompositeKey{Value::int64(2)}), a);
  EXPECT_NE(snapshot.property_indices.at(TypePropKey{"T", "p"}).get(Value::int64(1)), nullptr)
      << "the old layer is replaced, not edited";

  // Only the named types' unique sets are rebuilt.
  unique[{"U", {"p"}}] = {};
  testing::add_node(g, "U", Value::int64(2), {{"p", Value::int64(9)}});
  rebuild_unique_indexes(g, {"T"}, unique);
  EXPECT_TRUE(unique.at({"U", {"p"}}).empty());
  rebuild_unique_indexes(g, {"U"}, unique);
  EXPECT_EQ(unique.at({"U", {"p"}}).size(), 1u);
}

TEST(WritePrologue, FirstWriteBuildsDeclaredIndexesOnceAndEveryWriteBumpsTheCounter) {
  Arc<DirGraph> slot = make_arc<DirGraph>();
  {
    DirGraph& g = *slot.get_mut();
    testing::add_node(g, "T", Value::int64(1), {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
    testing::add_node(g, "T", Value::int64(2), {{"a", Value::int64(1)}, {"b", Value::int64(3)}});
    g.declared_indexes.property_index_keys = {{"T", "a"}, {"Empty", "a"}};
    g.declared_indexes.composite_index_keys = {{"T", {"a", "b"}}};
    g.declared_indexes.range_index_keys = {{"T", "b"}};
    g.declared_indexes.index_build_pending = true;
  }

  Arc<DirGraph> reader = slot;  // a snapshot held elsewhere
  const std::uint64_t counter = slot->change_counter;
  DirGraph& g = prepare_graph_for_write(slot);
  EXPECT_FALSE(g.declared_indexes.index_build_pending);
  EXPECT_EQ(g.change_counter, counter + 1);
  EXPECT_EQ(g.property_indices.at(TypePropKey{"T", "a"}).get(Value::int64(1))->size(), 2u);
  EXPECT_TRUE(g.property_indices.contains(TypePropKey{"Empty", "a"}));
  EXPECT_TRUE(g.range_indices.contains(TypePropKey{"T", "b"}));
  EXPECT_TRUE(g.composite_indices.contains(TypePropsKey{"T", {"a", "b"}}));
  EXPECT_EQ(g.declared_indexes, DeclaredIndexes{}) << "the maps are the record once built";
  EXPECT_TRUE(reader->property_indices.empty()) << "the shared snapshot is left as it was";
  EXPECT_TRUE(reader->declared_indexes.index_build_pending);

  g.property_indices.clear();
  DirGraph& again = prepare_graph_for_write(slot);
  EXPECT_TRUE(again.property_indices.empty()) << "the build ran once";
  EXPECT_EQ(again.change_counter, counter + 2);
}

TEST(WritePrologue, AnIndexBuilderFirstSettlesTheOwedBuild) {
  DirGraph g;
  testing::add_node(g, "T", Value::int64(1), {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  g.declared_indexes.property_index_keys = {{"T", "a"}};
  g.declared_indexes.index_build_pending = true;
  build_range_index(g, "T", "b");
  EXPECT_TRUE(g.property_indices.contains(TypePropKey{"T", "a"}));
  EXPECT_TRUE(g.range_indices.contains(TypePropKey{"T", "b"}));
  EXPECT_FALSE(ensure_deferred_indexes(g));

  DirGraph none;
  none.declared_indexes.index_build_pending = true;
  EXPECT_TRUE(ensure_deferred_indexes(none));
  EXPECT_FALSE(none.declared_indexes.index_build_pending);
  EXPECT_TRUE(none.property_indices.empty() && none.composite_indices.empty() &&
              none.range_indices.empty());
}

}  // namespace
}  // namespace tovlex
