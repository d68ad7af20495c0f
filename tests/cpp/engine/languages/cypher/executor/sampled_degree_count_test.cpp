// The sampled relationships per node read a node's count of one type from the graph where it
// keeps one (a built type table, a disk graph of one relationship type) and walk the
// relationships elsewhere: the estimate is the same number either way, for hubs counted past the
// bound, far types tested on the first relationships, both directions and self loops, and on a
// disk graph with relationships written since it was saved.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/io/file/disk/disk_load.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/languages/cypher/executor/sampled_filter_estimate.h"

namespace tovlex::testing {
namespace {

using Dir = cypher::Direction;

struct Ask {
  std::string type;
  std::string rel;
  Dir direction;
  std::optional<std::string> far;
};

std::vector<std::optional<double>> estimates(const DirGraph& g, const std::vector<Ask>& asks) {
  std::vector<std::optional<double>> out;
  for (const Ask& a : asks) {
    out.push_back(sampled_relationships_per_node(
        g, a.type, a.rel, a.direction,
        a.far ? std::optional<std::string_view>(*a.far) : std::nullopt));
  }
  return out;
}

std::vector<Ask> every_ask(const std::vector<std::string>& types, const std::vector<std::string>& rels) {
  std::vector<Ask> asks;
  for (const std::string& t : types)
    for (const std::string& r : rels)
      for (const Dir d : {Dir::Outgoing, Dir::Incoming, Dir::Both}) {
        asks.push_back({t, r, d, std::nullopt});
        for (const std::string& far : types) asks.push_back({t, r, d, far});
      }
  return asks;
}

void expect_same(const std::vector<std::optional<double>>& walked,
                 const std::vector<std::optional<double>>& counted, const std::vector<Ask>& asks) {
  ASSERT_EQ(walked.size(), counted.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(asks[i].type + " " + asks[i].rel + " " + std::to_string(static_cast<int>(asks[i].direction)) +
                 " " + asks[i].far.value_or("-"));
    ASSERT_EQ(walked[i].has_value(), counted[i].has_value());
    if (walked[i]) EXPECT_EQ(*walked[i], *counted[i]);
  }
}

void add_edge(DirGraph& g, std::uint32_t from, std::uint32_t to, const char* type) {
  g.backend.add_edge(from, to, EdgeData(g.interner.intern(type)));
}

// Hubs of more relationships than a node's count goes to, with far nodes of two types mixed in
// their first relationships; users with a few relationships of two types, self loops among them.
struct Nodes {
  std::vector<std::uint32_t> hubs, users, items;
};

Nodes add_people(DirGraph& g, int users, int items) {
  Nodes n;
  for (int i = 0; i < 3; ++i) n.hubs.push_back(add_node(g, "Hub", Value::int64(i)));
  for (int i = 0; i < users; ++i) n.users.push_back(add_node(g, "User", Value::int64(100 + i)));
  for (int i = 0; i < items; ++i) n.items.push_back(add_node(g, "Item", Value::int64(100000 + i)));
  return n;
}

TEST(SampledDegreeCount, ABuiltTypeTableGivesTheSameEstimateAsTheWalk) {
  DirGraph g;
  const Nodes n = add_people(g, 1500, 300);
  std::uint64_t x = 7;
  auto next = [&](std::uint64_t bound) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % bound;
  };
  for (std::size_t h = 0; h < n.hubs.size(); ++h) {
    // 20000, 9000 and 1500 relationships: past the count's bound, past the tested bound, below.
    const int degree[] = {20000, 9000, 1500};
    for (int i = 0; i < degree[h]; ++i) {
      const bool item = next(3) == 0;
      add_edge(g, n.hubs[h], item ? n.items[next(n.items.size())] : n.users[next(n.users.size())],
               "FOLLOWS");
    }
    for (int i = 0; i < 700; ++i) add_edge(g, n.users[next(n.users.size())], n.hubs[h], "FOLLOWS");
  }
  for (const std::uint32_t u : n.users) {
    for (std::uint64_t i = 0, k = next(6); i < k; ++i) add_edge(g, u, n.users[next(n.users.size())], "FOLLOWS");
    for (std::uint64_t i = 0, k = next(4); i < k; ++i) add_edge(g, u, n.items[next(n.items.size())], "LIKES");
    if (next(5) == 0) add_edge(g, u, u, "FOLLOWS");
    if (next(7) == 0) add_edge(g, u, u, "LIKES");
  }
  const std::vector<Ask> asks = every_ask({"Hub", "User", "Item"}, {"FOLLOWS", "LIKES", "NONE"});
  // A fork over a copy of the graph keeps no type table: its estimates walk every time.
  DirGraph copy = g;
  copy.backend = GraphBackend::forked(make_arc<MemoryGraph>(*g.backend.as_memory()));
  ASSERT_TRUE(copy.backend.is_forked());
  const auto walked = estimates(copy, asks);
  // The graph itself builds its tables as its walks pass over other types' relationships.
  expect_same(walked, estimates(g, asks), asks);
  for (const char* rel : {"FOLLOWS", "LIKES"}) ASSERT_TRUE(shared_type_adjacency(g.backend, g.interner.intern(rel)));
  expect_same(walked, estimates(g, asks), asks);
}

// A disk graph of one relationship type counts from its offsets once reopened; written to, it
// walks again. The memory graph it was saved from walks throughout.
TEST(SampledDegreeCount, ADiskGraphOfOneTypeGivesTheSameEstimateAsTheWalk) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovlex_sampled_degree_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string target = (std::filesystem::path(tmpl) / "graph").string();
  DirGraph g;
  const Nodes n = add_people(g, 1500, 0);
  std::uint64_t x = 11;
  auto next = [&](std::uint64_t bound) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % bound;
  };
  // A hub's far nodes are all of one type: which of them a walk tests first does not matter.
  for (std::size_t h = 0; h < n.hubs.size(); ++h) {
    const int degree[] = {20000, 9000, 1500};
    for (int i = 0; i < degree[h]; ++i) add_edge(g, n.hubs[h], n.users[next(n.users.size())], "FOLLOWS");
  }
  for (const std::uint32_t u : n.users) {
    for (std::uint64_t i = 0, k = next(6); i < k; ++i) add_edge(g, u, n.users[next(n.users.size())], "FOLLOWS");
    if (next(3) == 0) add_edge(g, u, n.hubs[next(n.hubs.size())], "FOLLOWS");
    if (next(5) == 0) add_edge(g, u, u, "FOLLOWS");
  }
  const std::vector<Ask> asks = every_ask({"Hub", "User"}, {"FOLLOWS", "NONE"});
  const auto walked = estimates(g, asks);
  {
    DirGraph saved = g;
    ASSERT_EQ(convert_to_disk(saved, target), std::nullopt);
  }
  {
    Arc<DirGraph> disk = disk::load_disk_dir(target);
    ASSERT_NE(disk->backend.as_disk(), nullptr);
    ASSERT_TRUE(disk->backend.as_disk()->sections().sole_edge_type.has_value());
    expect_same(walked, estimates(*disk, asks), asks);
    // Written since the save: hub 0 and a user gain relationships, on both graphs alike.
    for (int i = 0; i < 50; ++i) {
      add_edge(g, n.hubs[1], n.users[i], "FOLLOWS");
      add_edge(*disk, n.hubs[1], n.users[i], "FOLLOWS");
    }
    add_edge(g, n.users[3], n.users[3], "FOLLOWS");
    add_edge(*disk, n.users[3], n.users[3], "FOLLOWS");
    ASSERT_FALSE(disk->backend.as_disk()->built_sections_exact());
    expect_same(estimates(g, asks), estimates(*disk, asks), asks);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tovlex::testing
