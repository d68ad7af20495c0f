#include "engine/languages/cypher/executor/relationship_reads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/util/error.h"
#include "read_fixture.h"

namespace tovlex::cypher {
namespace relationship_reads_test {

using read_fixture::ReadGraph;
using Op = EdgeFilterPredicate::Op;
using P = EdgeFilterPredicate;

std::string show(const Value& v) { return std::string(v.type_name()) + ":" + v.to_display_string(); }

EdgeRef edge_ref(const DirGraph& g, std::uint32_t e) {
  auto ends = g.backend.edge_endpoints(e);
  const EdgeData* d = g.backend.edge_record(e);
  return EdgeRef{e, ends->first, ends->second, d->connection_type, d};
}

// The fixture's graph over each in-memory backend variant.
std::vector<std::pair<std::string, DirGraph>> backend_variants(const ReadGraph& f) {
  const Arc<MemoryGraph> base = std::get<Arc<MemoryGraph>>(f.g.backend.variant());
  std::vector<std::pair<std::string, DirGraph>> out;
  auto with = [&](std::string name, GraphBackend b) {
    DirGraph g(f.g);
    g.backend = std::move(b);
    out.emplace_back(std::move(name), std::move(g));
  };
  with("memory", GraphBackend::memory(base));
  with("forked", GraphBackend::forked(base));
  MappedGraph mapped = MappedGraph::from_graph(base->graph);
  mapped.column_stores = base->column_stores;
  with("mapped", GraphBackend::mapped(make_arc<MappedGraph>(std::move(mapped))));
  with("recording", GraphBackend::recording(GraphBackend::memory(base)));
  return out;
}

TEST(RelationshipValueTest, ValueLeavesOutProvenanceAndKeepsIncarnation) {
  ReadGraph f;
  const RelationshipIncarnation stamp{42, 3};
  for (auto& [name, g] : backend_variants(f)) {
    SCOPED_TRACE(name);
    std::optional<RelValue> r = relationship_value_for_slot(g, f.knows, stamp);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, f.knows);
    EXPECT_EQ(r->start_id, f.ann);
    EXPECT_EQ(r->end_id, f.bee);
    EXPECT_EQ(r->rel_type, "KNOWS");
    std::vector<std::string> names;
    for (const PropEntry& e : *r->properties) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"since", "weight"}));
    EXPECT_EQ(r->incarnation, stamp);
    // The stamps are still readable one by one.
    EXPECT_EQ(relationship_property_value(g, EdgeBinding{std::nullopt, f.ann, f.bee, f.knows},
                                          "git_sha"),
              Value::string("abc"));
    // A vacated slot and a slot past the table give nothing.
    EXPECT_EQ(relationship_value_for_slot(g, f.gone, std::nullopt), std::nullopt);
    EXPECT_EQ(relationship_value_for_slot(g, 9999, std::nullopt), std::nullopt);
  }
}

TEST(RelationshipValueTest, StoredKeyWithoutNameIsSkippedAndUnnamedTypeIsFatal) {
  ReadGraph f;
  const std::uint32_t odd = f.g.backend.add_edge(
      f.ann, f.bee,
      EdgeData(f.g.interner.intern("KNOWS"), {{InternedKey::from_name("unnamed"), Value::int64(1)},
                                              {f.g.interner.intern("kept"), Value::int64(2)}}));
  std::optional<RelValue> r = relationship_value_for_slot(f.g, odd, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->properties->size(), 1u);
  EXPECT_NE(r->properties->get("kept"), nullptr);

  const std::uint32_t ghost =
      f.g.backend.add_edge(f.ann, f.bee, EdgeData(InternedKey::from_name("GHOST_TYPE")));
  EXPECT_THROW(relationship_value_for_slot(f.g, ghost, std::nullopt), InternalError);
  EXPECT_THROW(relationship_property_value(f.g, EdgeBinding{std::nullopt, 0, 0, ghost}, "x"),
               InternalError);
}

TEST(RelationshipPropertyTest, StoredValuesThenBuiltInFields) {
  ReadGraph f;
  struct Case {
    std::uint32_t edge;
    const char* name;
    Value expected;
  };
  const Case cases[] = {
      {f.knows, "weight", Value::float64(2.5)},
      {f.knows, "modified_by", Value::string("me")},
      {f.knows, "id", Value::int64(f.knows)},
      {f.lives, "id", Value::int64(f.lives)},
      {f.knows, "type", Value::string("KNOWS")},
      {f.knows, "connection_type", Value::string("KNOWS")},
      // End-node ids keep their kind: a text id stays text, an integer id an integer.
      {f.knows, "start", Value::string("p-ann")},
      {f.knows, "start_id", Value::string("p-ann")},
      {f.knows, "end", Value::int64(7)},
      {f.knows, "end_id", Value::int64(7)},
      {f.lives, "end", Value::string("c0")},
      // A stored Null does not hide a built-in field, and reads as Null otherwise.
      {f.nulls, "type", Value::string("KNOWS")},
      {f.nulls, "weight", Value::null()},
      {f.knows, "unknown", Value::null()},
      // Gone relationships read as Null.
      {f.gone, "type", Value::null()},
      {9999, "id", Value::null()},
  };
  for (auto& [variant, g] : backend_variants(f)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(variant + " " + std::to_string(c.edge) + "." + c.name);
      const Value got = relationship_property_value(g, EdgeBinding{std::nullopt, 0, 0, c.edge},
                                                    c.name);
      EXPECT_EQ(show(got), show(c.expected));
    }
  }
}

TEST(RelationshipAdjacencyTest, DirectionsTypesAndVacantNodes) {
  ReadGraph f;
  const InternedKey knows = InternedKey::from_name("KNOWS");
  auto walk = [&](const DirGraph& g, std::uint32_t node, tovlex::Direction d, bool typed) {
    std::vector<std::uint32_t> out;
    TypedEdgeCursor c = edges_directed_typed(g.backend, node, d, typed, knows);
    while (auto e = c.next()) out.push_back(e->edge);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::uint32_t>;
  for (auto& [variant, g] : backend_variants(f)) {
    SCOPED_TRACE(variant);
    EXPECT_EQ(walk(g, f.ann, tovlex::Direction::Outgoing, false), (V{f.knows, f.lives}));
    EXPECT_EQ(walk(g, f.ann, tovlex::Direction::Outgoing, true), (V{f.knows}));
    EXPECT_EQ(walk(g, f.ann, tovlex::Direction::Incoming, false), (V{f.nulls}));
    EXPECT_EQ(walk(g, f.bee, tovlex::Direction::Outgoing, false), (V{f.nulls}));
    EXPECT_EQ(walk(g, f.deleted_node, tovlex::Direction::Outgoing, false), V{});
    EXPECT_EQ(walk(g, 9999, tovlex::Direction::Incoming, false), V{});
  }
}

// Where the graph holds a type's table, a typed walk reads the node's slice of it: the same
// relationships, ends, records and order as the walk of the node's list, in both directions,
// with parallel relationships, self loops, other types between them, and after removals and
// re-added relationships that took vacated slots (the table no longer follows the lists then).
TEST(RelationshipAdjacencyTest, TypedWalksReadTheTypeTableInTheListsOrder) {
  DirGraph g;
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 6; ++i)
    nodes.push_back(read_fixture::add_inline(g, "N", Value::int64(i), Value::null()));
  const InternedKey f = g.interner.intern("F");
  const InternedKey other = g.interner.intern("G");
  std::vector<std::uint32_t> edges;
  auto link = [&](int a, int b, const char* type) {
    edges.push_back(read_fixture::add_edge(g, nodes[a], nodes[b], type,
                                           {{"k", Value::int64(static_cast<std::int64_t>(edges.size()))}}));
  };
  link(0, 1, "F");
  link(0, 1, "F");  // a parallel relationship
  link(0, 2, "G");
  link(0, 0, "F");  // a self loop
  link(2, 0, "F");
  link(0, 3, "G");
  link(0, 4, "F");
  link(5, 0, "F");
  link(3, 4, "F");

  // (edge, source, target, type, record) of every step of a walk, in its order.
  using Step = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const EdgeData*>;
  auto walk = [&](const DirGraph& graph, std::uint32_t node, tovlex::Direction d) {
    std::vector<Step> out;
    TypedEdgeCursor c = edges_directed_typed(graph.backend, node, d, true, f);
    while (auto e = c.next())
      out.emplace_back(e->edge, e->source, e->target, e->connection_type.value, e->data);
    return out;
  };
  // The same from the node's whole list, narrowed to the type here.
  auto listed = [&](const DirGraph& graph, std::uint32_t node, tovlex::Direction d) {
    std::vector<Step> out;
    EdgeCursor c = graph.backend.edges_directed(node, d);
    while (auto e = c.next())
      if (e->connection_type == f)
        out.emplace_back(e->edge, e->source, e->target, e->connection_type.value, e->data);
    return out;
  };
  auto check_all = [&](const DirGraph& graph) {
    for (std::uint32_t n : nodes)
      for (tovlex::Direction d : {tovlex::Direction::Outgoing, tovlex::Direction::Incoming}) {
        SCOPED_TRACE(::testing::Message() << "node " << n << " outgoing " << (d == tovlex::Direction::Outgoing));
        EXPECT_EQ(walk(graph, n, d), listed(graph, n, d));
      }
  };
  auto with_table = [&](const DirGraph& graph, bool reordered) {
    ASSERT_TRUE(shared_type_adjacency(graph.backend, f).has_value());
    ASSERT_TRUE(shared_type_adjacency(graph.backend, other).has_value());
    const Arc<TypeAdjacency> table = *built_type_adjacency(graph.backend, f);
    if (!reordered) {
      EXPECT_TRUE(table->outgoing.descending_is_list_order);
    }
    check_all(graph);
  };

  const std::vector<Step> first_out = listed(g, nodes[0], tovlex::Direction::Outgoing);
  ASSERT_EQ(first_out.size(), 4u);
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    DirGraph graph(g);
    if (mapped) {
      const Arc<MemoryGraph> base = std::get<Arc<MemoryGraph>>(g.backend.variant());
      graph.backend = GraphBackend::mapped(make_arc<MappedGraph>(MappedGraph::from_graph(base->graph)));
    } else {
      graph.backend = GraphBackend::memory(make_arc<MemoryGraph>(
          MemoryGraph::from_graph(std::get<Arc<MemoryGraph>>(g.backend.variant())->graph)));
    }
    check_all(graph);
    with_table(graph, false);
    // A write empties the table; the walks read the lists until it is built again.
    ASSERT_TRUE(graph.backend.remove_edge(edges[1]).has_value());
    ASSERT_TRUE(graph.backend.remove_edge(edges[4]).has_value());
    EXPECT_FALSE(built_type_adjacency(graph.backend, f).has_value());
    check_all(graph);
    // Re-added relationships take the vacated slots: a list's newest entry has a low slot.
    read_fixture::add_edge(graph, nodes[0], nodes[5], "F");
    read_fixture::add_edge(graph, nodes[4], nodes[0], "F");
    read_fixture::add_edge(graph, nodes[0], nodes[1], "F");
    check_all(graph);
    with_table(graph, true);
    EXPECT_EQ(walk(graph, nodes[0], tovlex::Direction::Outgoing).size(), 5u);
  }
}

// A typed walk through a node whose list holds mostly other types counts the entries it passes
// over: the type's table is built once the thread's walks of it passed over enough of them, and
// not for a walk of a handful; walks of a type that fills its nodes' lists never build it. A
// write empties the table and the walks start counting again.
TEST(RelationshipAdjacencyTest, WalksPastOtherTypesBuildTheTypeTable) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    DirGraph g;
    const std::uint32_t hub = read_fixture::add_inline(g, "Hub", Value::int64(0), Value::null());
    std::vector<std::uint32_t> near;
    for (int i = 0; i < 4; ++i) {
      near.push_back(read_fixture::add_inline(g, "City", Value::int64(i + 1), Value::null()));
      read_fixture::add_edge(g, near.back(), hub, "PART_OF");
    }
    // Many relationships of another type into the hub, after and between the few of the type.
    const std::uint32_t noise = read_fixture::add_inline(g, "Post", Value::int64(99), Value::null());
    for (int i = 0; i < 3000; ++i) read_fixture::add_edge(g, noise, hub, "IN");
    read_fixture::add_edge(g, near[0], hub, "PART_OF");
    for (int i = 0; i < 3000; ++i) read_fixture::add_edge(g, noise, hub, "IN");
    const InternedKey part_of = g.interner.intern("PART_OF");
    const InternedKey in = g.interner.intern("IN");
    DirGraph graph(g);
    const Arc<MemoryGraph> base = std::get<Arc<MemoryGraph>>(g.backend.variant());
    graph.backend = mapped ? GraphBackend::mapped(make_arc<MappedGraph>(MappedGraph::from_graph(base->graph)))
                           : GraphBackend::memory(make_arc<MemoryGraph>(MemoryGraph::from_graph(base->graph)));
    auto walk = [&](std::uint32_t node, tovlex::Direction d, InternedKey type) {
      std::vector<std::uint32_t> out;
      TypedEdgeCursor c = edges_directed_typed(graph.backend, node, d, true, type);
      while (auto e = c.next()) out.push_back(e->edge);
      return out;
    };
    auto listed = [&](std::uint32_t node, tovlex::Direction d, InternedKey type) {
      std::vector<std::uint32_t> out;
      EdgeCursor c = graph.backend.edges_directed(node, d);
      while (auto e = c.next())
        if (e->connection_type == type) out.push_back(e->edge);
      return out;
    };
    // Walks of the outgoing lists of the cities pass over nothing; a walk of the type that fills
    // the hub's list passes over a few.
    for (int round = 0; round < 3; ++round) {
      for (std::uint32_t c : near) EXPECT_EQ(walk(c, tovlex::Direction::Outgoing, part_of).size(), c == near[0] ? 2u : 1u);
      EXPECT_EQ(walk(hub, tovlex::Direction::Incoming, in).size(), 6000u);
    }
    EXPECT_FALSE(built_type_adjacency(graph.backend, part_of).has_value());
    EXPECT_FALSE(built_type_adjacency(graph.backend, in).has_value());
    // One walk of the hub for the few passes over 6,000 entries of the other type: the table is
    // built, and the walk after it reads it, in the list's order.
    const std::vector<std::uint32_t> want = listed(hub, tovlex::Direction::Incoming, part_of);
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(walk(hub, tovlex::Direction::Incoming, part_of), want);
    ASSERT_TRUE(built_type_adjacency(graph.backend, part_of).has_value());
    EXPECT_EQ(walk(hub, tovlex::Direction::Incoming, part_of), want);
    EXPECT_FALSE(built_type_adjacency(graph.backend, in).has_value());
    // A write empties it; the next walk reads the list, with the new relationship, and its
    // 6,000 entries passed over pay for the table again.
    read_fixture::add_edge(graph, near[2], hub, "PART_OF");
    EXPECT_FALSE(built_type_adjacency(graph.backend, part_of).has_value());
    const std::vector<std::uint32_t> after = listed(hub, tovlex::Direction::Incoming, part_of);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(walk(hub, tovlex::Direction::Incoming, part_of), after);
    ASSERT_TRUE(built_type_adjacency(graph.backend, part_of).has_value());
    EXPECT_EQ(walk(hub, tovlex::Direction::Incoming, part_of), after);
  }
}

TEST(RelationshipFilterTest, OrderingPredicates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value left;
    Value right;
    tovlex::Truth gt, ge, lt, le;
  };
  const tovlex::Truth T = tovlex::Truth::True, F = tovlex::Truth::False, U = tovlex::Truth::Unknown;
  const Case cases[] = {
      {Value::int64(3), Value::float64(2.5), T, T, F, F},
      {Value::int64(2), Value::float64(2.0), F, T, F, T},
      {Value::string("b"), Value::string("a"), T, T, F, F},
      {Value::string("b"), Value::int64(1), U, U, U, U},
      {Value::float64(nan), Value::int64(1), F, F, F, F},
      {Value::boolean(true), Value::boolean(false), T, T, F, F},
      {Value::string("2024-05-01"), Value::date_time(*Date::from_civil(2024, 1, 1)), T, T, F, F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.left) + " vs " + show(c.right));
    EXPECT_EQ(value_gt(c.left, c.right), c.gt);
    EXPECT_EQ(value_ge(c.left, c.right), c.ge);
    EXPECT_EQ(value_lt(c.left, c.right), c.lt);
    EXPECT_EQ(value_le(c.left, c.right), c.le);
  }
}

TEST(RelationshipFilterTest, PropertyTests) {
  const tovlex::Truth T = tovlex::Truth::True, F = tovlex::Truth::False, U = tovlex::Truth::Unknown;
  struct Case {
    Value property;
    Op op;
    Value constant;
    tovlex::Truth expected;
  };
  const Case cases[] = {
      {Value::null(), Op::Eq, Value::int64(1), U},
      {Value::null(), Op::Ne, Value::int64(1), U},
      {Value::null(), Op::StartsWith, Value::string("a"), U},
      {Value::int64(2), Op::Eq, Value::float64(2.0), T},
      {Value::int64(2), Op::Ne, Value::float64(2.0), F},
      {Value::string("2"), Op::Eq, Value::int64(2), F},
      {Value::string("2"), Op::Ne, Value::int64(2), T},
      {Value::float64(2.5), Op::Ge, Value::int64(2), T},
      {Value::float64(2.5), Op::Lt, Value::int64(2), F},
      {Value::string("abc"), Op::StartsWith, Value::string("ab"), T},
      {Value::string("abc"), Op::EndsWith, Value::string("ab"), F},
      {Value::string("abc"), Op::Contains, Value::string("b"), T},
      {Value::string("ABC"), Op::Contains, Value::string("b"), F},
      {Value::int64(123), Op::StartsWith, Value::string("1"), F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.property) + " op " + std::to_string(static_cast<int>(c.op)) + " " +
                 show(c.constant));
    EXPECT_EQ(edge_property_truth(c.property, c.op, c.constant), c.expected);
  }
}

TEST(RelationshipFilterTest, TreesAreThreeValued) {
  ReadGraph f;
  const P weight_gt_1 = P::Property{"weight", Op::Gt, Value::int64(1)};
  const P knows_type = P::TypeIn{{InternedKey::from_name("LIKES"), InternedKey::from_name("KNOWS")}};
  auto neg = [](P p) { return P(P::Not{Box<P>(std::move(p))}); };
  struct Case {
    const char* what;
    std::uint32_t edge;
    P predicate;
    std::optional<std::uint32_t> peer;
    tovlex::Truth expected;
  };
  const tovlex::Truth T = tovlex::Truth::True, F = tovlex::Truth::False, U = tovlex::Truth::Unknown;
  const Case cases[] = {
      {"property", f.knows, weight_gt_1, std::nullopt, T},
      // weight is stored as Null on `nulls`: unknown, and NOT keeps it unknown.
      {"null property", f.nulls, weight_gt_1, std::nullopt, U},
      {"not null property", f.nulls, neg(weight_gt_1), std::nullopt, U},
      {"not true", f.knows, neg(weight_gt_1), std::nullopt, F},
      {"or unknown true", f.nulls, P::Or{{weight_gt_1, knows_type}}, std::nullopt, T},
      {"or unknown false", f.nulls, P::Or{{weight_gt_1, P::False{}}}, std::nullopt, U},
      {"and unknown false", f.nulls, P::And{{weight_gt_1, P::False{}}}, std::nullopt, F},
      {"and unknown true", f.nulls, P::And{{weight_gt_1, P::True{}}}, std::nullopt, U},
      {"type in", f.knows, knows_type, std::nullopt, T},
      {"type not in", f.lives, knows_type, std::nullopt, F},
      // A stored Null under a built-in name reads the built-in.
      {"type property", f.nulls, P::Property{"type", Op::Eq, Value::string("KNOWS")},
       std::nullopt, T},
      {"start is peer", f.knows, P::StartNodeIsPeer{}, f.ann, T},
      {"end is peer", f.knows, P::EndNodeIsPeer{}, f.ann, F},
      {"unbound peer", f.knows, P::StartNodeIsPeer{}, std::nullopt, U},
      {"fixed end", f.knows, P::EndNodeIs{f.bee}, std::nullopt, T},
      {"fixed start", f.knows, P::StartNodeIs{f.bee}, std::nullopt, F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EdgeRef rel = edge_ref(f.g, c.edge);
    EXPECT_EQ(edge_filter_truth(f.g, c.predicate, rel, rel.data->properties, c.peer), c.expected);
    EXPECT_EQ(edge_filter_passes(f.g, c.predicate, rel, rel.data->properties, c.peer),
              c.expected == tovlex::Truth::True);
  }
}

}  // namespace
}  // namespace tovlex::cypher
