#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/bulk_property_write.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {
namespace property_writes_test {

using namespace testing_backend;

// Each backend variant with the fixture graph, plus node 1: a City record whose row is past the
// store's rows, and node 6: a record of a type without a store.
struct Variant {
  const char* name;
  std::function<GraphBackend()> make;
};

GraphBackend with_extras(GraphBackend b) {
  build_fixture(b);
  b.add_node(NodeData::columnar(kCity, 9));        // index 1 (reused)
  b.add_node(NodeData::columnar(key("Ghost"), 0));  // index 6
  return b;
}

std::vector<std::uint8_t> tags(const JournalEntries& entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) out.push_back(journal_tag(e));
  return out;
}

const std::vector<Variant> kVariants = {
    {"memory", [] { return with_extras(GraphBackend()); }},
    {"mapped", [] { return with_extras(GraphBackend::mapped(make_arc<MappedGraph>())); }},
    {"recording", [] { return GraphBackend::recording(with_extras(GraphBackend())); }},
    {"forked",
     [] {
       GraphBackend b = with_extras(GraphBackend());
       // Keep the base shared, as a snapshot would.
       static std::vector<Arc<MemoryGraph>> held;
       held.push_back(std::get<Arc<MemoryGraph>>(b.variant()));
       return GraphBackend::forked(held.back());
     }},
};

TEST(PropertyWrites, EveryVariantStoresWritesWhereReadsFindThem) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    GraphBackend b = v.make();
    const auto kind = b.kind();
    // Inline, columnar with a store, and columnar of a type without one: all read back.
    b.set_node_property(0, key("age"), Value::int64(31));
    b.set_node_property(2, key("pop"), Value::string("many"));
    b.set_node_property(6, key("age"), Value::int64(3));
    EXPECT_EQ(b.node_property(0, key("age")), Value::int64(31));
    EXPECT_EQ(b.node_property(2, key("pop")), Value::string("many"));
    EXPECT_EQ(b.node_property(3, key("pop")), Value::int64(280000));  // column widened, kept
    EXPECT_EQ(b.node_property(6, key("age")), Value::int64(3));
    // Null is stored as Null.
    b.set_node_property(0, key("age"), Value::null());
    EXPECT_EQ(b.node_property(0, key("age")), Value::null());
    // Writes to missing nodes vanish without trace.
    b.set_node_property(1000, key("age"), Value::int64(1));
    b.set_node_title(1000, Value::string("x"));

    // Titles: inline record, store title column, and a row the store refuses.
    b.set_node_title(4, Value::string("Dora"));
    b.set_node_title(3, Value::string("Bergen2"));
    b.set_node_title(1, Value::string("Nowhere"));
    EXPECT_EQ(b.node_title(4), Value::string("Dora"));
    EXPECT_EQ(b.node_title(3), Value::string("Bergen2"));
    EXPECT_EQ(b.node_record(3)->title, Value::null());
    EXPECT_EQ(b.node_title(1), Value::string("Nowhere"));
    EXPECT_EQ(b.node_record(1)->title, Value::string("Nowhere"));
    EXPECT_EQ((*b.find_column_store(kCity))->row_count, 2u);

    // Replace: keys of the row missing from the list end up null cells (read as absent);
    // inline keeps the last value of a repeated key.
    b.replace_node_properties(3, {{key("type"), Value::string("x")}, {key("area"), Value::int64(4)}});
    EXPECT_FALSE(b.node_property(3, key("pop")).has_value());
    EXPECT_EQ(b.node_property(3, key("type")), Value::string("x"));
    EXPECT_EQ(b.node_property(3, key("area")), Value::int64(4));
    b.replace_node_properties(5, {{key("k"), Value::int64(1)}, {key("k"), Value::int64(2)}});
    EXPECT_EQ(b.node_property(5, key("k")), Value::int64(2));
    EXPECT_FALSE(b.node_property(5, key("type")).has_value());

    // If-absent: an inline Null counts as present; a null cell does not.
    b.set_node_property_if_absent(0, key("age"), Value::int64(9));
    EXPECT_EQ(b.node_property(0, key("age")), Value::null());
    b.set_node_property_if_absent(3, key("pop"), Value::int64(9));
    EXPECT_EQ(b.node_property(3, key("pop")), Value::int64(9));
    b.set_node_property_if_absent(3, key("type"), Value::string("y"));
    EXPECT_EQ(b.node_property(3, key("type")), Value::string("x"));

    EXPECT_EQ(b.kind(), kind);  // property writes never change the variant
  }
}

TEST(PropertyWrites, ForkWritesLeaveTheBaseAlone) {
  GraphBackend b = with_extras(GraphBackend());
  Arc<MemoryGraph> base = std::get<Arc<MemoryGraph>>(b.variant());
  const std::string before = dump(GraphBackend::memory(base), fixture_interner());
  GraphBackend fork = GraphBackend::forked(base);
  fork.set_node_property(2, key("pop"), Value::int64(1));
  fork.set_node_property(0, key("age"), Value::int64(1));
  fork.set_node_title(3, Value::string("T"));
  EXPECT_EQ(dump(GraphBackend::memory(base), fixture_interner()), before);
  EXPECT_EQ(fork.kind(), GraphBackend::Kind::Forked);
  EXPECT_FALSE(Arc<ColumnStore>::ptr_eq(*fork.find_column_store(kCity), base->column_stores.at(kCity)));
}

TEST(PropertyWrites, JournalKeepsWhatEachWriteReplaces) {
  GraphBackend b = with_extras(GraphBackend());
  b.memory_mut().journal.emplace();
  using namespace journal;
  b.set_node_property(2, key("pop"), Value::int64(1));   // existing column
  b.set_node_property(2, key("area"), Value::int64(1));  // new column
  b.set_node_title(3, Value::string("T"));
  b.set_node_title(4, Value::string("T"));   // inline title: the record is kept first
  b.set_node_title(4, Value::string("T2"));  // once per node
  b.set_node_property(6, key("age"), Value::int64(1));  // storeless type: record kept
  const auto& entries = b.as_memory()->journal->entries;
  EXPECT_EQ(tags(entries),
            (std::vector<std::uint8_t>{CellSet::kTag, ColumnsAdded::kTag, CellSet::kTag,
                                       TitleSet::kTag, NodeRecordChanged::kTag,
                                       NodeRecordChanged::kTag}));
  EXPECT_EQ(std::get<CellSet>(entries[0]).prior, Value::int64(700000));
  EXPECT_FALSE(std::get<CellSet>(entries[2]).prior.has_value());
  EXPECT_EQ(std::get<TitleSet>(entries[3]).prior, Value::string("Bergen"));
  EXPECT_EQ(std::get<NodeRecordChanged>(entries[4]).prior.title, Value::null());
  EXPECT_TRUE(std::get<NodeRecordChanged>(entries[5]).prior.is_columnar());
}

TEST(PropertyWrites, BulkWriteCountsWhatItWrote) {
  GraphBackend b = with_extras(GraphBackend());
  StringInterner interner = fixture_interner();
  interner.intern("Ghost");
  std::uint64_t version = 5;
  std::vector<std::string> stale, upkeep;
  add_properties::BulkWriteTarget target{&b, &interner, &version, nullptr,
                                         [&](std::uint32_t i, std::string_view t) {
                                           stale.push_back(std::to_string(i) + std::string(t));
                                         },
                                         [&](std::string_view t) { upkeep.emplace_back(t); }};
  EXPECT_EQ(add_properties::write_bulk(target, {}), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(version, 5u);

  std::vector<add_properties::BulkUpdate> batch;
  batch.push_back({0, {{"score", Value::int64(1)}, {"rank", Value::int64(2)}}});
  batch.push_back({0, {{"score", Value::int64(3)}}});
  batch.push_back({1000, {{"unseen", Value::int64(1)}}});  // no such node
  batch.push_back({6, {{"score", Value::int64(4)}}});      // type without a store
  batch.push_back({2, {}});
  EXPECT_EQ(add_properties::write_bulk(target, std::move(batch)),
            (std::pair<std::uint64_t, std::uint64_t>{4, 4}));
  EXPECT_EQ(version, 6u);
  EXPECT_EQ(b.node_property(0, key("score")), Value::int64(3));
  EXPECT_EQ(b.node_property(6, key("score")), Value::int64(4));
  EXPECT_TRUE(interner.contains(key("unseen")));
  EXPECT_EQ(stale, (std::vector<std::string>{"0Person", "0Person", "6Ghost", "2City"}));
  EXPECT_EQ(upkeep, (std::vector<std::string>{"City", "Ghost", "Person"}));
}

}  // namespace
}  // namespace tovlex
