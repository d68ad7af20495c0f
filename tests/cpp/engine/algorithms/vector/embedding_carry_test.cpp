// Embedding stores follow their nodes and relationships into another graph: node vectors by id
// (and, after a rebuild, by a unique chunk_hash), relationship vectors by their endpoints and,
// in a parallel group, by a key property.
#include "engine/algorithms/vector/embedding_carry.h"

#include <string>
#include <variant>
#include <vector>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/algorithms/vector/embedding_file.h"
#include "engine/algorithms/vector/relationship_carry.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/io/file/guarded_write.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex {
namespace embedding_carry_test {

using Vec = std::vector<float>;

// A graph under test together with the names the test uses for its nodes. The names live only here
// and play no part in matching, which goes by id, chunk_hash or endpoints.
struct Graph {
  DirGraph g;
  std::map<std::string, std::uint32_t> by_name;
  // A Doc with id `id` and, when given, a chunk_hash; `name` addresses it in the test.
  std::uint32_t doc(const std::string& name, Value id, std::optional<std::string> chunk = {}) {
    const InternedKey type = g.interner.intern("Doc");
    InlineProps props;
    if (chunk) props.emplace(g.interner.intern("chunk_hash"), Value::string(*chunk));
    const std::uint32_t n =
        g.backend.add_node(NodeData::inline_node(std::move(id), Value::null(), type, props));
    // The node goes straight into the backend, so the helper also enters it in the type index;
    // otherwise the graph would hold a Doc that lookups by type miss.
    type_index_entry(g.type_indices, "Doc").push_back(n);
    by_name[name] = n;
    return n;
  }
  // Returns the edge index, which is what relationship vectors are stored under. Without a key the
  // edge has no `k` property at all, which differs from holding a null one.
  std::uint32_t rel(std::uint32_t from, std::uint32_t to, std::optional<Value> key = {}) {
    const InternedKey type = g.interner.intern("CITES");
    EdgeData data(type);
    if (key) data.properties.emplace_back(g.interner.intern("k"), *key);
    return g.backend.add_edge(from, to, std::move(data));
  }
};

// The vectors of a store by the name of their node.
std::map<std::string, Vec> carried(const Graph& t) {
  // A missing store gives an empty map, and a node without a vector is left out, so comparing the
  // whole map also proves which nodes received nothing.
  std::map<std::string, Vec> out;
  const EmbeddingStore* s = node_store(t.g, "Doc", "summary");
  if (s == nullptr) return out;
  for (const auto& [name, node] : t.by_name)
    if (auto v = s->get(node)) out[name] = Vec(v->begin(), v->end());
  return out;
}

TEST(EmbeddingCarry, NodesFollowByIdThenByUniqueChunkHash) {
  Graph src;
  const auto a = src.doc("a", Value::int64(1), "ha");
  const auto b = src.doc("b", Value::int64(2), "hb");
  const auto c = src.doc("c", Value::int64(3), "dup");
  const auto d = src.doc("d", Value::int64(4), "dup");
  const auto e = src.doc("e", Value::int64(5), "he");
  const auto f = src.doc("f", Value::int64(7), "hf");
  const auto gone = src.doc("gone", Value::int64(6), "hg");
  auto store = make_arc<EmbeddingStore>(2, std::string("euclidean"));
  store.make_mut().set_model("mini");
  for (auto [n, x] : {std::pair{a, 1.F}, {b, 2.F}, {c, 3.F}, {d, 4.F}, {e, 5.F}, {f, 7.F}, {gone, 6.F}})
    store.make_mut().upsert(n, Vec{x, 0});
  // Only a and b get text hashes; they are the two whose vectors are carried, so the hashes can be
  // checked on both routes, by id and by chunk_hash.
  store.make_mut().set_text_hash(a, 11);
  store.make_mut().set_text_hash(b, 22);
  // The source gets a search index so that the last check of this test has something to rule out:
  // the carried store must arrive without one.
  ASSERT_EQ(hnsw_build(store.make_mut(), kHnswEuclidean, HnswParams{}, 1), std::nullopt);
  install_node_store(src.g, "Doc", "summary_emb", store);
  // The removal comes after the store is installed, so the graph can drop the node's vector along
  // with the node. Six of the seven vectors remain.
  src.g.remove_nodes({gone});

  // The target's nodes have other indices than their source counterparts may have, so vectors must
  // be attached anew through id or chunk_hash, not copied by slot.
  Graph dst;
  // Same id; its chunk_hash names the source's f, which must not overwrite it.
  dst.doc("a", Value::int64(1), "hf");
  dst.doc("b", Value::int64(20), "hb");       // new id, unique chunk_hash
  dst.doc("c", Value::int64(30), "dup");      // ambiguous in the source
  dst.doc("e", Value::int64(50), "he");
  dst.doc("e2", Value::int64(51), "he");      // ambiguous in the target
  // The expected counts are one store, two vectors carried and four left behind, which together
  // account for the six that survived the removal.
  const std::uint64_t before = dst.g.change_counter;
  // Carried: a by id, b by chunk_hash. Not: c and d (shared text), e (shared in the target), f
  // (its target already holds a vector); the deleted node's vector left with it.
  EXPECT_EQ(carry_node_embeddings(dst.g, src.g), (CarryCounts{1, 2, 4}));
  // The whole carry counts as one change, however many vectors it moved.
  EXPECT_EQ(dst.g.change_counter, before + 1);
  EXPECT_EQ(carried(dst), (std::map<std::string, Vec>{{"a", {1, 0}}, {"b", {2, 0}}}));
  const EmbeddingStore& got = *node_store(dst.g, "Doc", "summary");
  // The text hash moves to the new node with its vector, also for b, whose id changed from 2 to
  // 20.
  EXPECT_EQ(got.text_hashes().at(dst.by_name["a"]), 11u);
  EXPECT_EQ(got.text_hashes().at(dst.by_name["b"]), 22u);
  EXPECT_EQ(got.metric(), std::optional<std::string>("euclidean"));
  EXPECT_EQ(got.model(), std::optional<std::string>("mini"));
  EXPECT_FALSE(got.has_index());
}

TEST(EmbeddingCarry, UnmatchedStoresStillInstallAndAnEmptySourceChangesNothing) {
  Graph src;
  const auto a = src.doc("a", Value::int64(1));
  auto store = make_arc<EmbeddingStore>(1);
  store.make_mut().upsert(a, Vec{1});
  install_node_store(src.g, "Doc", "summary_emb", store);
  Graph dst;
  dst.doc("z", Value::int64(9));
  const std::uint64_t before = dst.g.change_counter;
  // Id 1 has no match in a target that holds only id 9, and neither node has a chunk_hash. The
  // store is still installed, empty, so this counts as a change although no vector moved.
  EXPECT_EQ(carry_node_embeddings(dst.g, src.g), (CarryCounts{1, 0, 1}));
  EXPECT_EQ(node_store(dst.g, "Doc", "summary")->slot_count(), 0u);
  EXPECT_EQ(dst.g.change_counter, before + 1);

  Graph empty;
  const std::uint64_t untouched = dst.g.change_counter;
  // A source without stores yields zero counts and leaves the counter alone, so the store carried
  // just before is not disturbed either.
  EXPECT_EQ(carry_node_embeddings(dst.g, empty.g), (CarryCounts{}));
  EXPECT_EQ(dst.g.change_counter, untouched);
}

// Source: A -> B twice (keys 1 and 2), A -> C once without a key; each with a vector.
struct RelationshipSource {
  Graph s;
  // With `keyed` false the graph keeps its shape but the two parallel edges cannot be told apart.
  // Each vector is stored under the edge index that `rel` returns, and its value 1, 2 or 3 shows
  // later which relationship it came from.
  RelationshipSource(bool keyed) {
    const auto a = s.doc("a", Value::string("A"));
    const auto b = s.doc("b", Value::string("B"));
    const auto c = s.doc("c", Value::string("C"));
    auto store = make_arc<EmbeddingStore>(1);
    store.make_mut().upsert(s.rel(a, b, keyed ? std::optional(Value::int64(1)) : std::nullopt),
                            Vec{1});
    store.make_mut().upsert(s.rel(a, b, keyed ? std::optional(Value::int64(2)) : std::nullopt),
                            Vec{2});
    store.make_mut().upsert(s.rel(a, c), Vec{3});
    install_relationship_store(s.g, "CITES", "note_emb", store);
  }
};

TEST(EmbeddingCarry, TheCarryKeyIndexMarksRepeatedTextsAmbiguousAndIgnoresOtherValues) {
  Graph t;
  t.doc("one", Value::string("one"), "h1");
  // Three nodes share h2, not two, so an index that merely toggled or cleared its mark on another
  // repeat would be caught.
  for (const char* name : {"two", "three", "four"}) t.doc(name, Value::string(name), "h2");
  t.doc("empty", Value::string("empty"), "");
  t.doc("none", Value::string("none"));
  // A chunk_hash that holds an integer is no carry key.
  InlineProps props;
  // Built by hand because `doc` writes a chunk_hash only as a string.
  props.emplace(t.g.interner.intern("chunk_hash"), Value::int64(7));
  const std::uint32_t n = t.g.backend.add_node(NodeData::inline_node(
      Value::string("int"), Value::null(), t.g.interner.intern("Doc"), props));
  type_index_entry(t.g.type_indices, "Doc").push_back(n);

  const embedding::CarryKeyIndex index = embedding::carry_key_index(t.g, "Doc");
  // The two entries are h1 and h2. The repeated text stays in the index, marked ambiguous, so a
  // lookup can tell a shared text from an unknown one.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("h1").node, t.by_name["one"]);
  EXPECT_FALSE(index.at("h1").ambiguous);
  EXPECT_TRUE(index.at("h2").ambiguous);
  // A type without nodes gives an empty index, not an error.
  EXPECT_TRUE(embedding::carry_key_index(t.g, "Missing").empty());
}

TEST(RelationshipCarry, ParallelGroupsNeedAKeyThatTellsMembersApart) {
  // The refusal comes back as the string alternative of the result. `std::get` throws if the call
  // succeeded instead, which fails the test.
  RelationshipSource unkeyed(false);
  EXPECT_EQ(std::get<std::string>(portable_relationship_stores(unkeyed.s.g, {})),
            "Relationship embedding store 'CITES.note' cannot be carried: 2 'CITES' relationships "
            "connect (Doc id=A) to (Doc id=B), and relationship_keys names no key for 'CITES'. A "
            "parallel group is carried only under a key property whose value is unique within "
            "the group: pass relationship_keys={'CITES': '<property>'}.");
  // Naming a key is not enough: each member of the group must hold a value for it. The single A ->
  // C edge needs no key in either call.
  EXPECT_EQ(std::get<std::string>(portable_relationship_stores(unkeyed.s.g, {{"CITES", "k"}})),
            "Relationship embedding store 'CITES.note' cannot be carried: 2 'CITES' relationships "
            "connect (Doc id=A) to (Doc id=B), and a member has no 'k' value. A parallel group "
            "is carried only under a key property whose value is unique within the group: pass "
            "relationship_keys={'CITES': '<property>'}.");
}

TEST(RelationshipCarry, KeyedVectorsLandOnTheMemberWithTheSameKey) {
  RelationshipSource src(true);
  auto portable = std::get<std::vector<PortableRelationshipStore>>(
      portable_relationship_stores(src.s.g, {{"CITES", "k"}}));
  ASSERT_EQ(portable.size(), 1u);
  // The keyless A -> C vector is exported next to the two keyed ones, since it is the only
  // relationship between its endpoints.
  EXPECT_EQ(portable[0].entries.size(), 3u);
  // Through the file and back.
  EmbeddingFilePayload payload{{}, portable};
  // Encoding and decoding must lose nothing, and the rest of the test works on the decoded copy,
  // so keys and endpoint ids are proven to survive the file.
  EmbeddingFilePayload back = decode_embedding_file(encode_embedding_file(payload));
  EXPECT_EQ(back, payload);

  Graph dst;
  const auto a = dst.doc("a", Value::string("A"));
  const auto b = dst.doc("b", Value::string("B"));
  dst.doc("x", Value::string("X"));
  // The members are added in the reverse of the source's order, so matching by position or edge
  // index would swap the two vectors. Only the key puts them right.
  const auto two = dst.rel(a, b, Value::int64(2));
  const auto one = dst.rel(a, b, Value::int64(1));
  // Resolving and installing are separate steps: the first maps each entry to an edge of this
  // graph and can refuse, the second takes over the resolved stores and writes them.
  auto resolved = std::get<std::vector<ResolvedRelationshipStore>>(
      resolve_portable_relationship_stores(dst.g, back.relationship_stores, {}));
  const RelationshipCarryCounts counts =
      install_resolved_relationship_stores(dst.g, std::move(resolved));
  // The vector of a -> c, which this graph lacks, is counted and named.
  EXPECT_EQ(counts, (RelationshipCarryCounts{
                        1, 2, 1, 0,
                        {StoreSkippedRelationships{"CITES", "note", 3, 1, "Doc",
                                                   Value::string("A"), "Doc",
                                                   Value::string("C")}}}));
  const EmbeddingStore& got = *relationship_store(dst.g, "CITES", "note");
  // Key 1 carried the vector {1} and key 2 the vector {2}, whichever edge was created first.
  EXPECT_EQ(Vec(got.get(one)->begin(), got.get(one)->end()), Vec{1});
  EXPECT_EQ(Vec(got.get(two)->begin(), got.get(two)->end()), Vec{2});
}

TEST(RelationshipCarry, ResolveRefusesBadStoresBeforeAnyChange) {
  RelationshipSource src(true);
  auto portable = std::get<std::vector<PortableRelationshipStore>>(
      portable_relationship_stores(src.s.g, {{"CITES", "k"}}));
  Graph dst;
  const auto a = dst.doc("a", Value::string("A"));
  const auto b = dst.doc("b", Value::string("B"));
  dst.rel(a, b);  // one relationship without a key: both keyed vectors resolve to it
  struct Case {
    const char* name;
    std::function<void(PortableRelationshipStore&)> change;
    std::string message;
  };
  // The first three cases damage the portable store itself. The last leaves it intact: the
  // conflict lies in the target, where keys 1 and 2 both fall on the single A -> B relationship.
  // The entry number in the short-vector message counts from 0.
  const std::vector<Case> cases = {
      {"dimension 0", [](PortableRelationshipStore& p) { p.dimension = 0; },
       "Relationship embedding store 'CITES.note' has dimension 0"},
      {"metric Cosine", [](PortableRelationshipStore& p) { p.metric = "Cosine"; },
       "Relationship embedding store 'CITES.note': Unknown distance metric 'Cosine'. Use "
       "cosine, dot_product, euclidean, or poincare."},
      {"short vector", [](PortableRelationshipStore& p) { p.entries[1].vector.clear(); },
       "Invalid embedding in relationship store 'CITES.note' at entry 1: expected width 1, got "
       "0"},
      {"two vectors on one relationship", [](PortableRelationshipStore&) {},
       "Relationship embedding store 'CITES.note' cannot be carried: two carried vectors "
       "resolve to the same relationship of this graph."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the damage from one does not reach the next.
    std::vector<PortableRelationshipStore> stores = portable;
    c.change(stores[0]);
    EXPECT_EQ(std::get<std::string>(resolve_portable_relationship_stores(dst.g, stores, {})),
              c.message);
    // Checked after each case, since all of them share one target: a refusal must leave no store
    // behind, not even an empty one.
    EXPECT_TRUE(dst.g.edge_embeddings.empty());
  }
}

}  // namespace embedding_carry_test
}  // namespace tovlex

namespace tovlex {
namespace embedding_file_test {

// Returns an error number for write operations and 0 for any other, so only writing fails, as it
// would on a full disk.
int fail_writes_with_enospc(IoOp op) { return op == IoOp::Write ? ENOSPC : 0; }

TEST(EmbeddingFile, AFailedExportLeavesTheEarlierFileWhole) {
  DirGraph g;
  const InternedKey type = g.interner.intern("Doc");
  const std::uint32_t n =
      g.backend.add_node(NodeData::inline_node(Value::int64(1), Value::null(), type, {}));
  type_index_entry(g.type_indices, "Doc").push_back(n);
  auto store = make_arc<EmbeddingStore>(2);
  store.make_mut().upsert(n, std::vector<float>{1, 2});
  install_node_store(g, "Doc", "summary_emb", store);

  const std::string dir = ::testing::TempDir() + "/embedding_file_test";
  // Clears what an earlier run may have left, because the test later counts the entries in this
  // directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/e.tvxe";
  // Encodes the graph anew on each call and writes to the same path, so the second call is an
  // attempt to replace the first file. The view passed to the writer does not own the bytes;
  // `file` has to stay alive until the write returns.
  auto write = [&] {
    EmbeddingFileBytes file = embeddings_file_encode(g, std::monostate{}, {});
    graph_file::write_export_file(
        path,
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
    return file.counts;
  };
  EXPECT_EQ(write(), (ExportCounts{1, 1, 0, 0}));
  // Keeps the bytes of the good file before the failing attempt; both the comparison and the
  // decoding below rest on this copy.
  const std::string before = read_file(path);

  store.make_mut().upsert(n, std::vector<float>{3, 4});
  set_io_fault_hook(&fail_writes_with_enospc);
  EXPECT_THROW(write(), EngineError);
  // The hook is process-wide, so it must be removed before the test goes on, or later writes would
  // fail too. EXPECT_THROW catches the exception, so this line is reached.
  set_io_fault_hook(nullptr);
  EXPECT_EQ(read_file(path), before);
  // Exactly one entry may remain: the failed attempt must not leave a partial or temporary file
  // beside the earlier one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  // The file decodes to the vectors it was written with.
  const EmbeddingFilePayload payload = decode_embedding_file(
      binary_codec::ByteView(reinterpret_cast<const std::uint8_t*>(before.data()), before.size()));
  // Asserted first because the next checks index into the store list.
  ASSERT_EQ(payload.node_stores.size(), 1u);
  EXPECT_EQ(payload.node_stores[0].entries[0].vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(payload.node_stores[0].entries[0].id, Value::int64(1));
}

}  // namespace embedding_file_test
}  // namespace tovlex
