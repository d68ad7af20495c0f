/*
 * Exercises the registry that finds, lists and installs embedding stores under a type and a text
 * column. Lookups take the column and add the suffix themselves, while installs take the full
 * store name. Node and relationship stores are kept apart. Stores are held through a shared
 * pointer, so copying a graph shares them until one side asks for write access.
 */
#include "engine/graph/schema/embedding_registry.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {
namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Builds a store whose entities 0 to slots - 1 all hold a vector of ones; zero slots gives an
// empty store that still has its dimension. Without a metric the listing below shows cosine.
Arc<EmbeddingStore> filled(std::uint64_t dim, std::uint64_t slots,
                           std::optional<std::string> metric = {}) {
  auto s = make_arc<EmbeddingStore>(dim, std::move(metric));
  for (std::uint64_t e = 0; e < slots; ++e) s.make_mut().upsert(e, std::vector<float>(dim, 1.0f));
  return s;
}

TEST(EmbeddingRegistryTest, StoreNamesAndTextColumns) {
  EXPECT_EQ(embedding_store_name("summary"), "summary_emb");
  // A text column is always suffixed: a store name passed as a column names another store.
  EXPECT_EQ(embedding_store_name("summary_emb"), "summary_emb_emb");
  EXPECT_EQ(embedding_text_column("summary_emb"), "summary");
  EXPECT_EQ(embedding_text_column("summary"), "summary");
  // A name that is nothing but the suffix leaves an empty column.
  EXPECT_EQ(embedding_text_column("_emb"), "");
}

TEST(EmbeddingRegistryTest, LookupsListingsAndKeys) {
  DirGraph g;
  install_node_store(g, "Doc", "title_emb", filled(2, 1));
  install_node_store(g, "Doc", "summary_emb", filled(3, 2, "dot_product"));
  install_node_store(g, "Author", "bio_emb", filled(1, 0));
  install_node_store(g, "Doc", "raw", filled(1, 1));  // a name without the suffix is listed whole
  install_relationship_store(g, "CITES", "note_emb", filled(4, 1));
  // Each of the five installs raises the counter by one, whichever kind of store it adds.
  EXPECT_EQ(g.change_counter, 5u);

  ASSERT_NE(node_store(g, "Doc", "summary"), nullptr);
  EXPECT_EQ(node_store(g, "Doc", "summary")->dimension(), 3u);
  // The suffix is added again, so this looks for summary_emb_emb.
  EXPECT_EQ(node_store(g, "Doc", "summary_emb"), nullptr);
  EXPECT_EQ(node_store(g, "CITES", "note"), nullptr);  // the other kind
  EXPECT_EQ(relationship_store(g, "Doc", "summary"), nullptr);
  ASSERT_NE(relationship_store(g, "CITES", "note"), nullptr);

  // Sorted by type and then by column, not by install order.
  EXPECT_EQ(embedding_store_keys(g, EmbeddingKind::Node),
            (Keys{{"Author", "bio"}, {"Doc", "raw"}, {"Doc", "summary"}, {"Doc", "title"}}));
  EXPECT_EQ(embedding_store_keys(g, EmbeddingKind::Relationship), (Keys{{"CITES", "note"}}));

  const std::vector<EmbeddingStoreListing> rows = list_embedding_stores(g);
  ASSERT_EQ(rows.size(), 4u);
  // A store with no vectors is still listed, with dimension 1 and count 0.
  EXPECT_EQ(rows[0], (EmbeddingStoreListing{"Author", "bio", "bio_emb", "cosine", 1, 0}));
  EXPECT_EQ(rows[2], (EmbeddingStoreListing{"Doc", "summary", "summary_emb", "dot_product", 3, 2}));
  EXPECT_EQ(rows[1].text_column, "raw");
}

TEST(EmbeddingRegistryTest, WritingThroughACopyLeavesTheSnapshotAlone) {
  DirGraph g;
  install_node_store(g, "Doc", "summary_emb", filled(2, 1));
  DirGraph snapshot(g);
  EXPECT_EQ(node_store(snapshot, "Doc", "summary"), node_store(g, "Doc", "summary"));  // shared

  // Asking for write access separates the graph from the snapshot, so the upsert of entity 7 gives
  // it two slots while the snapshot keeps one. Pointers taken from node_store earlier may
  // therefore not be the store being written.
  EmbeddingStore* mine = node_store_mut(g, "Doc", "summary");
  ASSERT_NE(mine, nullptr);
  mine->upsert(7, std::vector<float>{3, 4});
  EXPECT_EQ(node_store(g, "Doc", "summary")->slot_count(), 2u);
  EXPECT_EQ(node_store(snapshot, "Doc", "summary")->slot_count(), 1u);
  // Asking for a store that does not exist creates nothing.
  EXPECT_EQ(node_store_mut(g, "Doc", "body"), nullptr);
  // The failed lookup must not leave an empty entry behind in the map.
  EXPECT_EQ(g.node_embeddings.size(), 1u);
}

}  // namespace
}  // namespace tovlex
