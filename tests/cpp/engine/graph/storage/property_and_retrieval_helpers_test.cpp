// Property services over values and the interner, and the rows of scored documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/schema/embedding_columns.h"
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
  EXPECT_EQ(interner.try_intern(InternedKey::from_name("age"), "age"), std::nullopt);

  // Another name already holding the key of "name": its value is never stored under that key.
  StringInterner taken;
  ASSERT_EQ(taken.try_intern(InternedKey::from_name("name"), "intruder"), std::nullopt);
  EXPECT_THROW(intern_property_map(*props({{"age", Value::int64(3)}, {"name", Value::string("n")}}), taken),
               EngineError);
  EXPECT_EQ(taken.try_intern(InternedKey::from_name("age"), "age"), std::nullopt) << "earlier names stay";

  const std::vector<std::string> names = {"a", "name", "c"};
  try {
    intern_names(names, taken);
    FAIL() << "a collision must be refused";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find("intruder"), std::string::npos) << e.message();
  }
  EXPECT_EQ(taken.try_intern(InternedKey::from_name("a"), "a"), std::nullopt);
  EXPECT_NO_THROW(intern_names(std::vector<std::string>{"x", "x", "y"}, interner));
}

TEST(RetrievalRows, ScoredDocumentsBecomePositionsInTheSet) {
  const std::vector<std::uint32_t> plain = {2, 5, 9, 11};
  const std::vector<ScoredDocument> docs = {{9, 1.5}, {3, 9.0}, {2, 0.25}, {11, 2.0}};
  const auto rows = scored_rows_in_set(docs, NodeList::plain(plain));
  const std::vector<CandidateRow> expected = {
      {2, Value::float64(1.5)}, {0, Value::float64(0.25)}, {3, Value::float64(2.0)}};
  EXPECT_EQ(rows, expected);

  // Chunks count positions across chunks; a one-node set is compared directly.
  const std::vector<std::uint32_t> first = {2, 5};
  const std::vector<std::uint32_t> second = {9, 11};
  EXPECT_EQ(scored_rows_in_set(docs, NodeList::chunks({first, second})), expected);
  const std::vector<std::uint32_t> one = {3};
  const std::vector<CandidateRow> single = {{0, Value::float64(9.0)}};
  EXPECT_EQ(scored_rows_in_set(docs, NodeList::plain(one)), single);
}

TEST(RetrievalRows, PaddingFillsTheLowestMissingPositions) {
  std::vector<CandidateRow> rows = {{2, Value::float64(0.5)}, {0, Value::float64(0.7)}};
  pad_candidate_rows(rows, 5, 4);
  const std::vector<CandidateRow> expected = {{2, Value::float64(0.5)}, {0, Value::float64(0.7)},
                                              {1, Value::float64(0.0)}, {3, Value::float64(0.0)}};
  EXPECT_EQ(rows, expected);
  pad_candidate_rows(rows, 5, 3);
  EXPECT_EQ(rows, expected) << "k not above the row count changes nothing";
  std::vector<CandidateRow> few = {{1, Value::float64(0.5)}};
  pad_candidate_rows(few, 2, 10);
  EXPECT_EQ(few.size(), 2u) << "positions run out at the candidate count";
}

TEST(EmbeddingColumns, StoresOfTheTypesGiveTheirTextColumns) {
  EmbeddingStoreMap stores;
  stores.emplace(EmbeddingRegistryKey{"Doc", "summary_emb"}, make_arc<EmbeddingStore>(2));
  stores.emplace(EmbeddingRegistryKey{"Doc", "body"}, make_arc<EmbeddingStore>(2));
  stores.emplace(EmbeddingRegistryKey{"Other", "title_emb"}, make_arc<EmbeddingStore>(2));
  const auto columns = embedding_text_columns(stores, {"Doc"});
  const std::vector<std::string_view> expected = {"body", "summary"};
  EXPECT_EQ(columns, expected);
  EXPECT_TRUE(embedding_text_columns(stores, {}).empty());
}

}  // namespace
}  // namespace tovlex
