/*
 * Checks that a backend can name the property keys found on relationships of a type, and can tell
 * a type it never held from one without properties. The parameterised tests run against four kinds
 * of backend, each test with its own temporary directory, which the disk kind stores its graph in.
 * Answers are compared as sets of key numbers, so order and repeats do not matter. The remaining
 * tests use in-memory graphs for an append that throws and for a graph built from existing slots.
 */
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace relationship_property_keys_test {

namespace fs = std::filesystem;

InternedKey rk(std::string_view name) { return InternedKey::from_name(name); }
const InternedKey kRkPerson = rk("Person");
const InternedKey kRkKnows = rk("KNOWS");
const InternedKey kRkLikes = rk("LIKES");

using Keys = std::set<std::uint64_t>;

// The keys the backend names for `type`, or none when it says it never held the type.
std::optional<Keys> rk_keys_of(const GraphBackend& b, InternedKey type) {
  Keys out;
  // A false return becomes nullopt, while a known type without properties gives an empty set; the
  // tests depend on that difference.
  if (!b.relationship_property_keys(type, [&](InternedKey k) { out.insert(k.as_u64()); }))
    return std::nullopt;
  return out;
}

Keys rk_names(std::initializer_list<std::string_view> list) {
  Keys out;
  for (std::string_view n : list) out.insert(rk(n).as_u64());
  return out;
}

// The value is arbitrary, as the tests compare keys alone.
EdgeProperties rk_with(std::string_view name) { return {{rk(name), Value::int64(1)}}; }

class RelationshipPropertyKeysTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_relkeys_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and dir_
    // can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body, when the backends local to it have been destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  // A backend of the parameter's kind holding four Person nodes.
  GraphBackend make() {
    const std::string kind = GetParam();
    // "memory" matches none of the branches below and keeps this default backend.
    GraphBackend b;
    if (kind == "mapped") b = GraphBackend::mapped(make_arc<MappedGraph>());
    if (kind == "recording") b = GraphBackend::recording(GraphBackend());
    if (kind == "disk")
      b = GraphBackend(GraphBackend::Variant(DiskGraph::open_pending_edges(dir_ + "/g")));
    // Added once the kind is settled, so that nodes 0 to 3 exist in the backend under test and can
    // serve as edge ends.
    for (std::uint32_t i = 0; i < 4; ++i) b.add_node(NodeData::columnar(kRkPerson, i));
    return b;
  }

  std::string dir_;
};

TEST_P(RelationshipPropertyKeysTest, EveryWriteOfARelationshipNamesItsKeys) {
  GraphBackend b = make();
  EXPECT_EQ(rk_keys_of(b, kRkKnows), std::nullopt);
  // Added with and without properties: the type is known either way.
  b.add_edge(0, 1, EdgeData(kRkLikes));
  EXPECT_EQ(rk_keys_of(b, kRkLikes), Keys{});
  const std::uint32_t e = b.add_edge(0, 1, EdgeData(kRkKnows, rk_with("since")));
  EXPECT_EQ(rk_keys_of(b, kRkKnows), rk_names({"since"}));

  // A record handed out for writing counts once written, before anything else changes...
  EdgeData* d = b.edge_weight_mut(e);
  ASSERT_NE(d, nullptr);
  // The write goes through a plain pointer, so no backend call announces it; the query that
  // follows must still find "weight".
  d->properties.emplace_back(rk("weight"), Value::int64(2));
  EXPECT_EQ(rk_keys_of(b, kRkKnows), rk_names({"since", "weight"}));
  // ... in a copy made then ...
  GraphBackend copy = b.deep_clone();
  EXPECT_EQ(rk_keys_of(copy, kRkKnows), rk_names({"since", "weight"}));
  // ... and after the next record is handed out, replaced whole.
  const std::uint32_t f = b.add_edge(1, 2, EdgeData(kRkKnows));
  *b.edge_weight_mut(f) = EdgeData(kRkKnows, rk_with("role"));
  // The returned record is not used. The call is there because handing out another record must not
  // lose the "role" just written to f.
  b.edge_weight_mut(e);
  EXPECT_EQ(rk_keys_of(b, kRkKnows), rk_names({"since", "weight", "role"}));
  EXPECT_EQ(rk_keys_of(b, kRkLikes), Keys{});
  // The copy follows its own writes only.
  EXPECT_EQ(rk_keys_of(copy, kRkKnows), rk_names({"since", "weight"}));
}

TEST_P(RelationshipPropertyKeysTest, AppendedRelationshipsNameTheirKeys) {
  GraphBackend b = make();
  const std::string kind = GetParam();
  // Rows 0, 1 and 2 become edges 0 to 1, 0 to 2 and 0 to 3, with the keys "each", "each" and
  // "last", so two names are expected from three edges.
  const auto first = b.append_edges(
      3, 3, [](std::size_t k) { return EdgeEnds{0, static_cast<std::uint32_t>(k + 1)}; },
      [](std::size_t k, EdgeData& edge) {
        edge.connection_type = kRkKnows;
        edge.properties = rk_with(k == 2 ? "last" : "each");
      });
  // Only the in-memory graphs append in one pass; the others answer nothing and hold nothing.
  if (kind == "memory" || kind == "mapped") {
    ASSERT_TRUE(first);
    EXPECT_EQ(rk_keys_of(b, kRkKnows), rk_names({"each", "last"}));
  } else {
    EXPECT_FALSE(first);
    EXPECT_EQ(rk_keys_of(b, kRkKnows), std::nullopt);
  }
}

// These strings must match the ones make() compares with; an unknown name would silently run as
// the memory backend.
INSTANTIATE_TEST_SUITE_P(Backends, RelationshipPropertyKeysTest,
                         ::testing::Values("memory", "mapped", "recording", "disk"));

TEST(RelationshipPropertyKeys, AnAppendCutShortNamesTheRelationshipsItAdded) {
  GraphBackend b;
  for (std::uint32_t i = 0; i < 4; ++i) b.add_node(NodeData::columnar(kRkPerson, i));
  EXPECT_THROW(b.append_edges(
                   3, 3, [](std::size_t k) { return EdgeEnds{0, static_cast<std::uint32_t>(k + 1)}; },
                   [](std::size_t k, EdgeData& edge) {
                     // Thrown before row 2 gets its type or properties, so rows 0 and 1 are the
                     // ones that count, both with the key "kept".
                     if (k == 2) throw std::runtime_error("bad row");
                     edge.connection_type = kRkKnows;
                     edge.properties = rk_with("kept");
                   }),
               std::runtime_error);
  EXPECT_EQ(rk_keys_of(b, kRkKnows), rk_names({"kept"}));
}

TEST(RelationshipPropertyKeys, AGraphMadeFromItsSlotsNamesEveryLiveRelationship) {
  MemoryGraph source;
  for (std::uint32_t i = 0; i < 3; ++i) source.add_node(NodeData::columnar(kRkPerson, i));
  source.add_edge(0, 1, EdgeData(kRkKnows, rk_with("a")));
  source.add_edge(1, 2, EdgeData(kRkLikes, rk_with("b")));
  // Only the inner graph is passed on, not the MemoryGraph around it, so the key names have to
  // come from the edges in its slots.
  GraphBackend b = GraphBackend::memory(make_arc<MemoryGraph>(MemoryGraph::from_graph(source.graph)));
  EXPECT_EQ(rk_keys_of(b, kRkKnows), rk_names({"a"}));
  EXPECT_EQ(rk_keys_of(b, kRkLikes), rk_names({"b"}));
}

}  // namespace relationship_property_keys_test
}  // namespace tovlex
