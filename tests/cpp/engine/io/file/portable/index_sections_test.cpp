// Saved HNSW indexes: the bytes of the vector-index section, the checks that keep a damaged
// index out of a store, and indexes surviving a save and load.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/io/file/portable/index_sections.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/formats/sections/vector_index_section.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "../../../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::graph_file {
namespace index_sections_test {

using Vec = std::vector<float>;

// The int list lets character literals and numbers stand side by side, and each value is cut to
// its low eight bits.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The section header followed by `body`.
Bytes with_header(const Bytes& body, std::uint32_t version = 3) {
  Bytes out{'T', 'V', 'X', 'V', 'I', 'D', 'X', '1'};
  // The version is little-endian in bytes 8 to 11, after the eight magic bytes, so version 3 is 03
  // 00 00 00 and the body starts at offset 12. The damage tests patch bytes by these offsets.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Fields not set here keep their defaults, which describe an index with no points and no entry
// point. In the bytes m is 10, the 200 is the varint C8 01, the 64 is 40 and the refresh limit of
// 1000 is E8 07.
VectorIndexRecord empty_record(std::string type, std::string column) {
  VectorIndexRecord r;
  r.type_name = std::move(type);
  r.text_column = std::move(column);
  r.m = 16;
  r.ef_construction = 200;
  r.ef_search = 64;
  r.metric = 0;
  r.dimension = 3;
  r.auto_refresh_limit = 1000;
  return r;
}

// Pins the section bytes and checks that decoding gives the record back. Levels and neighbours are
// indexed by point, and a point of level L has L + 1 lists, so the level 1 point in the second
// case has two and the other has one.
TEST(VectorIndexSection, RecordsEncodeFieldByField) {
  struct Case {
    const char* name;
    std::function<VectorIndexRecord()> record;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"an index without points",
       [] { return empty_record("A", "b"); },
       hex({0x01, 0x01, 'A', 0x01, 'b', 0x10, 0xC8, 0x01, 0x40, 0x00, 0x03,
            0x00,                    // point count
            0x00,                    // levels
            0x00,                    // neighbours
            0x00,                    // no entry point
            0x00, 0x00, 0x00,        // top level, seed, draws
            0x00, 0xE8, 0x07, 0x00})},  // indexed slots, refresh limit, no pending slots
      {"two points, slot 300 as a neighbour, pending slots sorted",
       [] {
         VectorIndexRecord r = empty_record("A", "b");
         r.metric = 2;
         r.point_count = 2;
         r.levels = {1, 0};
         // Slot 300 takes two bytes, AC 02. It is also far past the two points, and the codec
         // carries it all the same: ranges are checked when an index is installed in a store, not
         // here.
         r.neighbours = {{{1}, {}}, {{300}}};
         r.entry_point = 0;
         r.top_level = 1;
         r.level_seed = 7;
         r.level_draws = 2;
         r.indexed_slots = 2;
         // Given out of order on purpose. The encoder writes 2, 5, 9, so the same set of slots
         // gives the same bytes.
         r.pending_slots = {9, 2, 5};
         return r;
       },
       hex({0x01, 0x01, 'A', 0x01, 'b', 0x10, 0xC8, 0x01, 0x40, 0x02, 0x03,
            0x02,                                      // point count
            0x02, 0x01, 0x00,                          // levels
            0x02,                                      // neighbours of 2 points
            0x02, 0x01, 0x01, 0x00,                    // point 0: [1], []
            0x01, 0x01, 0xAC, 0x02,                    // point 1: [300]
            0x01, 0x00,                                // entry point 0
            0x01, 0x07, 0x02,                          // top level, seed, draws
            0x02, 0xE8, 0x07, 0x03, 0x02, 0x05, 0x09})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorIndexRecord record = c.record();
    const Bytes bytes = binary_codec::encode_vector_index_section({record});
    EXPECT_EQ(bytes, with_header(c.body));
    std::vector<VectorIndexRecord> back = binary_codec::decode_vector_index_section(bytes);
    ASSERT_EQ(back.size(), 1u);
    // The decoded record has sorted pending slots, so the expected one is sorted before the
    // comparison.
    VectorIndexRecord sorted = record;
    std::sort(sorted.pending_slots.begin(), sorted.pending_slots.end());
    EXPECT_EQ(back[0], sorted);
  }
}

// Every kind of damage must give an empty list instead of an exception or a partly filled record.
TEST(VectorIndexSection, DamagedSectionsDecodeToNothing) {
  const Bytes good = binary_codec::encode_vector_index_section({empty_record("A", "b")});
  // The undamaged section has to decode, or the empty results below would prove nothing.
  ASSERT_EQ(binary_codec::decode_vector_index_section(good).size(), 1u);
  // Works on a copy, so each case carries just its own change.
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // Drops the last byte, the count of pending slots, so the record ends one field early.
  Bytes truncated(good.begin(), good.end() - 1);
  // The bytes 80 80 80 80 10 are a well-formed varint for 2^32, one more than a 32-bit slot count
  // can hold. The rest of the record is sound, so this value alone must cause the refusal.
  Bytes varint_past_32_bits = with_header(hex({0x01, 0x01, 'A', 0x01, 'b', 0x10, 0xC8, 0x01, 0x40,
                                               0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0xE8, 0x07,
                                               0x00}));
  // With the header offsets above, byte 8 is the low byte of the version, and byte 21 is the
  // metric: record count, two one-letter names with their lengths, m, the two bytes of 200 and the
  // 64 come before it. A header needs twelve bytes, so eleven are too few.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"version 2", patched(8, 2)},
      {"foreign magic", patched(0, 'X')},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 11)},
      {"metric code 3", patched(21, 3)},
      {"one trailing byte", trailing},
      {"truncated", truncated},
      {"indexed slots past 32 bits", varint_past_32_bits},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(binary_codec::decode_vector_index_section(bytes).empty());
  }
}

// Doc nodes 1..n, each with a 2-dimensional vector in the store (Doc, summary).
struct IndexedGraph {
  // The graph owns the nodes and the store under test, and docs[k] is the slot of the node with id
  // k + 1.
  DirGraph g;
  std::vector<std::uint32_t> docs;
  explicit IndexedGraph(int n, bool with_index = true) {
    const InternedKey doc = g.interner.intern("Doc");
    auto store = make_arc<EmbeddingStore>(2);
    for (int i = 1; i <= n; ++i) {
      docs.push_back(g.backend.add_node(
          NodeData::inline_node(Value::int64(i), Value::null(), doc, InlineProps{})));
      // Nodes are added straight to the backend, so the type index has to be filled by hand for
      // the graph to find them as Doc.
      type_index_entry(g.type_indices, "Doc").push_back(docs.back());
      // The first coordinate is the id, so no two vectors are equal. Node 5, for example, gets (5,
      // 0).
      store.make_mut().upsert(docs.back(), Vec{static_cast<float>(i), static_cast<float>(i % 5)});
    }
    if (with_index) {
      HnswParams params;
      params.m = 4;
      // A small m fills neighbour lists with few points: layer 0 takes up to eight, a bound that
      // the install test reaches with 40 nodes.
      EXPECT_EQ(hnsw_build(store.make_mut(), kHnswEuclidean, params, 11), std::nullopt);
    }
    // The store is installed under "summary_emb", while the section and the lookups use the text
    // column "summary".
    install_node_store(g, "Doc", "summary_emb", store);
  }
  // The record goes through the real encoder and decoder, so tests that damage it start from what
  // a saved file would hold.
  VectorIndexRecord record() const {
    std::optional<Bytes> section = encode_hnsw_section(g);
    EXPECT_TRUE(section.has_value());
    std::vector<VectorIndexRecord> records = binary_codec::decode_vector_index_section(*section);
    EXPECT_EQ(records.size(), 1u);
    return records.at(0);
  }
};

Bytes save_graph(const DirGraph& g) {
  // Saving takes an Arc, so the graph is copied into a fresh one. The caller's graph stays const
  // and can be saved again for comparison.
  Arc<DirGraph> slot = make_arc<DirGraph>(DirGraph(g));
  return save_to_bytes(slot);
}

// Takes a sound record, damages it in one way per case and tries to install it in a store that
// holds the same vectors. A refused record must leave the store without an index, and an accepted
// one must rebuild the original index.
TEST(VectorIndexSection, InstallChecksEveryField) {
  IndexedGraph base(40);
  const VectorIndexRecord good = base.record();
  ASSERT_EQ(good.point_count, 40u);
  // A slot with a full layer-0 list, and the slot it can still link to.
  std::size_t full = 0;
  while (full < good.point_count && good.neighbours[full][0].size() != 2 * good.m) ++full;
  ASSERT_LT(full, good.point_count);
  // With a single layer no point could lie below the top level, and the case that moves the entry
  // point there would change nothing.
  ASSERT_GT(good.top_level, 0u);
  // Finds a slot that is neither s nor already in the list. Adding it breaks no other rule, so the
  // ninth neighbour with m = 4 is refused for the length of the list alone.
  auto other_than = [&](std::size_t s, const std::vector<std::uint32_t>& list) {
    for (std::uint32_t n = 0; n < good.point_count; ++n)
      if (n != s && std::find(list.begin(), list.end(), n) == list.end()) return n;
    return std::uint32_t{0};
  };
  struct Case {
    const char* name;
    std::function<void(VectorIndexRecord&)> damage;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"as saved", [](VectorIndexRecord&) {}, true},
      {"neighbour past the point count",
       [](VectorIndexRecord& r) { r.neighbours[3][0][0] = static_cast<std::uint32_t>(r.point_count); },
       false},
      {"neighbour equal to its own slot",
       [](VectorIndexRecord& r) { r.neighbours[3][0][0] = 3; }, false},
      {"neighbour repeated in one list",
       [](VectorIndexRecord& r) { r.neighbours[3][0].push_back(r.neighbours[3][0][0]); }, false},
      {"layer 0 holding 2m + 1 neighbours",
       [&](VectorIndexRecord& r) {
         r.neighbours[full][0].push_back(other_than(full, r.neighbours[full][0]));
       },
       false},
      {"layer count differing from the level",
       [](VectorIndexRecord& r) { r.neighbours[5].emplace_back(); }, false},
      {"entry point below the top level",
       [](VectorIndexRecord& r) {
         // Picks the last slot whose level is under the top one. It is a real point, so only its
         // level makes it unfit as an entry.
         for (std::uint32_t s = 0; s < r.point_count; ++s)
           if (r.levels[s] < r.top_level) r.entry_point = s;
       },
       false},
      {"entry point past the count",
       [](VectorIndexRecord& r) { r.entry_point = static_cast<std::uint32_t>(r.point_count); },
       false},
      {"level draws differing from the count", [](VectorIndexRecord& r) { r.level_draws += 1; },
       false},
      {"another dimension", [](VectorIndexRecord& r) { r.dimension = 3; }, false},
      {"m below 2", [](VectorIndexRecord& r) { r.m = 1; }, false},
      {"ef_search 0", [](VectorIndexRecord& r) { r.ef_search = 0; }, false},
      {"more points than the store holds",
       [](VectorIndexRecord& r) {
         // All the counts grow together, so the record agrees with itself at 41 points. Only a
         // comparison with the 40 vectors of the store can refuse it.
         r.point_count += 1;
         r.levels.push_back(0);
         r.neighbours.push_back({{}});
         r.level_draws += 1;
         r.indexed_slots += 1;
       },
       false},
      {"covered slots differing from the count", [](VectorIndexRecord& r) { r.indexed_slots -= 1; },
       false},
      {"a changed slot at the covered bound",
       [](VectorIndexRecord& r) { r.pending_slots = {r.indexed_slots}; }, false},
      {"a changed slot below the bound",
       [](VectorIndexRecord& r) { r.pending_slots = {0, 7}; }, true},
      {"top level above every slot's level", [](VectorIndexRecord& r) { r.top_level += 1; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy and gets a fresh target below, so nothing carries over from
    // one case to the next.
    VectorIndexRecord r = good;
    c.damage(r);
    IndexedGraph target(40, /*with_index=*/false);
    EmbeddingStore& store = target.g.node_embeddings.begin()->second.make_mut();
    EXPECT_EQ(install_hnsw_index(store, r), c.installs);
    EXPECT_EQ(store.has_index(), c.installs);
    if (c.installs) {
      // The bookkeeping comes from the record: refresh limit, covered slot count and changed
      // slots. With changed slots 0 and 7 the index itself is the same as before, so the
      // comparison below holds for that case too.
      EXPECT_EQ(store.delta().snapshot(),
                (IndexDelta::Snapshot{r.auto_refresh_limit, r.indexed_slots, r.pending_slots}));
      EXPECT_EQ(*store.read_index().index, *base.g.node_embeddings.begin()->second->read_index().index);
    }
  }
}

TEST(VectorIndexSection, EmptyIndexInstallsAndLayerZeroTakesTwiceM) {
  IndexedGraph target(3, /*with_index=*/false);
  EmbeddingStore& store = target.g.node_embeddings.begin()->second.make_mut();
  VectorIndexRecord empty = empty_record("Doc", "summary");
  // The helper sets dimension 3, but this store holds two-dimensional vectors and the two must
  // agree.
  empty.dimension = 2;
  EXPECT_TRUE(install_hnsw_index(store, empty));
  EXPECT_TRUE(store.has_index());
  // The store holds three vectors, yet an index over none of them is accepted, with no entry point
  // needed.
  EXPECT_EQ(store.read_index().index->node_count, 0u);

  // m = 2 allows four neighbours on layer 0 and two above.
  VectorIndexRecord r = empty;
  r.m = 2;
  r.point_count = 3;
  // Slots 0 and 1 reach layer 1, slot 2 only layer 0. So the first two have two lists each and the
  // third has one, and all links on layer 1 stay between slots 0 and 1.
  r.levels = {1, 1, 0};
  r.neighbours = {{{1, 2}, {1}}, {{0, 2}, {0}}, {{0, 1}}};
  r.entry_point = 0;
  r.top_level = 1;
  r.level_draws = 3;
  r.indexed_slots = 3;
  // The store already holds the empty index, and installing this one over it must succeed.
  EXPECT_TRUE(install_hnsw_index(store, r));
  VectorIndexRecord above = r;
  above.neighbours[2][0] = {0, 1, 0};  // a repeat, whatever the bound
  EXPECT_FALSE(install_hnsw_index(store, above));
  VectorIndexRecord wrong_layer = r;
  wrong_layer.neighbours[0][1] = {2};  // slot 2 does not reach layer 1
  EXPECT_FALSE(install_hnsw_index(store, wrong_layer));
}

TEST(VectorIndexSection, EntriesComeInKeyOrderAndStoresWithoutIndexAreLeftOut) {
  DirGraph g;
  // With no stores there is nothing to save, and the encoder gives no section instead of an empty
  // one.
  EXPECT_EQ(encode_hnsw_section(g), std::nullopt);
  // One vector in slot 0 is enough for an index. The graph has no nodes, which does not matter to
  // the encoder as it works from the stores.
  auto indexed = [](float x) {
    auto s = make_arc<EmbeddingStore>(1);
    s.make_mut().upsert(0, Vec{x});
    EXPECT_EQ(hnsw_build(s.make_mut(), kHnswCosine, HnswParams{}, 1), std::nullopt);
    return s;
  };
  install_node_store(g, "Person", "bio_emb", indexed(1));
  install_node_store(g, "Movie", "plot_emb", indexed(2));
  // "a_b" sorts after "a" as a text column though "a_b_emb" sorts before "a_emb".
  install_node_store(g, "Movie", "a_emb", indexed(3));
  install_node_store(g, "Movie", "a_b_emb", indexed(4));
  // This store is never built, so its column must be missing from the keys below.
  install_node_store(g, "Movie", "plain_emb", make_arc<EmbeddingStore>(1));
  std::vector<std::pair<std::string, std::string>> keys;
  for (const VectorIndexRecord& r : binary_codec::decode_vector_index_section(*encode_hnsw_section(g)))
    keys.emplace_back(r.type_name, r.text_column);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                      {"Movie", "a"}, {"Movie", "a_b"}, {"Movie", "plot"}, {"Person", "bio"}}));
  // The relationship section has the same layout, compressed.
  install_relationship_store(g, "CITES", "note_emb", indexed(5));
  // The relationship section has to be unpacked by decode_section before the vector index decoder
  // can read it. It holds the CITES store and none of the node stores.
  Bytes rel = decode_section(*encode_hnsw_section_zstd(g));
  ASSERT_EQ(binary_codec::decode_vector_index_section(rel).size(), 1u);
  EXPECT_EQ(binary_codec::decode_vector_index_section(rel)[0].type_name, "CITES");
}

TEST(VectorIndexSection, IndexesSurviveSaveAndLoadAndSavesRepeatByteForByte) {
  IndexedGraph f(60);
  EmbeddingStore& store = f.g.node_embeddings.begin()->second.make_mut();
  // Sixty docs take slots 0 to 59, so this is slot 4, which the index covers. Its vector no longer
  // matches the build, and the slot is noted as changed.
  store.upsert(f.docs[4], Vec{9, 9});  // a covered slot changed since the build
  // A vector appended after the build: outstanding by its slot alone.
  const std::uint32_t late = f.g.backend.add_node(NodeData::inline_node(
      Value::int64(99), Value::null(), f.g.interner.intern("Doc"), InlineProps{}));
  type_index_entry(f.g.type_indices, "Doc").push_back(late);
  store.upsert(late, Vec{3, 1});
  const Bytes first = save_graph(f.g);
  // Two saves of an unchanged graph must give the same bytes, so nothing in the output may depend
  // on chance or on the save before.
  EXPECT_EQ(save_graph(f.g), first);

  Arc<DirGraph> loaded = load_from_bytes(first, {});
  const EmbeddingStore* back = node_store(*loaded, "Doc", "summary");
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->has_index());
  EXPECT_EQ(*back->read_index().index, *store.read_index().index);
  EXPECT_EQ(back->delta().snapshot(), store.delta().snapshot());
  // The late vector is not listed here. Its slot 60 is not below the covered count, and that is
  // enough to mark it as outstanding.
  EXPECT_EQ(back->delta().snapshot().changed, std::vector<std::uint32_t>{4});
  // Two are pending: changed slot 4 and appended slot 60. The slot count has to be passed in, as
  // the delta finds appended slots by comparing it with the covered count.
  EXPECT_EQ(back->delta().pending(back->slot_count()), 2u);

  const Vec query{3, 1};
  const float norm = vector_norm(query);
  // A search reads both the index and the vectors through the view, so equal results show that the
  // two still fit together after loading.
  auto hits = [&](const EmbeddingStore& s) {
    return s.read_index().index->search(query, norm, 5, std::nullopt, hnsw_view(s));
  };
  EXPECT_EQ(hits(*back), hits(store));
  // A reloaded graph saves to the same bytes.
  EXPECT_EQ(save_graph(*loaded), first);
}

TEST(VectorIndexSection, ADamagedIndexIsLeftOutWhileTheFileLoads) {
  IndexedGraph f(30);
  EmbeddingStore& store = f.g.node_embeddings.begin()->second.make_mut();
  // A neighbour past the point count.
  EmbeddingStore::IndexState state = store.detach_index();
  // Thirty docs take slots 0 to 29, so 30 is the first number that no point has.
  state.index->layers[2][0][0] = 30;
  state.delta.reset(30);
  store.restore_index(std::move(state));
  // A second, sound index in another store.
  auto other = make_arc<EmbeddingStore>(2);
  // Two vectors make a separate index under another column. It shows that one refused index does
  // not take the others with it.
  other.make_mut().upsert(f.docs[0], Vec{1, 0});
  other.make_mut().upsert(f.docs[1], Vec{0, 1});
  ASSERT_EQ(hnsw_build(other.make_mut(), kHnswCosine, HnswParams{}, 3), std::nullopt);
  install_node_store(f.g, "Doc", "title_emb", other);

  Arc<DirGraph> loaded = load_from_bytes(save_graph(f.g), {});
  const EmbeddingStore* damaged = node_store(*loaded, "Doc", "summary");
  ASSERT_NE(damaged, nullptr);
  // Only the index is dropped. The thirty vectors beside it are kept, as the slot count below
  // shows.
  EXPECT_FALSE(damaged->has_index());
  EXPECT_EQ(damaged->slot_count(), 30u);
  EXPECT_TRUE(node_store(*loaded, "Doc", "title")->has_index());
  // Ids start at 1, so docs[7] has id 8. The nodes load as usual in spite of the damaged index.
  EXPECT_EQ(loaded->backend.node_id(f.docs[7]), Value::int64(8));
}

TEST(VectorIndexSection, RelationshipIndexesSurviveSaveAndLoad) {
  IndexedGraph f(12, /*with_index=*/false);
  const InternedKey cites = f.g.interner.intern("CITES");
  auto store = make_arc<EmbeddingStore>(2);
  // Links each doc to the next, which gives eleven edges for twelve docs. The vectors are stored
  // under edge slots here, not node slots.
  for (std::size_t i = 0; i + 1 < f.docs.size(); ++i) {
    const std::uint32_t e = f.g.backend.add_edge(f.docs[i], f.docs[i + 1], EdgeData(cites));
    store.make_mut().upsert(e, Vec{static_cast<float>(i), 1});
  }
  ASSERT_EQ(hnsw_build(store.make_mut(), kHnswDotProduct, HnswParams{}, 5), std::nullopt);
  install_relationship_store(f.g, "CITES", "note_emb", store);
  Arc<DirGraph> loaded = load_from_bytes(save_graph(f.g), {});
  const EmbeddingStore* back = relationship_store(*loaded, "CITES", "note");
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->has_index());
  EXPECT_EQ(*back->read_index().index, *store->read_index().index);
  // The node store beside it had no index and still has none.
  EXPECT_FALSE(node_store(*loaded, "Doc", "summary")->has_index());
}

// Docs 1 and 2 with a body, CITES 1 -> 2 with a note; text indexes on Doc.body and CITES.note.
DirGraph text_indexed_graph() {
  // Gives both kinds of text index something to cover. Building them twice gives equal sources, so
  // the restore test can use one graph for the payloads and new ones as targets.
  DirGraph g;
  const auto a = testing::add_node(g, "Doc", Value::int64(1),
                                   {testing::PropSpec{"body", Value::string("graph engine")}});
  const auto b = testing::add_node(g, "Doc", Value::int64(2),
                                   {testing::PropSpec{"body", Value::string("graph theory")}});
  const InternedKey note = g.interner.intern("note");
  g.backend.add_edge(a, b, EdgeData(g.interner.intern("CITES"), {{note, Value::string("see")}}));
  EXPECT_TRUE(build_node_text_index(g, "Doc", "body", std::nullopt).status);
  EXPECT_TRUE(build_relationship_text_index(g, "CITES", "note", std::nullopt).status);
  return g;
}

// Restores node and relationship indexes from separate payloads. The two calls are independent, so
// a payload refused on one side must not affect the other, and a refusal shows up as a missing
// index.
TEST(TextIndexSections, RestoreLeavesOutWhatFailsACheck) {
  const DirGraph source = text_indexed_graph();
  const Bytes nodes = *encode_node_text_indexes(source);
  // The node payload is used as encoded, while the relationship one is unpacked first, since
  // restore works on plain section bytes.
  const Bytes rels = decode_section(*encode_relationship_text_indexes(source));
  Bytes trailing = nodes;
  trailing.push_back(0);
  Bytes version2 = nodes;
  // Byte 8 is the low byte of the version, right after the eight magic bytes.
  version2[8] = 2;
  // A relationship index whose indexed property differs from its declared one.
  auto resolved_elsewhere = Arc<TextIndex>::make("other", InvertedIndex{}, 1000, 0, 0);
  // The entry is declared for "note" but its index was made over "other". It carries the
  // relationship magic, so it passes that check and is refused for the property.
  const Bytes unresolved = *encode_text_index_section(
      {TextIndexEntry{"CITES", "note", resolved_elsewhere}}, kEdgeTextIndexMagic);

  struct Case {
    const char* name;
    Bytes node_payload;
    Bytes rel_payload;
    RewrittenProperties rewritten;
    bool empty_target;
    bool node_restored;
    bool rel_restored;
  };
  // Names a property whose values the load has changed. An index saved over the old values would
  // no longer match, so it must be left out. Nodes are named by text here, relationships by the
  // numbers of their interned keys.
  RewrittenProperties body_rewritten;
  body_rewritten.node.insert({"Doc", "body"});
  RewrittenProperties note_rewritten;
  note_rewritten.relationship.insert(
      {InternedKey::from_name("CITES").as_u64(), InternedKey::from_name("note").as_u64()});
  const std::vector<Case> cases = {
      {"as saved", nodes, rels, {}, false, true, true},
      {"one trailing byte", trailing, rels, {}, false, false, true},
      {"version 2", version2, rels, {}, false, false, true},
      {"magics swapped", rels, nodes, {}, false, false, false},
      {"node values rewritten by the load", nodes, rels, body_rewritten, false, false, true},
      {"relationship values rewritten by the load", nodes, rels, note_rewritten, false, true,
       false},
      {"source property differs", nodes, unresolved, {}, false, true, false},
      {"types unknown to the graph", nodes, rels, {},
       true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ordinary target has the types and properties that the payloads refer to. The empty one
    // has neither, so both indexes must be left out.
    DirGraph target = c.empty_target ? DirGraph() : text_indexed_graph();
    // The target was built with its own indexes. They are cleared so that whatever is found below
    // can have come only from the payloads.
    target.node_text_indexes.clear();
    target.edge_text_indexes.clear();
    restore_node_text_indexes(c.node_payload, target, c.rewritten);
    restore_relationship_text_indexes(c.rel_payload, target, c.rewritten);
    EXPECT_EQ(find_node_text_index(target, "Doc", "body") != nullptr, c.node_restored);
    EXPECT_EQ(find_relationship_text_index(target, "CITES", "note") != nullptr, c.rel_restored);
  }
}

}  // namespace index_sections_test
}  // namespace tovlex::graph_file
