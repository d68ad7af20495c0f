// Property services over values and the interner, and the rows of scored documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/schema/embedding_columns.h"
#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/edge_scans.h"
#include "engine/graph/storage/property_name_helpers.h"
#include "engine/graph/storage/retrieval_rows.h"
#include "engine/util/error.h"

namespace tovlex {
namespace {

Arc<PropMap> props(std::vector<PropEntry> entries) { return PropMap::from_entries(std::move(entries)); }

TEST(PropertyHelpers, ValuePropertyReadsNodesRelationshipsAndMaps) {
  const Arc<PropMap> m = props({{"a", Value::int64(1)}, {"b", Value::string("x")}});
  const Value node = Value::node(NodeValue(3, {"T"}, m));
  const Value rel = Value::relationship(RelValue(4, 1, 2, "R", m));
  const Value map = Value::map(m);
  // The same map sits behind a node, a relationship and a plain map, so one lookup has to work on
  // all three. A missing name gives null, as does a value that has no properties.
  for (const Value* v : {&node, &rel, &map}) {
    EXPECT_EQ(value_property(*v, "b"), Value::string("x"));
    EXPECT_TRUE(value_property(*v, "zz").is_null());
  }
  EXPECT_TRUE(value_property(Value::int64(7), "a").is_null());
  EXPECT_TRUE(value_property(Value::null(), "a").is_null());
}

TEST(PropertyHelpers, KindNamesSkipNullsAndExcludedNames) {
  const Arc<PropMap> m = props({{"a", Value::int64(1)}, {"b", Value::null()}, {"c", Value::string("x")},
                                {"d", Value::float64(0.5)}});
  // "b" is dropped because its value is null and "c" because it is excluded, which leaves "a" and
  // "d" with the names of their kinds.
  const auto kinds = property_kind_names(*m, {"c"});
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", "Int64"}, {"d", "Float64"}};
  EXPECT_EQ(kinds, expected);
}

TEST(PropertyHelpers, InterningRegistersNamesAndRefusesCollisions) {
  StringInterner interner;
  const auto interned = intern_property_map(*props({{"age", Value::int64(3)}, {"name", Value::string("n")}}), interner);
  ASSERT_EQ(interned.size(), 2u);
  EXPECT_EQ(interned[0].first, InternedKey::from_name("age"));
  EXPECT_EQ(interned[1].second, Value::string("n"));
  // nullopt means that the key is free or already belongs to this very name; a conflict returns a
  // value instead. Registering "age" a second time is therefore no error.
  EXPECT_EQ(interner.try_intern(InternedKey::from_name("age"), "age"), std::nullopt);

  // Another name already holding the key of "name": its value is never stored under that key.
  StringInterner taken;
  // Stages a key collision by registering a different name under the key of "name", so no two
  // names with truly equal keys are needed.
  ASSERT_EQ(taken.try_intern(InternedKey::from_name("name"), "intruder"), std::nullopt);
  EXPECT_THROW(intern_property_map(*props({{"age", Value::int64(3)}, {"name", Value::string("n")}}), taken),
               EngineError);
  EXPECT_EQ(taken.try_intern(InternedKey::from_name("age"), "age"), std::nullopt) << "earlier names stay";

  const std::vector<std::string> names = {"a", "name", "c"};
  try {
    // Names are registered in order: "a" goes in, then "name" meets the taken key and throws. The
    // error has to mention the name that already holds the key.
    intern_names(names, taken);
    FAIL() << "a collision must be refused";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find("intruder"), std::string::npos) << e.message();
  }
  EXPECT_EQ(taken.try_intern(InternedKey::from_name("a"), "a"), std::nullopt);
  // A name repeated in one list meets its own key, which is not a collision.
  EXPECT_NO_THROW(intern_names(std::vector<std::string>{"x", "x", "y"}, interner));
}

TEST(RetrievalRows, ScoredDocumentsBecomePositionsInTheSet) {
  const std::vector<std::uint32_t> plain = {2, 5, 9, 11};
  // Document 3 has the highest score but is not in the set, so it is dropped. The others keep the
  // order of docs and not that of the set: 9 sits at position 2, 2 at position 0 and 11 at
  // position 3.
  const std::vector<ScoredDocument> docs = {{9, 1.5}, {3, 9.0}, {2, 0.25}, {11, 2.0}};
  const auto rows = scored_rows_in_set(docs, NodeList::plain(plain));
  const std::vector<CandidateRow> expected = {
      {2, Value::float64(1.5)}, {0, Value::float64(0.25)}, {3, Value::float64(2.0)}};
  EXPECT_EQ(rows, expected);

  // Chunks count positions across chunks; a one-node set is compared directly.
  const std::vector<std::uint32_t> first = {2, 5};
  const std::vector<std::uint32_t> second = {9, 11};
  // Node 9 comes first in the second chunk, and the two nodes of the first chunk are counted
  // before it, so its position is still 2.
  EXPECT_EQ(scored_rows_in_set(docs, NodeList::chunks({first, second})), expected);
  const std::vector<std::uint32_t> one = {3};
  const std::vector<CandidateRow> single = {{0, Value::float64(9.0)}};
  EXPECT_EQ(scored_rows_in_set(docs, NodeList::plain(one)), single);
}

TEST(RetrievalRows, PaddingFillsTheLowestMissingPositions) {
  std::vector<CandidateRow> rows = {{2, Value::float64(0.5)}, {0, Value::float64(0.7)}};
  // Five candidates and a goal of four rows: positions 1, 3 and 4 are missing and two rows are
  // needed, so 1 and 3 are appended with score 0.0. The scored rows stay in front, in their own
  // order.
  pad_candidate_rows(rows, 5, 4);
  const std::vector<CandidateRow> expected = {{2, Value::float64(0.5)}, {0, Value::float64(0.7)},
                                              {1, Value::float64(0.0)}, {3, Value::float64(0.0)}};
  EXPECT_EQ(rows, expected);
  // Four rows already exceed three, and padding never cuts rows away.
  pad_candidate_rows(rows, 5, 3);
  EXPECT_EQ(rows, expected) << "k not above the row count changes nothing";
  std::vector<CandidateRow> few = {{1, Value::float64(0.5)}};
  // Only positions 0 and 1 exist, so a single row can be added although ten were asked for.
  pad_candidate_rows(few, 2, 10);
  EXPECT_EQ(few.size(), 2u) << "positions run out at the candidate count";
}

TEST(EmbeddingColumns, StoresOfTheTypesGiveTheirTextColumns) {
  EmbeddingStoreMap stores;
  stores.emplace(EmbeddingRegistryKey{"Doc", "summary_emb"}, make_arc<EmbeddingStore>(2));
  stores.emplace(EmbeddingRegistryKey{"Doc", "body"}, make_arc<EmbeddingStore>(2));
  stores.emplace(EmbeddingRegistryKey{"Other", "title_emb"}, make_arc<EmbeddingStore>(2));
  // The "_emb" ending is removed to get the text column, and a name without it, such as "body", is
  // kept whole. Stores of types that were not asked for are left out, so an empty type list gives
  // no columns.
  const auto columns = embedding_text_columns(stores, {"Doc"});
  const std::vector<std::string_view> expected = {"body", "summary"};
  EXPECT_EQ(columns, expected);
  EXPECT_TRUE(embedding_text_columns(stores, {}).empty());
}

}  // namespace
}  // namespace tovlex

namespace tovlex {
namespace {

using testing_backend::kKnows;
using testing_backend::kLivesIn;

TEST(EdgeScans, EdgesOfOneTypeWithTheirText) {
  GraphBackend b;
  testing_backend::build_fixture(b);
  b.add_edge(0, 3, EdgeData(kLivesIn, {{testing_backend::key("note"), Value::string("moved")}}));
  // The note on this edge is a number. The edge must still be listed, with no text, and it is
  // expected last because it was added last.
  b.add_edge(4, 5, EdgeData(kKnows, {{testing_backend::key("note"), Value::int64(3)}}));
  // Taken after the edges are added and held until the test ends, so the scans below run under it.
  PinGuard pin = b.pin_reads();

  const auto lives = edges_with_text_of_type(b, kLivesIn, "note");
  ASSERT_EQ(lives.size(), 2u);
  // This edge comes from the fixture and has no text under "note". Missing text still yields an
  // entry, which keeps the edge number available.
  EXPECT_EQ(lives[0], (std::pair<std::optional<std::string>, std::uint32_t>{std::nullopt, 0}));
  EXPECT_EQ(lives[1].first, std::optional<std::string>("moved"));
  const auto knows = edges_with_text_of_type(b, kKnows, "note");
  ASSERT_FALSE(knows.empty());
  EXPECT_EQ(knows.back().first, std::nullopt) << "an integer property gives no text";

  StringInterner names = testing_backend::fixture_interner();
  std::vector<std::uint32_t> knows_edges;
  for (const auto& [text, e] : knows) knows_edges.push_back(e);
  // Looking the type up by its name must give the same edges in the same order as the scan by key.
  // An unknown name gives an empty list.
  EXPECT_EQ(edges_of_type_name(b, names, "KNOWS"), knows_edges);
  EXPECT_TRUE(edges_of_type_name(b, names, "NOPE").empty());
}

TEST(EmbeddingColumns, ChangeRecordsOfRelationshipVectors) {
  EmbeddingStoreMap stores;
  auto store = make_arc<EmbeddingStore>(2);
  store.get_mut()->upsert(4, std::vector<float>{1.0F, 2.0F});
  store.get_mut()->upsert(6, std::vector<float>{3.0F, 4.0F});
  // Only edge 6 gets a text hash. Edge 4 has a vector without one and edge 5 has no vector, so
  // each status occurs once.
  store.get_mut()->set_text_hash(6, 77);
  stores.emplace(EmbeddingRegistryKey{"CITES", "summary_emb"}, store);
  // The first list sets the order of the records and the second decides which edges count: 9 is
  // missing from it and gets no record, which leaves 6, 4 and 5. The column "summary" is served by
  // the store registered as "summary_emb".
  const auto records = edge_embedding_change_records({6, 4, 9, 5}, {4, 5, 6}, stores, "CITES", "summary");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].edge, 6u);
  EXPECT_EQ(records[0].status, EdgeEmbeddingChange::Status::WithTextHash);
  EXPECT_EQ(records[0].text_hash, std::optional<std::uint64_t>(77));
  EXPECT_EQ(records[0].vector, (std::vector<float>{3.0F, 4.0F}));
  EXPECT_EQ(records[1].status, EdgeEmbeddingChange::Status::WithoutTextHash);
  EXPECT_EQ(records[2].edge, 5u);
  EXPECT_EQ(records[2].status, EdgeEmbeddingChange::Status::Missing);
  EXPECT_EQ(records[2].text_column, "summary");
  // No store matches "body", yet the edge still gets a record marked Missing, so a caller can tell
  // that its vector is absent.
  const auto no_store = edge_embedding_change_records({4}, {4}, stores, "CITES", "body");
  ASSERT_EQ(no_store.size(), 1u);
  EXPECT_EQ(no_store[0].status, EdgeEmbeddingChange::Status::Missing);
}

}  // namespace
}  // namespace tovlex
