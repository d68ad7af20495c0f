// The per-type adjacency table checked against a plain construction of it: one list of edge
// indices per node, gathered by walking the edge slots, on random graphs with several types,
// vacant and reused edge and node slots, self-loops, parallel edges, nodes without an edge of
// the type, a type without edges, a rare type among many nodes, and slot arrays kept in files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/slot_allocator.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace type_adjacency_build_test {

using namespace testing_backend;

const InternedKey kCommon = key("COMMON");
const InternedKey kMiddle = key("MIDDLE");
const InternedKey kRare = key("RARE");
const InternedKey kAbsent = key("ABSENT");
// The nodes are of two types, so that the peers' types the table keeps tell them apart.
const InternedKey kCompany = key("Company");

// The table as the obvious construction gives it.
TypeAdjacency reference_adjacency(const NodeGraph& g, InternedKey type) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> lists[2];
  for (std::uint32_t e = 0; e < g.edge_slot_count(); ++e) {
    const EdgeData* w = g.edge_weight(e);
    if (w == nullptr || w->connection_type != type) continue;
    const auto ends = *g.edge_endpoints(e);
    lists[0][ends.first].push_back(e);
    lists[1][ends.second].push_back(e);
  }
  TypeAdjacency adj;
  for (int side = 0; side < 2; ++side) {
    AdjacencyCsr& csr = side == 0 ? adj.outgoing : adj.incoming;
    CountMap& counts = side == 0 ? adj.by_source : adj.by_target;
    const Direction dir = side == 0 ? Direction::Outgoing : Direction::Incoming;
    csr.offsets.push_back(0);
    csr.descending_is_list_order = true;
    for (const auto& [node, list] : lists[side]) {
      csr.nodes.push_back(node);
      for (std::uint32_t e : list) {
        csr.edges.push_back(e);
        const auto ends = *g.edge_endpoints(e);
        csr.peers.push_back(side == 0 ? ends.second : ends.first);
      }
      csr.offsets.push_back(static_cast<std::uint32_t>(csr.edges.size()));
      counts[node] = list.size();
      // The type's part of the node's own list, newest first.
      std::vector<std::uint32_t> own;
      for (std::uint32_t e = g.first_edge(node, dir); e != kNoIndex;
           e = g.edge_links()[e].next[static_cast<int>(dir)])
        if (g.edge_weight(e)->connection_type == type) own.push_back(e);
      if (!std::equal(own.begin(), own.end(), list.rbegin(), list.rend()))
        csr.descending_is_list_order = false;
    }
    if (!csr.nodes.empty() && csr.nodes.back() / 8 < csr.nodes.size()) {
      csr.place.assign(csr.nodes.back() + 1, 0);
      for (std::size_t k = 0; k < csr.nodes.size(); ++k)
        csr.place[csr.nodes[k]] = static_cast<std::uint32_t>(k + 1);
    }
  }
  return adj;
}

void expect_same(const NodeGraph& graph, const TypeAdjacency& got, const TypeAdjacency& want,
                 const std::string& what) {
  for (int side = 0; side < 2; ++side) {
    const AdjacencyCsr& g = side == 0 ? got.outgoing : got.incoming;
    const AdjacencyCsr& w = side == 0 ? want.outgoing : want.incoming;
    const std::string at = what + (side == 0 ? " outgoing" : " incoming");
    EXPECT_EQ(g.nodes, w.nodes) << at;
    EXPECT_EQ(g.offsets, w.offsets) << at;
    EXPECT_EQ(g.edges, w.edges) << at;
    EXPECT_EQ(g.peers, w.peers) << at;
    EXPECT_EQ(g.place, w.place) << at;
    EXPECT_EQ(g.descending_is_list_order, w.descending_is_list_order) << at;
    // Every node's slice, key node or not, past the last one too.
    for (std::uint32_t n = 0; n < graph.node_slot_count() + 2; ++n) {
      const auto [first, end] = g.range_of(n);
      const auto it = std::lower_bound(w.nodes.begin(), w.nodes.end(), n);
      if (it != w.nodes.end() && *it == n) {
        const std::size_t k = it - w.nodes.begin();
        EXPECT_EQ(first, w.offsets[k]) << at << " node " << n;
        EXPECT_EQ(end, w.offsets[k + 1]) << at << " node " << n;
      } else {
        EXPECT_EQ(first, end) << at << " node " << n << " has no edges of the type";
      }
    }
    // Each peer's type, as the table keeps it beside the peer.
    ASSERT_EQ(g.peer_type_codes.size(), g.peers.size()) << at;
    for (std::uint32_t k = 0; k < g.peers.size(); ++k) {
      EXPECT_EQ(g.peer_type(k), graph.node_weight(g.peers[k])->node_type) << at << " peer " << k;
    }
  }
  EXPECT_EQ(got.by_source, want.by_source) << what;
  EXPECT_EQ(got.by_target, want.by_target) << what;
}

struct Shape {
  const char* name;
  std::uint32_t nodes;
  std::uint32_t edges;
  double self_loop;  // chance an edge is a self-loop
  double repeat;     // chance an edge repeats the previous edge's ends
  double removed;    // share of edges removed before the second batch
  std::uint32_t nodes_removed;
  bool hub;          // most edges leave or reach a few nodes
};

// Builds the graph in two batches: the second takes the slots the removals vacated.
template <class G>
void grow(G& g, const Shape& s, std::mt19937& rng) {
  auto add_nodes = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i)
      g.add_node(NodeData::inline_node(Value::int64(i), Value::null(), i % 3 == 0 ? kCompany : kPerson));
  };
  auto live_node = [&]() {
    std::uniform_int_distribution<std::uint32_t> pick(0, g.graph.node_slot_count() - 1);
    for (;;) {
      std::uint32_t n = pick(rng);
      if (s.hub && rng() % 4 != 0) n %= 3;
      if (g.graph.contains_node(n)) return n;
    }
  };
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uint32_t last_a = 0, last_b = 0;
  auto add_edges = [&](std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint32_t a, b;
      if (k > 0 && chance(rng) < s.repeat && g.graph.contains_node(last_a) &&
          g.graph.contains_node(last_b)) {
        a = last_a, b = last_b;
      } else {
        a = live_node();
        b = chance(rng) < s.self_loop ? a : live_node();
      }
      const double t = chance(rng);
      const InternedKey type = t < 0.01 ? kRare : t < 0.3 ? kMiddle : t < 0.6 ? kKnows : kCommon;
      g.add_edge(a, b, EdgeData(type));
      last_a = a, last_b = b;
    }
  };
  add_nodes(s.nodes);
  add_edges(s.edges);
  for (std::uint32_t e = 0; e < g.graph.edge_slot_count(); ++e)
    if (chance(rng) < s.removed) g.remove_edge(e);
  for (std::uint32_t k = 0; k < s.nodes_removed && g.graph.node_count() > 3; ++k)
    g.remove_node(live_node());
  add_nodes(s.nodes_removed / 2);
  add_edges(s.edges / 3);
}

const Shape kShapes[] = {
    {"empty", 0, 0, 0, 0, 0, 0, false},
    {"nodes only", 20, 0, 0, 0, 0, 0, false},
    {"one edge", 2, 1, 0, 0, 0, 0, false},
    {"small dense", 12, 80, 0.1, 0.2, 0.2, 2, false},
    {"sparse among many nodes", 4000, 300, 0.05, 0.1, 0.3, 50, false},
    {"self-loops and repeats", 30, 400, 0.5, 0.5, 0.1, 3, false},
    {"heavy removal", 200, 2000, 0.02, 0.1, 0.7, 40, false},
    {"hubs", 300, 3000, 0.01, 0.05, 0.25, 10, true},
    {"larger", 2000, 20000, 0.01, 0.05, 0.15, 100, false},
};

// Which kinds of table the shapes reached: [list order broken][place table kept].
using Reached = bool[2][2];

template <class G>
void check_all_types(G& g, const std::string& what, Reached& reached) {
  const std::pair<const char*, InternedKey> types[] = {
      {"COMMON", kCommon}, {"MIDDLE", kMiddle}, {"KNOWS", kKnows}, {"RARE", kRare}, {"ABSENT", kAbsent}};
  for (const auto& [name, type] : types) {
    const std::string at = what + " type " + name;
    const TypeAdjacency want = reference_adjacency(g.graph, type);
    expect_same(g.graph, *g.type_adjacency(type), want, at);
    expect_same(g.graph, build_type_adjacency(g.graph, type), want, at);
    for (const AdjacencyCsr* csr : {&want.outgoing, &want.incoming})
      if (!csr->nodes.empty()) reached[!csr->descending_is_list_order][!csr->place.empty()] = true;
  }
}

TEST(TypeAdjacencyBuild, MatchesThePerNodeListConstruction) {
  Reached reached{};
  for (const Shape& s : kShapes) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      const std::string what = std::string(s.name) + " seed " + std::to_string(seed);
      {
        std::mt19937 rng(seed);
        MemoryGraph g;
        grow(g, s, rng);
        check_all_types(g, "memory " + what, reached);
      }
      {
        std::mt19937 rng(seed);
        MappedGraph g;
        grow(g, s, rng);
        check_all_types(g, "mapped " + what, reached);
      }
    }
  }
  for (int broken = 0; broken < 2; ++broken)
    for (int place = 0; place < 2; ++place)
      EXPECT_TRUE(reached[broken][place]) << "no table with order broken " << broken << " place " << place;
}

TEST(TypeAdjacencyBuild, MatchesWithSlotArraysInFiles) {
  const std::string dir = make_private_temp_dir("type_adjacency_build_");
  Reached reached{};
  {
    const auto space = std::make_shared<const SlotSpace>(dir);
    for (const Shape& s : kShapes) {
      std::mt19937 rng(7);
      MappedGraph g;
      g.graph.use_slot_space(space);
      grow(g, s, rng);
      check_all_types(g, std::string("mapped in files ") + s.name, reached);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Peers of more types than a byte numbers: that side keeps no types (its walks read the
// records), the other side keeps its one.
TEST(TypeAdjacencyBuild, PeersOfTooManyTypesKeepNone) {
  MemoryGraph g;
  g.add_node(NodeData::inline_node(Value::int64(0), Value::null(), kPerson));
  for (std::int64_t i = 1; i <= 300; ++i) {
    const InternedKey type = key("T" + std::to_string(i));
    const std::uint32_t n = g.add_node(NodeData::inline_node(Value::int64(i), Value::null(), type));
    g.add_edge(n, 0, EdgeData(kKnows));
  }
  const TypeAdjacency adj = build_type_adjacency(g.graph, kKnows);
  EXPECT_TRUE(adj.incoming.peer_type_codes.empty());
  EXPECT_EQ(adj.incoming.peer_type(0), std::nullopt);
  ASSERT_EQ(adj.outgoing.peer_type_codes.size(), 300u);
  for (std::uint32_t k = 0; k < 300; ++k) EXPECT_EQ(adj.outgoing.peer_type(k), kPerson);
}

}  // namespace type_adjacency_build_test
}  // namespace tovlex
