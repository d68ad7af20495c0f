/*
 * Covers two connected pieces: the walker that screens encoded values for node references without
 * decoding them, and the pass that replaces such references with the title of the node they name,
 * or with null. The pass is run directly on in-memory and disk-mode graphs, then through portable
 * and disk-directory loads. LegacyFixture builds the graph and expect_rewritten states the
 * expected outcome, so the direct and loading tests share one definition of a correct rewrite.
 * Further tests pin the memory charge and the refusal when a rewrite would break a unique
 * constraint.
 */
#include "engine/io/file/legacy_endpoint_refs.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/formats/codec/value_walk.h"
#include "engine/io/file/disk/disk_load.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"
#include "test_support/engine_error.h"

namespace tovlex::graph_file {
namespace {

using test_support::engine_error;
using tovlex::testing::add_node;

// Takes the bytes by value so that the cursor, which holds a bare pointer, stays valid during the
// walk. When left is given, it receives the number of bytes not consumed.
binary_codec::WalkResult walk(std::vector<std::uint8_t> bytes, std::size_t* left = nullptr) {
  binary_codec::WalkCursor c{bytes.data(), bytes.size()};
  const binary_codec::WalkResult r = binary_codec::walk_value(c, 0);
  if (left) *left = c.left;
  return r;
}

TEST(ValueWalk, EncodedValuesAreScreenedWithoutDecoding) {
  using binary_codec::WalkResult;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    WalkResult expected;
  };
  // Tag 3, byte length 2, then the two bytes of "é".
  std::vector<std::uint8_t> utf8_string = {3, 2, 0xC3, 0xA9};
  std::vector<std::uint8_t> deep_ok, deep_over;
  // Each pair {13, 1} opens a list of one element, so 128 pairs put the final Null at depth 128,
  // the deepest level still accepted. One more pair turns the answer into Undecided.
  for (int i = 0; i < 128; ++i) deep_ok.insert(deep_ok.end(), {13, 1});
  deep_ok.push_back(7);
  for (int i = 0; i < 129; ++i) deep_over.insert(deep_over.end(), {13, 1});
  deep_over.push_back(7);
  // Each value is a tag byte followed by its payload. In {1, 0x80, 1} the varint is 0 + (1 << 7) =
  // 128, which zigzag decoding turns into 64. Undecided covers malformed or truncated input as
  // well as tags the walker does not settle, so it must not be read as "holds no reference".
  const Case cases[] = {
      {"Null", {7}, WalkResult::Clean},
      {"NodeRef 5", {8, 5}, WalkResult::HasNodeRef},
      {"list of Null and NodeRef 1", {13, 2, 7, 8, 1}, WalkResult::HasNodeRef},
      {"empty list", {13, 0}, WalkResult::Clean},
      {"map holding a NodeRef", {14, 1, 1, 'k', 8, 3}, WalkResult::HasNodeRef},
      {"string", utf8_string, WalkResult::Clean},
      {"Int64 64 in two bytes", {1, 0x80, 1}, WalkResult::Clean},
      {"Duration", {9, 2, 4, 6}, WalkResult::Clean},
      {"Boolean 2", {4, 2}, WalkResult::Undecided},
      {"string not UTF-8", {3, 2, 0xFF, 0xFE}, WalkResult::Undecided},
      {"Float64 cut short", {2, 0, 0, 0}, WalkResult::Undecided},
      {"DateTime", {5, 0}, WalkResult::Undecided},
      {"Timestamp", {15, 0}, WalkResult::Undecided},
      {"Node", {10}, WalkResult::Undecided},
      {"a scalar at depth 128", deep_ok, WalkResult::Clean},
      {"one level deeper", deep_over, WalkResult::Undecided},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.bytes), c.expected) << c.what;

  // A walked value leaves the cursor right after it.
  std::size_t left = 0;
  // Five of the six bytes belong to the list, which leaves 0xAA unread.
  EXPECT_EQ(walk({13, 2, 7, 8, 1, 0xAA}, &left), WalkResult::HasNodeRef);
  EXPECT_EQ(left, 1u);
}

TEST(ValueWalk, VarintLimits) {
  auto u64 = [](std::vector<std::uint8_t> b) {
    binary_codec::WalkCursor c{b.data(), b.size()};
    return binary_codec::read_varint_u64(c);
  };
  auto u32 = [](std::vector<std::uint8_t> b) {
    binary_codec::WalkCursor c{b.data(), b.size()};
    return binary_codec::read_varint_u32(c);
  };
  // Nine bytes of 0xFF carry 63 bits, so the tenth byte has room for one more: 1 completes the
  // largest 64-bit value, and 2 would need a 65th bit.
  std::vector<std::uint8_t> ten(9, 0xFF);
  ten.push_back(1);
  EXPECT_EQ(u64(ten), std::optional<std::uint64_t>(~std::uint64_t{0}));
  ten.back() = 2;
  EXPECT_EQ(u64(ten), std::nullopt);
  // Four bytes carry 28 bits and the fifth may add four more. 15 fills them exactly, while 16
  // would set bit 32.
  EXPECT_EQ(u32({0xFF, 0xFF, 0xFF, 0xFF, 15}), std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_EQ(u32({0xFF, 0xFF, 0xFF, 0xFF, 16}), std::nullopt);
  EXPECT_EQ(u32({0x80}), std::nullopt);  // runs out
}

// Alice is referred to by Bob's "friend", by a relationship's list and by "gone" (a node that
// does not exist); Self's title refers to itself.
struct LegacyFixture {
  DirGraph g;
  std::uint32_t alice = 0, bob = 0, self = 0;
  LegacyFixture() {
    alice = add_node(g, "P", Value::int64(1), {{"name", Value::string("Alice")}},
                     Value::string("Alice"));
    // The graph holds three nodes, so index 99 names none of them.
    bob = add_node(g, "P", Value::int64(2),
                   {{"friend", Value::node_ref(alice)}, {"gone", Value::node_ref(99)},
                    {"plain", Value::int64(5)}},
                   Value::string("Bob"));
    self = add_node(g, "Q", Value::int64(3), {});
    // The title can only be set once add_node has returned the index it refers to.
    g.backend.set_node_title(self, Value::node_ref(self));
    EdgeData d(g.interner.intern("KNOWS"));
    // The reference sits inside a list, so a rewrite that looked only at top-level values would
    // miss it.
    d.properties.push_back({g.interner.intern("via"), Value::list({Value::node_ref(alice)})});
    d.properties.push_back({g.interner.intern("w"), Value::int64(1)});
    g.backend.add_edge(bob, alice, std::move(d));
  }
};

// The graph is passed apart from the fixture because the loading tests move f.g away and check the
// reloaded graph instead. Only the node indices are taken from f, so the check also relies on a
// save and load keeping them.
void expect_rewritten(const DirGraph& g, const LegacyFixture& f) {
  PinGuard pin = g.backend.pin_reads();
  EXPECT_EQ(g.backend.node_property(f.bob, InternedKey::from_name("friend")),
            Value::string("Alice"));
  // A dropped property and a stored null are both accepted as the result of a dangling reference.
  const std::optional<Value> gone = g.backend.node_property(f.bob, InternedKey::from_name("gone"));
  EXPECT_TRUE(!gone || gone->is_null());
  EXPECT_EQ(g.backend.node_property(f.bob, InternedKey::from_name("plain")), Value::int64(5));
  // The node's title is itself a reference, so there is no text to put in its place and the title
  // ends up null.
  const std::optional<Value> title = g.backend.node_title(f.self);
  EXPECT_TRUE(!title || title->is_null());
  EdgeIndexIter edges = g.backend.edge_indices();
  const std::optional<std::uint32_t> e = edges.next();
  ASSERT_TRUE(e);
  const EdgeData* d = g.backend.edge_record(*e);
  ASSERT_TRUE(d);
  for (const KeyValue& kv : d->properties) {
    if (kv.first == InternedKey::from_name("via"))
      EXPECT_EQ(kv.second, Value::list({Value::string("Alice")}));
  }
}

TEST(LegacyEndpointRefs, ReferencesBecomeTitlesOrNull) {
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    LegacyFixture f;
    // The switch to disk mode comes after the graph is built, so the references are already stored
    // when the backend changes.
    if (disk) ASSERT_EQ(f.g.enable_disk_mode_scratch(), std::nullopt);
    const NormalizedPropertyKeys keys = normalize_legacy_endpoint_references(f.g, std::nullopt);
    expect_rewritten(f.g, f);
    using Pair = std::pair<std::string, std::string>;
    // Keys pair a node type with a property name, and a rewritten title is reported under "title".
    // "plain" is absent because its value was never a reference.
    EXPECT_EQ(keys.node_keys, (absl::flat_hash_set<Pair>{{"P", "friend"}, {"P", "gone"},
                                                          {"Q", "title"}}));
    // Only "via" counts, since "w" holds a plain integer.
    EXPECT_EQ(keys.edge_keys.size(), 1u);
    // A second pass finds nothing.
    const NormalizedPropertyKeys again = normalize_legacy_endpoint_references(f.g, std::nullopt);
    EXPECT_TRUE(again.node_keys.empty());
    EXPECT_TRUE(again.edge_keys.empty());
  }
}

TEST(LegacyEndpointRefs, AGraphWithoutReferencesIsLeftAlone) {
  DirGraph g;
  add_node(g, "P", Value::int64(1), {{"name", Value::string("x")}});
  // Captured after the node is added, so any later difference could only come from the
  // normalization pass.
  const std::uint64_t version = g.change_counter;
  const NormalizedPropertyKeys keys = normalize_legacy_endpoint_references(g, LoadBudget{10, 0});
  EXPECT_TRUE(keys.node_keys.empty());
  EXPECT_EQ(g.change_counter, version);
}

TEST(LegacyEndpointRefs, TheRewriteIsChargedAgainstTheLoadCeiling) {
  // One candidate with one kept property, after the rewrite the string "Alice".
  const std::uint64_t state = 88 + 40 + approx_heap_bytes(Value::string("Alice"));
  // Builds a new graph for each call, because a successful pass consumes the reference that the
  // next one needs.
  auto graph = [] {
    auto g = std::make_unique<DirGraph>();
    const std::uint32_t a =
        add_node(*g, "P", Value::int64(1), {}, Value::string("Alice"));
    add_node(*g, "P", Value::int64(2), {{"friend", Value::node_ref(a)}});
    return g;
  };
  auto exact = graph();
  // 1000 is the amount already in use and the second number the ceiling. A peak equal to the
  // ceiling is allowed, and the next case lowers it by one and is refused.
  EXPECT_NO_THROW(normalize_legacy_endpoint_references(*exact, LoadBudget{1000, 1000 + state}));
  auto over = graph();
  const EngineError err = engine_error(
      [&] { normalize_legacy_endpoint_references(*over, LoadBudget{1000, 999 + state}); });
  // Only the start of the message and the names of the settings are pinned, which leaves the
  // wording of the figures free.
  EXPECT_EQ(err.message().rfind("loading this .tvx is estimated to peak at ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("LoadOptions::max_load_bytes / TOVLEX_MAX_LOAD_MB"),
            std::string::npos);
  // Nothing was written.
  PinGuard pin = over->backend.pin_reads();
  // The holder was added second and has index 1; its reference to index 0 must still be there
  // after the refusal.
  EXPECT_EQ(over->backend.node_property(1, InternedKey::from_name("friend")),
            Value::node_ref(0));
}

TEST(LegacyEndpointRefs, ARewriteBreakingAUniqueConstraintIsRefused) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "P", Value::int64(1), {{"name", Value::string("Alice")}},
                                   Value::string("Alice"));
  // Before the rewrite the two names differ, one a string and one a reference. Replacing the
  // reference with the title of node a makes both "Alice".
  add_node(g, "P", Value::int64(2), {{"name", Value::node_ref(a)}});
  // Indexing the map is enough to register the constraint: it inserts an entry for P(name) with an
  // empty index.
  g.constraints_mut().unique_indexes[{"P", {"name"}}];
  const EngineError err =
      engine_error([&] { normalize_legacy_endpoint_references(g, std::nullopt); });
  EXPECT_EQ(err.message(),
            "legacy endpoint-reference normalization was refused before publication: legacy "
            "endpoint-reference normalization introduces a UNIQUE/NODE KEY violation on "
            "P(name): [Alice]");
}

TEST(LegacyEndpointRefs, APortableLoadEndsWithTheRewrite) {
  LegacyFixture f;
  // Moving the graph out leaves the fixture's indices intact, and expect_rewritten needs only
  // those.
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(f.g));
  const binary_codec::Bytes bytes = save_to_bytes(slot);
  Arc<DirGraph> loaded = load_from_bytes(bytes, {});
  expect_rewritten(*loaded, f);
}

// Saved as a disk directory, the references are stored as they are; reopening the directory
// rewrites them, whether they sit in a row of a type's store beside rows without any or in a
// type's title column.
TEST(LegacyEndpointRefs, ADiskDirectoryLoadEndsWithTheRewrite) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tovlex_legacy_refs_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The graph goes into a subdirectory that does not exist yet, so the conversion creates it.
  const std::string target = (std::filesystem::path(tmpl) / "graph").string();
  LegacyFixture f;
  {
    // The inner scope destroys the writing graph before the directory is opened again. The loaded
    // graph is scoped the same way, so it is gone before the directory is deleted.
    DirGraph saved = std::move(f.g);
    ASSERT_EQ(convert_to_disk(saved, target), std::nullopt);
  }
  {
    Arc<DirGraph> loaded = disk::load_disk_dir(target);
    expect_rewritten(*loaded, f);
  }
  std::filesystem::remove_all(tmpl);
}

// Relationships holding a reference far apart (the reopen screens them in several chunks): each
// is rewritten, the others keep their values.
TEST(LegacyEndpointRefs, EveryScreenedRelationshipOfADiskDirectoryIsRewritten) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tovlex_legacy_refs_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string target = (std::filesystem::path(tmpl) / "graph").string();
  // The first, a middle and the last of the twelve relationships, so a screening pass that skipped
  // either end would be noticed.
  const std::vector<int> holders = {0, 5, 11};
  {
    DirGraph g;
    const std::uint32_t alice = add_node(g, "P", Value::int64(1), {}, Value::string("Alice"));
    for (int i = 0; i < 12; ++i) {
      const std::uint32_t n = add_node(g, "P", Value::int64(10 + i), {});
      EdgeData d(g.interner.intern("KNOWS"));
      const bool holds = std::find(holders.begin(), holders.end(), i) != holders.end();
      // Relationships without a reference store their own number, so a value lost or moved to a
      // neighbour shows up as a mismatch.
      d.properties.push_back(
          {g.interner.intern("via"), holds ? Value::node_ref(alice) : Value::int64(i)});
      g.backend.add_edge(n, alice, std::move(d));
    }
    ASSERT_EQ(convert_to_disk(g, target), std::nullopt);
  }
  {
    Arc<DirGraph> loaded = disk::load_disk_dir(target);
    PinGuard pin = loaded->backend.pin_reads();
    int seen = 0;
    EdgeIndexIter edges = loaded->backend.edge_indices();
    // The running count stands in for the creation number i, so the comparison relies on
    // relationships being visited in the order they were added.
    while (std::optional<std::uint32_t> e = edges.next()) {
      const EdgeData* d = loaded->backend.edge_record(*e);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->properties.size(), 1u);
      const bool holds = std::find(holders.begin(), holders.end(), seen) != holders.end();
      EXPECT_EQ(d->properties[0].second, holds ? Value::string("Alice") : Value::int64(seen))
          << "relationship " << seen;
      ++seen;
    }
    // Without this count, a load that lost every relationship would pass, as the loop body would
    // never run.
    EXPECT_EQ(seen, 12);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tovlex::graph_file
