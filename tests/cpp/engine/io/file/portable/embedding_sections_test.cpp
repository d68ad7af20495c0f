// Node and relationship embedding stores survive a save and load, and a file whose stores are
// broken is refused rather than loaded with unusable vectors.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"

namespace tovlex::graph_file {
namespace embedding_sections_test {

using Vec = std::vector<float>;

// Three Docs (ids 1..3), CITES 0->1 and 1->2, and doc 1 deleted afterwards so that the saved
// graph has a vacant node slot and a vacant relationship slot.
struct Fixture {
  // Members are built in this order, and g must come first because the constructor fills docs and
  // cites with handles that g returned. Both lists keep the handles of removed items, so a test
  // can deliberately name a dead one.
  DirGraph g;
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> cites;
  Fixture() {
    const InternedKey doc = g.interner.intern("Doc");
    // Four nodes are added, with ids 1 to 4, so docs[k] holds id k + 1.
    for (int i = 1; i <= 4; ++i) {
      docs.push_back(g.backend.add_node(
          NodeData::inline_node(Value::int64(i), Value::null(), doc, InlineProps{})));
      type_index_entry(g.type_indices, "Doc").push_back(docs.back());
    }
    // The chain is 0->1, 1->2, 2->3. Removing docs[1] takes the first two relationships with it,
    // which leaves cites[2] as the one live relationship that valid stores can point at.
    const InternedKey type = g.interner.intern("CITES");
    for (int i = 0; i < 3; ++i)
      cites.push_back(g.backend.add_edge(docs[i], docs[i + 1], EdgeData(type)));
    g.remove_nodes({docs[1]});
  }
};

// Rows are upserted in the order given, and that order decides the slots: the first row takes slot
// 0. Each vector must have dim entries.
Arc<EmbeddingStore> store_of(std::uint64_t dim, std::vector<std::pair<std::uint64_t, Vec>> rows) {
  auto s = make_arc<EmbeddingStore>(dim);
  for (auto& [e, v] : rows) s.make_mut().upsert(e, v);
  return s;
}

// Takes the graph by value because it is moved into the Arc. Callers pass DirGraph(f.g), a copy,
// so the fixture's stores remain available for comparison after the save.
Bytes save(DirGraph g) {
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(g));
  return save_to_bytes(slot);
}

// Returns the message of the EngineError raised by the load, or an empty string if the load
// succeeded, which then fails the caller's comparison with a non-empty message. The error kind is
// checked here, so each broken case covers it too.
std::string load_failure(const Bytes& bytes) {
  try {
    (void)load_from_bytes(bytes, {});
  } catch (const EngineError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    return e.message();
  }
  return "";
}

void expect_same_store(const EmbeddingStore& got, const EmbeddingStore& want) {
  EXPECT_EQ(got.dimension(), want.dimension());
  EXPECT_EQ(got.slot_to_node(), want.slot_to_node());
  EXPECT_EQ(Vec(got.data().begin(), got.data().end()), Vec(want.data().begin(), want.data().end()));
  EXPECT_EQ(got.node_to_slot(), want.node_to_slot());
  EXPECT_EQ(got.text_hashes(), want.text_hashes());
  EXPECT_EQ(got.metric(), want.metric());
  EXPECT_EQ(got.model(), want.model());
  // Equal fields are not enough: the loaded store must also pass its own consistency check, where
  // nullopt means no problem was found.
  EXPECT_EQ(got.check_invariants(), std::nullopt);
  // This has to be an ASSERT, since the loop below indexes norms by slot. Norms are checked
  // against the loaded vectors themselves: {0, 3, 4} must give 5.
  ASSERT_EQ(got.norms().size(), got.slot_count());
  for (std::uint64_t s = 0; s < got.slot_count(); ++s)
    EXPECT_FLOAT_EQ(got.norms()[s], vector_norm(got.slot_vector(s)));
  // Checked on the loaded store alone, because the store it is compared with may have an index
  // installed.
  EXPECT_FALSE(got.has_index());
}

TEST(EmbeddingSections, StoresLoadBackSlotForSlotInEachMode) {
  Fixture f;
  // Slot order differs from node order, so a load that re-sorted would show.
  auto summary = store_of(3, {{f.docs[3], {0, 3, 4}}, {f.docs[0], {1, 2, 2}}});
  summary.make_mut().set_text_hash(f.docs[3], 0xfeedULL);
  summary.make_mut().set_metric("dot_product");
  summary.make_mut().set_model("mini");
  // Installed so that the has_index check after loading proves something: an index present at save
  // time must not appear in the loaded store.
  summary.make_mut().install_index(HnswIndex{});
  install_node_store(f.g, "Doc", "summary_emb", summary);
  install_node_store(f.g, "Doc", "title_emb", store_of(1, {{f.docs[2], {5}}}));
  auto note = store_of(2, {{f.cites[2], {1, 1}}});
  note.make_mut().set_text_hash(f.cites[2], 9);
  install_relationship_store(f.g, "CITES", "note_emb", note);
  const Bytes bytes = save(DirGraph(f.g));
  // Relationship stores put the file at core data version 4.
  EXPECT_EQ(GraphFileHeader::read(bytes).core_data_version, kCoreDataVersionEdgeEmbeddings);

  for (StorageMode mode : {StorageMode::Memory, StorageMode::Mapped}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LoadOptions options;
    options.storage = mode;
    Arc<DirGraph> loaded = load_from_bytes(bytes, options);
    ASSERT_EQ(loaded->storage_mode(), mode);
    // Stores are installed under names ending in _emb but listed and looked up without that
    // ending, so summary_emb is found as summary.
    EXPECT_EQ(embedding_store_keys(*loaded, EmbeddingKind::Node),
              (std::vector<std::pair<std::string, std::string>>{{"Doc", "summary"},
                                                                {"Doc", "title"}}));
    expect_same_store(*node_store(*loaded, "Doc", "summary"), *summary);
    expect_same_store(*node_store(*loaded, "Doc", "title"), *node_store(f.g, "Doc", "title"));
    expect_same_store(*relationship_store(*loaded, "CITES", "note"), *note);
    // The vectors still belong to the same nodes.
    EXPECT_EQ(loaded->backend.node_id(f.docs[3]), Value::int64(4));
  }
}

// Counterpart of the version check above: with a node store alone the file keeps the base version,
// and no relationship stores appear on load.
TEST(EmbeddingSections, CoreDataVersionFollowsTheRelationshipStores) {
  Fixture f;
  install_node_store(f.g, "Doc", "summary_emb", store_of(1, {{f.docs[0], {1}}}));
  const Bytes bytes = save(DirGraph(f.g));
  EXPECT_EQ(GraphFileHeader::read(bytes).core_data_version, kCoreDataVersion);
  EXPECT_TRUE(load_from_bytes(bytes, {})->edge_embeddings.empty());
}

TEST(EmbeddingSections, BrokenStoresAreRefusedWithTheirReason) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // A callback, because the handles it needs exist only once the case's own Fixture has been
    // built.
    std::function<void(Fixture&)> add;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"NaN in a node vector",
       [&](Fixture& f) {
         // The reported coordinate counts through all vectors laid end to end, not within one row:
         // {1, 1} fills 0 and 1, {1, nan} fills 2 and 3, so the NaN is at 3.
         install_node_store(f.g, "Doc", "summary_emb",
                            store_of(2, {{f.docs[0], {1, 1}}, {f.docs[2], {1, nan}}}));
       },
       "vector coordinate 3 must be finite (got NaN)"},
      {"infinity in a relationship vector",
       [&](Fixture& f) {
         Vec v{0, 0, 0, 0};
         v[1] = std::numeric_limits<float>::infinity();
         install_relationship_store(f.g, "CITES", "note_emb", store_of(4, {{f.cites[2], v}}));
       },
       "edge_embeddings store 'CITES.note_emb' is invalid: vector coordinate 1 must be finite "
       "(got inf)"},
      {"relationship deleted before the save",
       [&](Fixture& f) {
         // cites[0] ended at the removed docs[1], so its handle names a vacant slot.
         install_relationship_store(f.g, "CITES", "note_emb", store_of(1, {{f.cites[0], {1}}}));
       },
       "edge_embeddings store 'CITES.note_emb' is invalid: relationship slot 0 is not live"},
      {"relationship of another type",
       [&](Fixture& f) {
         // The relationship is live and the vector is finite; the mismatch between LINKS and the
         // relationship's own type is the sole reason for refusal.
         install_relationship_store(f.g, "LINKS", "note_emb", store_of(1, {{f.cites[2], {1}}}));
       },
       "edge_embeddings store 'LINKS.note_emb' is invalid: relationship slot 2 has type 'CITES', "
       "expected 'LINKS'"},
      {"store name without the suffix",
       [&](Fixture& f) {
         install_relationship_store(f.g, "CITES", "note", store_of(1, {{f.cites[2], {1}}}));
       },
       "edge_embeddings store 'CITES.note' is invalid: embedding property 'note' is not a "
       "canonical *_emb store name"},
      {"text hash of a relationship without a vector",
       [&](Fixture& f) {
         auto s = store_of(1, {{f.cites[2], {1}}});
         // The vector row itself is valid. Slot 7 has a hash but no row in this store, which is
         // what the load must reject.
         s.make_mut().set_text_hash(7, 1);
         install_relationship_store(f.g, "CITES", "note_emb", s);
       },
       "edge_embeddings store 'CITES.note_emb' is invalid: source hash names absent relationship "
       "slot 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh graph, so a broken store from one case cannot cause the failure
    // expected in the next.
    Fixture f;
    c.add(f);
    // The save runs outside the try block in load_failure, so it must accept the broken store; the
    // refusal has to come from the load.
    EXPECT_EQ(load_failure(save(DirGraph(f.g))), c.message);
  }
  // "x_emb" is a canonical name, and an empty store of non-zero dimension loads.
  Fixture f;
  install_relationship_store(f.g, "CITES", "x_emb", make_arc<EmbeddingStore>(3));
  Arc<DirGraph> loaded = load_from_bytes(save(DirGraph(f.g)), {});
  // A null result would mean the empty store was dropped, so this stops the test before the next
  // line dereferences it.
  ASSERT_NE(relationship_store(*loaded, "CITES", "x"), nullptr);
  EXPECT_EQ(relationship_store(*loaded, "CITES", "x")->slot_count(), 0u);
}

}  // namespace
}  // namespace tovlex::graph_file
