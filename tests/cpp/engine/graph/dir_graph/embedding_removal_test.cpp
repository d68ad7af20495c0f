// Embedding vectors follow the nodes and relationships they belong to: deleting an entity takes
// its vectors out of every store, a failed statement puts them back on their old slots, and a
// vacuum carries them to the renumbered entities.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/journal_undo.h"
#include "engine/graph/schema/embedding_journal.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "engine/session/execute.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace embedding_removal_test {

using Vec = std::vector<float>;
using testing::add_node;

struct BackendCase {
  const char* name;
  std::function<GraphBackend()> make;
  // Fill a memory graph, then continue in an overlay over it (the filled graph becomes a base
  // that other snapshots may still read).
  bool fork_after_fill = false;
};

const std::vector<BackendCase>& backend_cases() {
  static const std::vector<BackendCase> cases = {
      {"memory", [] { return GraphBackend(); }},
      {"mapped", [] { return GraphBackend::mapped(make_arc<MappedGraph>()); }},
      {"forked", [] { return GraphBackend(); }, true},
  };
  return cases;
}

// Docs 1..4 (nodes 0..3) with a "summary" vector {id, -id} each and a "title" vector on doc 2
// only; CITES relationships 0->1, 1->2, 2->3, each with a "note" vector {edge + 10}.
struct Library {
  DirGraph g;
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> cites;

  explicit Library(GraphBackend backend, bool fork_after_fill = false)
      : g(DirGraph::with_backend(std::move(backend))) {
    for (int i = 1; i <= 4; ++i) docs.push_back(add_node(g, "Doc", Value::int64(i)));
    const InternedKey type = g.interner.intern("CITES");
    for (int i = 0; i < 3; ++i)
      cites.push_back(g.backend.add_edge(docs[i], docs[i + 1], EdgeData(type)));
    auto summary = make_arc<EmbeddingStore>(2);
    for (std::uint32_t n : docs) {
      summary.make_mut().upsert(n, summary_of(n));
      summary.make_mut().set_text_hash(n, 100 + n);
    }
    summary.make_mut().install_index(HnswIndex{});
    install_node_store(g, "Doc", "summary_emb", summary);
    auto title = make_arc<EmbeddingStore>(1);
    title.make_mut().upsert(docs[1], Vec{7});
    install_node_store(g, "Doc", "title_emb", title);
    auto note = make_arc<EmbeddingStore>(1);
    for (std::uint32_t e : cites) note.make_mut().upsert(e, Vec{float(e) + 10});
    install_relationship_store(g, "CITES", "note_emb", note);
    if (fork_after_fill) {
      Arc<MemoryGraph> base = std::get<Arc<MemoryGraph>>(g.backend.variant());
      g.backend = GraphBackend::forked(std::move(base));
    }
  }

  static Vec summary_of(std::uint32_t n) { return Vec{float(n), -float(n)}; }
  const EmbeddingStore& summary() const { return *node_store(g, "Doc", "summary"); }
  const EmbeddingStore& title() const { return *node_store(g, "Doc", "title"); }
  const EmbeddingStore& note() const { return *relationship_store(g, "CITES", "note"); }
};

Vec vec_of(std::optional<std::span<const float>> v) {
  return v ? Vec(v->begin(), v->end()) : Vec{};
}

// Layout of a store: slot order, vectors, hashes.
struct Layout {
  std::vector<std::uint64_t> slots;
  Vec data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashes;
  bool operator==(const Layout&) const = default;
};

Layout layout_of(const EmbeddingStore& s) {
  Layout l{s.slot_to_node(), Vec(s.data().begin(), s.data().end()), {}};
  l.hashes.assign(s.text_hashes().begin(), s.text_hashes().end());
  std::sort(l.hashes.begin(), l.hashes.end());
  return l;
}

TEST(EmbeddingRemovalTest, DeletedNodeTakesItsVectorsAlong) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    Library lib(bc.make(), bc.fork_after_fill);
    // Doc 1 has a summary vector and two relationships with note vectors; no title vector.
    lib.g.remove_nodes({lib.docs[1]});
    EXPECT_EQ(lib.summary().get(lib.docs[1]), std::nullopt);
    EXPECT_EQ(lib.summary().slot_count(), 3u);
    EXPECT_EQ(lib.summary().check_invariants(), std::nullopt);
    EXPECT_FALSE(lib.summary().has_index());
    EXPECT_EQ(lib.title().slot_count(), 0u);
    EXPECT_EQ(lib.note().slot_to_node(), (std::vector<std::uint64_t>{lib.cites[2]}));
    // Survivors keep their own vectors.
    for (std::uint32_t n : {lib.docs[0], lib.docs[2], lib.docs[3]})
      EXPECT_EQ(vec_of(lib.summary().get(n)), Library::summary_of(n));

    // The freed node and relationship slots are reused by the next ones created: they must not
    // inherit the deleted entities' vectors.
    const std::uint32_t fresh = add_node(lib.g, "Doc", Value::int64(9));
    const std::uint32_t edge =
        lib.g.backend.add_edge(fresh, lib.docs[0], EdgeData(lib.g.interner.intern("CITES")));
    EXPECT_EQ(fresh, lib.docs[1]);
    EXPECT_EQ(lib.summary().get(fresh), std::nullopt);
    EXPECT_EQ(lib.title().get(fresh), std::nullopt);
    EXPECT_EQ(lib.note().get(edge), std::nullopt);
  }
}

TEST(EmbeddingRemovalTest, StoresWithoutTheEntityStayUntouchedAndShared) {
  Library lib{GraphBackend()};
  Arc<EmbeddingStore> title_before = lib.g.node_embeddings.at({"Doc", "title_emb"});
  Arc<EmbeddingStore> summary_before = lib.g.node_embeddings.at({"Doc", "summary_emb"});
  // A snapshot shares every store with the graph.
  DirGraph snapshot(lib.g);
  lib.g.remove_nodes({lib.docs[3]});
  // The title store never held doc 3: not copied, index untouched.
  const auto& stores = lib.g.node_embeddings;
  EXPECT_TRUE(Arc<EmbeddingStore>::ptr_eq(stores.at({"Doc", "title_emb"}), title_before));
  // The summary store was copied before the change: the snapshot still reads doc 3's vector.
  EXPECT_FALSE(Arc<EmbeddingStore>::ptr_eq(stores.at({"Doc", "summary_emb"}), summary_before));
  EXPECT_EQ(vec_of(node_store(snapshot, "Doc", "summary")->get(lib.docs[3])),
            Library::summary_of(lib.docs[3]));
  EXPECT_TRUE(node_store(snapshot, "Doc", "summary")->has_index());
}

TEST(EmbeddingRemovalTest, JournalHoldsIndexStatesBeforeTheRemovedVectors) {
  Library lib{GraphBackend()};
  auto title = lib.g.node_embeddings.at({"Doc", "title_emb"});
  prepare_backend_statement(lib.g.backend);
  // Doc 1 holds vectors in both node stores and its two relationships in the note store.
  lib.g.remove_nodes({lib.docs[1]});
  std::vector<std::uint8_t> tags;
  for (const JournalEntry& e : statement_journal(lib.g.backend)->entries) {
    const std::uint8_t t = journal_tag(e);
    if (t >= journal::NodeStoreVectorsReplaced::kTag && t <= journal::NodeStoreReplaced::kTag)
      tags.push_back(t);
  }
  using namespace journal;
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{
                      EdgeStoreIndexReplaced::kTag, EdgeVectorChanged::kTag,  // relationship 0
                      EdgeStoreIndexReplaced::kTag, EdgeVectorChanged::kTag,  // relationship 1
                      NodeStoreIndexReplaced::kTag, NodeStoreIndexReplaced::kTag,
                      NodeStoreVectorsReplaced::kTag, NodeStoreVectorsReplaced::kTag}));
}

TEST(EmbeddingRemovalTest, FailedStatementPutsVectorsBackOnTheirSlots) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    Library lib(bc.make(), bc.fork_after_fill);
    const Layout summary = layout_of(lib.summary());
    const Layout title = layout_of(lib.title());
    const Layout note = layout_of(lib.note());
    const std::uint64_t bound = lib.summary().delta().indexed_bound();

    GraphStatementUndo undo = begin_graph_statement(lib.g);
    // Slot 0 first, so the last slot is swapped into it before doc 1 goes.
    lib.g.remove_nodes({lib.docs[0]});
    lib.g.remove_nodes({lib.docs[1], lib.docs[2]});
    ASSERT_EQ(lib.summary().slot_count(), 1u);
    rollback_graph_statement(lib.g, std::move(undo));

    EXPECT_EQ(layout_of(lib.summary()), summary);
    EXPECT_EQ(layout_of(lib.title()), title);
    EXPECT_EQ(layout_of(lib.note()), note);
    // The index and its delta come back as they were before the statement.
    EXPECT_TRUE(lib.summary().has_index());
    EXPECT_EQ(lib.summary().delta().indexed_bound(), bound);
    for (const EmbeddingStore* s : {&lib.summary(), &lib.title(), &lib.note()}) {
      EXPECT_EQ(s->check_invariants(), std::nullopt);
      ASSERT_EQ(s->norms().size(), s->slot_count());
      for (std::uint64_t slot = 0; slot < s->slot_count(); ++slot)
        EXPECT_FLOAT_EQ(s->norms()[slot], vector_norm(s->slot_vector(slot)));
    }
  }
}

TEST(EmbeddingRemovalTest, FailedStatementTakesAnInstalledStoreBack) {
  Library lib{GraphBackend()};
  Arc<EmbeddingStore> summary = lib.g.node_embeddings.at({"Doc", "summary_emb"});
  GraphStatementUndo undo = begin_graph_statement(lib.g);
  install_node_store(lib.g, "Doc", "body_emb", make_arc<EmbeddingStore>(3));
  install_node_store(lib.g, "Doc", "summary_emb", make_arc<EmbeddingStore>(2));
  rollback_graph_statement(lib.g, std::move(undo));
  EXPECT_EQ(node_store(lib.g, "Doc", "body"), nullptr);
  EXPECT_TRUE(
      Arc<EmbeddingStore>::ptr_eq(lib.g.node_embeddings.at({"Doc", "summary_emb"}), summary));
}

TEST(EmbeddingRemovalTest, CypherDetachDeleteThatFailsKeepsTheVectors) {
  Library lib{GraphBackend()};
  const Layout summary = layout_of(lib.summary());
  const Layout note = layout_of(lib.note());
  EXPECT_THROW(session::execute_mut(lib.g, "MATCH (d:Doc) WHERE d.id < 3 DETACH DELETE d "
                                           "WITH 1 AS x RETURN x / (x - 1)", {}),
               EngineError);
  EXPECT_EQ(layout_of(lib.summary()), summary);
  EXPECT_EQ(layout_of(lib.note()), note);
  EXPECT_TRUE(lib.summary().has_index());

  // The same delete without the failure sticks, and a node created afterwards on a freed slot
  // has no vector.
  (void)session::execute_mut(lib.g, "MATCH (d:Doc) WHERE d.id < 3 DETACH DELETE d", {});
  EXPECT_EQ(lib.summary().slot_count(), 2u);
  EXPECT_EQ(lib.note().slot_count(), 1u);
  (void)session::execute_mut(lib.g, "CREATE (:Doc {id: 10}), (:Doc {id: 11})", {});
  for (std::uint32_t n : {lib.docs[0], lib.docs[1]}) {
    ASSERT_TRUE(lib.g.backend.node_type_of(n).has_value());
    EXPECT_EQ(lib.summary().get(n), std::nullopt);
  }
}

TEST(EmbeddingRemovalTest, VacuumCarriesVectorsToTheRenumberedEntities) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    Library lib(bc.make(), bc.fork_after_fill);
    // Doc 1 goes with relationships 0 and 1; docs 2 and 3 move down to 1 and 2, relationship 2
    // moves to 0.
    lib.g.remove_nodes({lib.docs[0]});
    lib.g.remove_edge(lib.cites[1]);
    const VacuumResult r = lib.g.vacuum();
    ASSERT_TRUE(r.compacted());
    const EmbeddingStore& s = lib.summary();
    EXPECT_EQ(s.slot_count(), 3u);
    EXPECT_EQ(s.check_invariants(), std::nullopt);
    EXPECT_FALSE(s.has_index());
    for (std::uint32_t old : {lib.docs[1], lib.docs[2], lib.docs[3]}) {
      const std::uint32_t now = r.node_remap[old];
      EXPECT_EQ(vec_of(s.get(now)), Library::summary_of(old)) << old;
      EXPECT_EQ(s.text_hashes().at(now), 100u + old);
      EXPECT_EQ(lib.g.backend.node_id(now), Value::int64(old + 1));
    }
    ASSERT_EQ(s.norms().size(), 3u);
    EXPECT_EQ(vec_of(lib.title().get(r.node_remap[lib.docs[1]])), Vec{7});
    // The one surviving relationship is now relationship 0.
    EXPECT_EQ(lib.note().slot_to_node(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(vec_of(lib.note().get(0)), Vec{float(lib.cites[2]) + 10});
  }
}

}  // namespace
}  // namespace tovlex
