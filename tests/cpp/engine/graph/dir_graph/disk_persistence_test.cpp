/*
 * Checks two promises of the disk-backed graph: converting a memory graph keeps what its nodes
 * hold, and compaction renumbers relationships without losing track of their vectors. Each test
 * fills a memory graph, switches it to disk mode, changes it further and reads the result back
 * through the graph or its backend.
 */
#include "engine/graph/dir_graph/disk_persistence.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace disk_persistence_test {

using testing::add_node;
using testing::prop_of;

TEST(DiskPersistence, InlineNodesKeepTheirFieldsThroughConversionAndAdds) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "Person", Value::int64(1), {{"age", Value::int64(30)}},
                                   Value::string("Ada"));
  const std::uint32_t b = add_node(g, "Person", Value::int64(2), {{"city", Value::string("Oslo")}});
  g.backend.add_edge(a, b, EdgeData(g.interner.intern("KNOWS")));
  // The test only means something if the record is still inline here, because the conversion has
  // to start from that form.
  ASSERT_FALSE(g.backend.node_record(a)->is_columnar());

  // An empty optional means success, while a refusal returns its message, as the second call below
  // shows.
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  ASSERT_EQ(g.backend.storage_mode(), StorageMode::Disk);
  EXPECT_EQ(prop_of(g, a, "age"), Value::int64(30));
  EXPECT_EQ(prop_of(g, a, "title"), Value::string("Ada"));
  EXPECT_EQ(prop_of(g, b, "city"), Value::string("Oslo"));
  EXPECT_EQ(g.backend.node_id(b), Value::int64(2));

  // A node added to the disk graph as an inline record keeps its fields too.
  InlineProps props;
  props.emplace(g.interner.intern("age"), Value::int64(5));
  const std::uint32_t c = g.backend.add_node(NodeData::inline_node(
      Value::int64(3), Value::string("Cy"), InternedKey::from_name("Person"), std::move(props)));
  EXPECT_EQ(g.backend.node_property(c, g.interner.intern("age")), Value::int64(5));
  EXPECT_EQ(g.backend.node_id(c), Value::int64(3));
  EXPECT_EQ(g.backend.node_title(c), Value::string("Cy"));

  // A second conversion is refused and changes nothing.
  EXPECT_EQ(g.enable_disk_mode_scratch(), std::optional<std::string>("Already in disk mode"));
  EXPECT_EQ(g.backend.storage_mode(), StorageMode::Disk);
  const std::string dir = g.backend.as_disk()->graph_dir();
  EXPECT_TRUE(std::filesystem::exists(dir));
  // Masking with perms::all leaves out the setuid, setgid and sticky bits, so only the rwx bits
  // count: 0700 passes, 0750 fails.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}


TEST(DiskPersistence, CompactionCarriesRelationshipVectorsToTheNewNumbering) {
  DirGraph g;
  std::uint32_t n[3];
  for (int k = 0; k < 3; ++k) n[k] = add_node(g, "Person", Value::int64(k), {});
  const InternedKey knows = g.interner.intern("KNOWS");
  g.backend.add_edge(n[0], n[1], EdgeData(knows));
  // Nothing to compact on a memory graph.
  EXPECT_EQ(g.compact_disk(), 0u);
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  // This edge and the next are added after the conversion, so compaction meets edges from both
  // before and after it.
  const std::uint32_t removed = g.backend.add_edge(n[1], n[2], EdgeData(knows));
  const std::uint32_t kept = g.backend.add_edge(n[2], n[0], EdgeData(knows));
  EmbeddingStore store = EmbeddingStore::with_dimension(2);
  const float a[] = {1.0f, 0.0f};
  const float b[] = {0.0f, 1.0f};
  store.upsert(removed, a);
  store.upsert(kept, b);
  const EmbeddingRegistryKey key{"KNOWS", "text_emb"};
  g.edge_embeddings.emplace(key, make_arc<EmbeddingStore>(std::move(store)));
  // The call goes to the backend, while the vectors sit in a registry owned by the graph.
  ASSERT_TRUE(g.backend.remove_edge(removed).has_value());

  EXPECT_EQ(g.compact_disk(), 2u);
  EXPECT_EQ(g.compact_disk(), 0u);
  // Edge 0 stays, `removed` is dropped, `kept` becomes edge 1 and its vector follows it.
  const EmbeddingStore& after = *g.edge_embeddings.at(key);
  EXPECT_EQ(after.slot_count(), 1u);
  auto v = after.get(1);
  ASSERT_TRUE(v.has_value());
  // The second component tells the two vectors apart: b is {0, 1}, whereas a, which belonged to
  // the removed edge, has 0 there.
  EXPECT_EQ((*v)[1], 1.0f);
  EXPECT_FALSE(after.get(kept).has_value());
  auto ends = g.backend.edge_endpoints(1);
  ASSERT_TRUE(ends.has_value());
  // Starting at n[2] identifies the former `kept` (2->0); the removed edge started at n[1].
  EXPECT_EQ(ends->first, n[2]);
}

}  // namespace disk_persistence_test
}  // namespace tovlex
