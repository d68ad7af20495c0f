/*
 * Checks that node references inside values are replaced by the title of the node they point at.
 * The functions under test return a new value only if something had to change, and no value
 * otherwise, so unchanged data can go on being shared. Most tests build a small graph with
 * add_node and go through rebind or result_of, which use a new cache for each call; the cycle and
 * property map tests hold one cache across several calls. Several tests also look at the input
 * afterwards, because it must keep its references.
 */
#include "engine/graph/dir_graph/node_refs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex::noderefs {
namespace {

// The id is null because only titles matter here. A title that refers to a node needs that node's
// index first, so such titles are set afterwards with set_node_title.
std::uint32_t add_node(DirGraph& g, Value title, InlineProps props = {}) {
  return g.backend.add_node(NodeData::inline_node(Value::null(), std::move(title),
                                                  g.interner.intern("T"), std::move(props)));
}

Value map_of(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

// The cache lives for one call. The long chain test changes a title between two calls, and a cache
// kept across them could still answer with the earlier title.
std::optional<Value> rebind(const DirGraph& g, const Value& v) {
  NodeValueCache cache;
  return rebind_value(g, v, cache);
}

// What a value becomes: itself when reported unchanged.
Value result_of(const DirGraph& g, const Value& v) {
  // This hides whether the value was rebuilt or left alone, so tests that care about the
  // difference call rebind directly.
  std::optional<Value> fresh = rebind(g, v);
  return fresh ? *fresh : v;
}

TEST(NodeRefsTest, ReferenceBecomesTheNodesTitle) {
  DirGraph g;
  const std::uint32_t alice = add_node(g, Value::string("Alice"));
  const std::uint32_t untitled = add_node(g, Value::null());
  const std::uint32_t numbered = add_node(g, Value::int64(42));
  const std::uint32_t removed = add_node(g, Value::string("Gone"));

  // A columnar node whose record keeps no title: the store's title column answers.
  const InternedKey city = g.interner.intern("City");
  // One id, one title and one empty property row make up row 0 of the store, the row the columnar
  // node below points to.
  auto store = make_arc<ColumnStore>();
  store.get_mut()->push_id(Value::string("c1"));
  store.get_mut()->push_title(Value::string("Oslo"));
  store.get_mut()->push_row({});
  g.backend.insert_column_store(city, store);
  const std::uint32_t oslo = g.backend.add_node(NodeData::columnar(city, 0));
  // Removed last: a node added later could take over the vacant slot.
  ASSERT_TRUE(g.backend.remove_node(removed).has_value());

  struct Case {
    const char* what;
    std::uint32_t index;
    Value expected;
  };
  // Null is expected for three separate reasons: a null title, a removed node, and index 1000 when
  // only five nodes were ever added.
  const Case cases[] = {
      {"stored title", alice, Value::string("Alice")},
      {"title of another kind", numbered, Value::int64(42)},
      {"no title", untitled, Value::null()},
      {"removed node", removed, Value::null()},
      {"index past every node", 1000, Value::null()},
      {"title from the column store", oslo, Value::string("Oslo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Value> fresh = rebind(g, Value::node_ref(c.index));
    // A reference counts as changed even when it resolves to null, so an absent result here would
    // mean the reference was left in place.
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(*fresh, c.expected);
  }
}

TEST(NodeRefsTest, ValuesWithoutReferencesAreReportedUnchanged) {
  DirGraph g;
  std::vector<Value> ints;
  for (int i = 0; i < 1000; ++i) ints.push_back(Value::int64(i));
  // None of these shapes holds a reference at any depth. The unique id carries a number too, and
  // the node and relationship values carry ids, but none of those may be taken for a reference.
  const Value cases[] = {
      Value::int64(1),
      Value::string("s"),
      Value::null(),
      Value::unique_id(3),
      Value::list(ints),
      map_of({{"a", Value::list({Value::string("x")})}, {"b", Value::int64(2)}}),
      Value::node(NodeValue(1, {"T"}, PropMap::from_entries({{"n", Value::string("v")}}))),
      Value::relationship(RelValue(1, 2, 3, "R", PropMap::from_entries({{"w", Value::int64(1)}}))),
      Value::path(PathValue{{NodeValue(1, {"T"}, PropMap::empty_shared())}, {}}),
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(std::string(v.type_name()));
    EXPECT_FALSE(rebind(g, v).has_value());
  }
}

TEST(NodeRefsTest, ListIsCopiedOnlyAroundTheChangedElement) {
  DirGraph g;
  const std::uint32_t bob = add_node(g, Value::string("Bob"));
  std::vector<Value> items;
  for (int i = 0; i < 20; ++i) items.push_back(Value::int64(i));
  // The reference sits in the middle, so the elements before it and after it both have to be
  // carried over into the new list.
  items[9] = Value::node_ref(bob);
  const Value original = Value::list(items);

  std::vector<Value> expected = items;
  expected[9] = Value::string("Bob");
  EXPECT_EQ(result_of(g, original), Value::list(expected));
  EXPECT_EQ(original.as_list()[9], Value::node_ref(bob)) << "the input is left as it was";
}

TEST(NodeRefsTest, NestedMapsAreRebuiltAlongThePathToTheReferenceOnly) {
  DirGraph g;
  const std::uint32_t ann = add_node(g, Value::string("Ann"));
  // Kept under a name so that the pointer comparison below can tell sharing from an equal copy.
  const Value untouched = map_of({{"k", Value::int64(1)}});
  const Value inner = map_of({{"who", Value::node_ref(ann)}});
  const Value outer = map_of({{"list", Value::list({inner, Value::string("s")})},
                              {"other", untouched}});

  std::optional<Value> fresh = rebind(g, outer);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, map_of({{"list", Value::list({map_of({{"who", Value::string("Ann")}}),
                                                  Value::string("s")})},
                            {"other", untouched}}));
  // The sibling map is shared, not copied; the input's own maps still hold the reference.
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(fresh->as_map()->get("other")->as_map(), untouched.as_map()));
  EXPECT_EQ(*inner.as_map()->get("who"), Value::node_ref(ann));
}

TEST(NodeRefsTest, NodesRelationshipsAndPathsKeepEverythingButTheirProperties) {
  DirGraph g;
  const std::uint32_t ann = add_node(g, Value::string("Ann"));
  // One plain property stands beside the reference, so a rebuild that kept only the replaced entry
  // would be noticed.
  auto props_with_ref = [&] {
    return PropMap::from_entries({{"name", Value::string("n")}, {"ref", Value::node_ref(ann)}});
  };
  auto props_rebound = [] {
    return PropMap::from_entries({{"name", Value::string("n")}, {"ref", Value::string("Ann")}});
  };
  const NodeValue plain(7, {"T"}, PropMap::from_entries({{"x", Value::int64(1)}}));

  EXPECT_EQ(result_of(g, Value::node(NodeValue(3, {"A", "B"}, props_with_ref()))),
            Value::node(NodeValue(3, {"A", "B"}, props_rebound())));

  // The three numbers all differ, so a rebuild that swapped the id with an end, or the two ends
  // with each other, would fail the checks below.
  const RelValue rel(4, 3, 7, "KNOWS", props_with_ref());
  std::optional<Value> fresh_rel = rebind(g, Value::relationship(rel));
  ASSERT_TRUE(fresh_rel.has_value());
  const RelValue& out = fresh_rel->as_rel();
  EXPECT_EQ(out.id, 4u);
  EXPECT_EQ(out.start_id, 3u);
  EXPECT_EQ(out.end_id, 7u);
  EXPECT_EQ(out.rel_type, "KNOWS");
  EXPECT_EQ(*out.properties, *props_rebound());

  // Only the path's relationship holds a reference: its nodes come through as they were.
  const PathValue path{{plain, plain}, {rel}};
  std::optional<Value> fresh_path = rebind(g, Value::path(path));
  ASSERT_TRUE(fresh_path.has_value());
  EXPECT_EQ(fresh_path->as_path().nodes, path.nodes);
  ASSERT_EQ(fresh_path->as_path().rels.size(), 1u);
  EXPECT_EQ(*fresh_path->as_path().rels[0].properties, *props_rebound());
}

TEST(NodeRefsTest, TitlesThatReferBackGiveNullAtTheRepeatedNode) {
  DirGraph g;
  // A node titled by a reference to itself.
  const std::uint32_t self = add_node(g, Value::null());
  g.backend.set_node_title(self, Value::node_ref(self));
  // Resolving the node reads its title, which asks for the node already being resolved; that inner
  // request gives null, and so the whole result is null.
  EXPECT_EQ(result_of(g, Value::node_ref(self)), Value::null());

  // a's title lists b, b's title lists a: the cycle is cut where it closes, whichever end the
  // walk starts from. One cache serves both reads, as for the values of one row.
  const std::uint32_t a = add_node(g, Value::null());
  const std::uint32_t b = add_node(g, Value::null());
  g.backend.set_node_title(a, Value::list({Value::node_ref(b)}));
  g.backend.set_node_title(b, Value::list({Value::string("x"), Value::node_ref(a)}));
  NodeValueCache cache;
  const Value row[] = {Value::node_ref(a), Value::node_ref(b), Value::node_ref(a)};
  std::vector<Value> out;
  // The result is dereferenced unchecked because every entry of the row is a reference and so
  // yields a value.
  for (const Value& v : row) out.push_back(*rebind_value(g, v, cache));
  // From a: its list holds b, b's list holds "x" and a again, which is cut to null, giving [["x",
  // null]]. From b the cut falls on b instead, giving ["x", [null]]. If the cache kept the
  // shortened b met while resolving a, the second read would wrongly give ["x", null].
  const Value a_seen = Value::list({Value::list({Value::string("x"), Value::null()})});
  const Value b_seen = Value::list({Value::string("x"), Value::list({Value::null()})});
  EXPECT_EQ(out[0], a_seen);
  EXPECT_EQ(out[1], b_seen);
  EXPECT_EQ(out[2], a_seen);
}

TEST(NodeRefsTest, LongChainsOfTitlesCompleteWithoutExhaustingTheStack) {
  DirGraph g;
  // Node i is titled by a reference to node i + 1; the last one by a string. Deep enough to
  // outgrow the thread's own stack many times over.
  constexpr std::uint32_t kDepth = 200000;
  std::vector<std::uint32_t> nodes;
  nodes.reserve(kDepth);
  // All nodes are created before any title is set, since node i needs the index of node i + 1.
  for (std::uint32_t i = 0; i < kDepth; ++i) nodes.push_back(add_node(g, Value::null()));
  for (std::uint32_t i = 0; i + 1 < kDepth; ++i) {
    g.backend.set_node_title(nodes[i], Value::node_ref(nodes[i + 1]));
  }
  g.backend.set_node_title(nodes.back(), Value::string("end"));
  EXPECT_EQ(result_of(g, Value::node_ref(nodes.front())), Value::string("end"));

  // Closing the chain into a ring makes every reference a cycle.
  g.backend.set_node_title(nodes.back(), Value::node_ref(nodes.front()));
  // The walk starts at position 100000, runs to the end, wraps to the front and meets its own
  // start there. The null then passes back through every title, as each is a bare reference.
  EXPECT_EQ(result_of(g, Value::node_ref(nodes[kDepth / 2])), Value::null());
}

TEST(NodeRefsTest, PropertyMapRebindingLeavesTheSharedMapAlone) {
  DirGraph g;
  const std::uint32_t ann = add_node(g, Value::string("Ann"));
  const Arc<PropMap> shared = PropMap::from_entries({{"a", Value::node_ref(ann)}});
  // A second holder of the same map, through which a write in place would be visible.
  const Arc<PropMap> other_holder = shared;
  NodeValueCache cache;
  std::optional<Arc<PropMap>> fresh = rebind_prop_map(g, shared, cache);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*(*fresh)->get("a"), Value::string("Ann"));
  EXPECT_EQ(*other_holder->get("a"), Value::node_ref(ann));
  // The cache already holds an answer from the call above, which must not make a map without
  // references look changed.
  EXPECT_FALSE(rebind_prop_map(g, PropMap::from_entries({{"a", Value::int64(1)}}), cache));
}

}  // namespace
}  // namespace tovlex::noderefs
