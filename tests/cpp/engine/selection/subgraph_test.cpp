/*
 * Copies selected nodes out of a small source graph and checks the result, once in memory and once
 * as written to disk. The fixture builds three nodes and two edges, and its select() turns source
 * indexes into the selection that is passed on with the graph. The copy numbers its nodes anew, so
 * reads from it use positions in the selection. The saving test follows the files from CURRENT to
 * the metadata of the generation it names.
 */
#include "engine/selection/subgraph.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine/selection/selection.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/storage/disk/disk_meta_records.h"

namespace tovlex {
namespace subgraph_test {

namespace fs = std::filesystem;
using testing::add_node;
using testing::prop_of;

struct SubgraphFixture {
  DirGraph g;
  std::uint32_t a, b, c;
  SubgraphFixture() {
    a = add_node(g, "P", Value::int64(1), {{"age", Value::int64(30)}}, Value::string("a"));
    b = add_node(g, "P", Value::int64(2), {}, Value::string("b"));
    // c refers to b by index, and to a slot that holds no node.
    c = add_node(g, "Q", Value::int64(3),
                 {{"friend", Value::node_ref(b)}, {"ghost", Value::node_ref(999)}},
                 Value::string("c"));
    g.backend.add_edge(a, c, EdgeData(g.interner.intern("R"), {}));
    g.backend.add_edge(a, b, EdgeData(g.interner.intern("R"), {}));
  }
  CurrentSelection select(std::vector<std::uint32_t> nodes) {
    CurrentSelection s;
    // Uses the level a fresh selection starts with; back() needs one to exist.
    s.levels.back().set_group(std::nullopt, std::move(nodes));
    return s;
  }
};

TEST(Subgraph, NodeReferencesBecomeTitlesOfTheSource) {
  SubgraphFixture f;
  Arc<DirGraph> sub = to_subgraph(f.g, f.select({f.a, f.c}));
  ASSERT_EQ(sub->node_total(), 2u);
  // The copy of c is the second node; b is not in the copy, its title still is.
  EXPECT_EQ(prop_of(*sub, 1, "friend"), Value::string("b"));
  EXPECT_EQ(prop_of(*sub, 1, "ghost"), Value::null());
  EXPECT_EQ(prop_of(*sub, 0, "age"), Value::int64(30));
  EXPECT_EQ(sub->type_node_count("P"), 1u);
  EXPECT_EQ(sub->type_node_count("Q"), 1u);
}

TEST(Subgraph, NoLevelIsRefused) {
  SubgraphFixture f;
  CurrentSelection s;
  // Clearing is needed because a fresh selection already has a level.
  s.levels.clear();
  EXPECT_THROW(to_subgraph(f.g, s), EngineError);
  EXPECT_THROW(subgraph_stats(f.g, s), EngineError);
}

TEST(Subgraph, ALargeSubsetIsSavedAsADiskDirectory) {
  SubgraphFixture f;
  std::string tmpl = (fs::temp_directory_path() / "tovlex_subgraph_XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and tmpl
  // then holds the real directory name.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path file = fs::path(tmpl) / "small.tvx";
  const fs::path dir = fs::path(tmpl) / "big";
  // With a limit of 2, two nodes still fit a single file; the three below go over it and give a
  // directory.
  selection_save_subset(f.g, f.select({f.a, f.b}), file.string(), 2);
  EXPECT_TRUE(fs::is_regular_file(file));
  selection_save_subset(f.g, f.select({f.a, f.b, f.c}), dir.string(), 2);
  EXPECT_TRUE(fs::is_regular_file(dir / "CURRENT"));
  std::ifstream current(dir / "CURRENT");
  std::string generation;
  std::getline(current, generation);
  std::ifstream meta_file(dir / "generations" / generation / "disk_graph_meta.json");
  const std::string meta_text{std::istreambuf_iterator<char>(meta_file), {}};
  const DiskGraphMeta meta = DiskGraphMeta::deserialize(meta_text);
  EXPECT_EQ(meta.node_count, 3u);
  // Both ends of a-c and a-b are selected, so both edges are kept.
  EXPECT_EQ(meta.edge_count, 2u);
  fs::remove_all(tmpl);
}

}  // namespace subgraph_test
}  // namespace tovlex
