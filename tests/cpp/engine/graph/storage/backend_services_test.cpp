/*
 * Exercises the read and bookkeeping helpers that sit on top of GraphBackend: label texts, numeric
 * values, relationship rows, type names, connection type keys, mutable record access and edge
 * reuse within a match. The tests that need data call build_fixture first, so the node and edge
 * indexes and the expected texts depend on what that fixture writes and removes. Names are
 * resolved through fixture_interner, which is separate from the graph and can lack a key that the
 * graph holds. The last test works on bindings alone and needs no graph.
 */
#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/backend_stats.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/node_readers.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {
namespace {

using namespace testing_backend;

TEST(BackendServices, LabelTextsAndCachedTypeNames) {
  GraphBackend b;
  build_fixture(b);
  const StringInterner interner = fixture_interner();
  EXPECT_EQ(node_label_text(b, interner, 0), "Person id=p0");
  EXPECT_EQ(node_label_text(b, interner, 3), "City id=c1");
  EXPECT_EQ(node_label_text(b, interner, 1), "?");

  absl::flat_hash_map<InternedKey, std::string, InternedKeyHash> cache;
  EXPECT_EQ(node_type_name_cached(b, interner, 2, cache), "City");
  // Node 1 has no type name to give, and the failed lookup must not leave an entry behind: the
  // cache ends with City from node 2 alone.
  EXPECT_EQ(node_type_name_cached(b, interner, 1, cache), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(BackendServices, NumericValuesSkipMissingNodesAndNonNumbers) {
  GraphBackend b;
  build_fixture(b);
  b.set_node_property(4, key("pop"), Value::string("-1.5e2"));
  b.set_node_property(5, key("pop"), Value::boolean(true));
  // Results follow the order of this list: 5 holds a boolean and is skipped, 3 gives 280000, 1
  // gives nothing, the text "-1.5e2" on 4 is parsed to -150, 2 gives 700000 and 99 gives nothing.
  const std::vector<std::uint32_t> nodes{5, 3, 1, 4, 2, 99};
  NumericPropertyValues values(b, nodes, "pop");
  std::vector<double> got;
  while (auto v = values.next()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<double>{280000, -150, 700000}));
}

TEST(BackendServices, RelationshipHitRows) {
  GraphBackend b;
  build_fixture(b);
  const StringInterner interner = fixture_interner();
  // Each hit is a property name, a value handed on to the row, and an edge index.
  const std::vector<RelationshipHit> hits{
      {"since", 11, 5}, {"since", 12, 2} /* removed edge */, {"other", 13, 0}};
  const std::set<std::string> names{"since"};
  RelationshipHitRows rows(b, interner, hits, names);
  auto first = rows.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->source_type, "Person");
  EXPECT_EQ(first->source_id, Value::string("p4"));
  EXPECT_EQ(first->target_id, Value::string("p0"));
  EXPECT_EQ(first->property, Value::int64(2001));
  EXPECT_EQ(first->value, 11u);
  auto second = rows.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->target_type, "City");
  EXPECT_EQ(second->target_id, Value::string("c0"));
  // This row comes from the third hit, on edge 0, because the hit on edge 2 yields no row. Its
  // name "other" is not in the name set, and the row is still returned, without a property.
  EXPECT_FALSE(second->property.has_value());
  EXPECT_FALSE(rows.next().has_value());
}

TEST(BackendServices, NodeTypeNamesAndConnectionTypeKeys) {
  GraphBackend b;
  build_fixture(b);
  b.insert_column_store(key("Unnamed"), make_arc<ColumnStore>());
  StringInterner interner = fixture_interner();
  auto names = node_type_names(b, interner);
  ASSERT_EQ(names.size(), 1u);  // the store whose key the interner lacks is skipped
  EXPECT_EQ(*names[0].first, "City");

  // From the live edges (the removed KNOWS edge 2 does not matter: 4 and 5 are KNOWS).
  ConnectionTypeKeys keys;
  ensure_connection_type_keys(keys, {}, interner, b);
  EXPECT_EQ(keys, (ConnectionTypeKeys{kLivesIn, kKnows}));
  // A non-empty set is left alone, whatever the edges say.
  ConnectionTypeKeys one{key("X")};
  ensure_connection_type_keys(one, {}, interner, b);
  EXPECT_EQ(one, (ConnectionTypeKeys{key("X")}));
  // From metadata names, registering them.
  ConnectionTypeKeys meta;
  // Given metadata names take the place of the edge scan: the result is OWNS alone although the
  // graph has live edges of other types.
  ensure_connection_type_keys(meta, {"OWNS"}, interner, b);
  EXPECT_EQ(meta, (ConnectionTypeKeys{key("OWNS")}));
  EXPECT_TRUE(interner.contains(key("OWNS")));
  // A name whose key another name holds fails, keeping the keys added before it.
  StringInterner clash;
  // Storing another text under B's key forces the collision directly, without having to find two
  // names that really share a key.
  clash.try_intern(key("B"), "not B");
  ConnectionTypeKeys partial;
  EXPECT_THROW(ensure_connection_type_keys(partial, {"A", "B", "C"}, clash, b), EngineError);
  EXPECT_EQ(partial, (ConnectionTypeKeys{key("A")}));
}

TEST(BackendServices, NodeSlotMutJournalsAndCapturesOnlyLiveNodes) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  build_fixture(b);
  RecordingGraph& w = *b.recording_mut();
  const std::size_t before = w.records.size();
  EXPECT_EQ(b.node_slot_mut(1), nullptr);
  EXPECT_EQ(w.records.size(), before);
  // The journal starts only here, after the fixture is built, so its entries come from the two
  // calls below alone.
  b.memory_mut().journal.emplace();
  NodeData* r = b.node_slot_mut(0);
  ASSERT_NE(r, nullptr);
  r->title = Value::string("changed");
  // A second access adds another record to the wrapper but no second journal entry. The journal
  // keeps the state from before the first change, so the prior title is still "Ann".
  b.node_slot_mut(0);
  EXPECT_EQ(w.records.size(), before + 2);
  const auto& entries = b.as_memory()->journal->entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<journal::NodeRecordChanged>(entries[0]).prior.title, Value::string("Ann"));
  EXPECT_EQ(b.node_title(0), Value::string("changed"));
}

TEST(BackendServices, EdgeReuseInAPartialMatch) {
  using K = MatchBinding::Kind;
  const std::vector<MatchBinding> bound{{K::Relationship, {4}}, {K::Path, {7, 8, 9}}, {K::Other, {1}}};
  // Edge 12 is in no binding, so it counts as reused only in the case that passes this list.
  const std::vector<std::uint32_t> extra{12};
  struct Case {
    MatchBinding candidate;
    const std::vector<std::uint32_t>* extra;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{K::Path, {3, 8}}, nullptr, true},      // second step reuses a path binding's edge
           {{K::Relationship, {4}}, nullptr, true},
           {{K::Relationship, {1}}, nullptr, false},  // other elements take no part
           {{K::Relationship, {12}}, &extra, true},
           {{K::Relationship, {12}}, nullptr, false},
           {{K::Other, {4}}, nullptr, false},
       })
    EXPECT_EQ(edge_reused_in_match(bound, c.extra, c.candidate), c.want);
}

}  // namespace
}  // namespace tovlex
