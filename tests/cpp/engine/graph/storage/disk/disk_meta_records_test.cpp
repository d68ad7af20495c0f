/*
 * Checks the text that the disk graph's metadata records are written as, comparing whole strings
 * or fragments so that a change of key order, spacing or number form shows up. Records are filled
 * in memory and passed to the pretty or compact writers; no files are involved. Only the graph
 * record is also parsed back, to show that its optional relationship keys survive a round trip.
 */
#include "engine/graph/storage/disk/disk_meta_records.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovlex {
namespace {

TEST(DiskMetaRecordsTest, DiskGraphMetaPretty) {
  DiskGraphMeta m;
  m.node_count = 3;
  m.free_edge_slots = {7};
  // Fields left unset are still written, as zeros, false or empty lists. An empty list stays on
  // one line as [], while a filled one puts its elements on their own lines.
  EXPECT_EQ(m.write_pretty_json(false), R"({
  "serde_codec_version": 2,
  "node_count": 3,
  "node_slots_len": 0,
  "edge_count": 0,
  "next_edge_idx": 0,
  "out_offsets_len": 0,
  "out_edges_len": 0,
  "in_offsets_len": 0,
  "in_edges_len": 0,
  "edge_endpoints_len": 0,
  "free_node_slots": [],
  "free_edge_slots": [
    7
  ],
  "csr_sorted_by_type": false,
  "has_tombstones": false,
  "edge_properties_format": 2,
  "edge_properties_meta": {
    "offsets_len": 0,
    "heap_len": 0
  },
  "csr_layout_version": 1,
  "sealed_nodes_bound": 0
})");
}

// The writer's argument picks the format: true gives 3, false gives 2, and nullopt keeps what the
// record already holds. A rewrite that touches only metadata has to pass nullopt, or a record read
// as 3 could be written back as 2.
TEST(DiskMetaRecordsTest, MetadataOnlyRewriteKeepsTheRelationshipEmbeddingFormat) {
  DiskGraphMeta m;
  auto format_of = [](const std::string& text) {
    // The quoted key, colon and space are 26 characters long, so the substring is the single digit
    // after them.
    return text.substr(text.find("\"edge_properties_format\": ") + 26, 1);
  };
  EXPECT_EQ(format_of(m.write_pretty_json(true)), "3");
  m.edge_properties_format = 3;  // as read from a generation with relationship embeddings
  EXPECT_EQ(format_of(m.write_pretty_json(std::nullopt)), "3");
  EXPECT_EQ(format_of(m.write_pretty_json(false)), "2");
  m.edge_properties_format = 2;
  EXPECT_EQ(format_of(m.write_pretty_json(std::nullopt)), "2");
}

TEST(DiskMetaRecordsTest, RelationshipPropertyKeysRoundTripAndOlderRecordsLackThem) {
  DiskGraphMeta m;
  // An absent key list stays absent after parsing, which is distinct from a list that is present
  // but empty.
  EXPECT_FALSE(DiskGraphMeta::deserialize(m.write_pretty_json(false)).relationship_property_keys);
  m.relationship_property_keys.emplace();
  m.relationship_property_keys->push_back({7, {}});
  // Both values lie above the signed 64-bit range and the maximum does not fit a double exactly,
  // so parsing through either type would break the equality below.
  m.relationship_property_keys->push_back({0xFFFFFFFFFFFFFFFFull, {1, 0x8000000000000000ull}});
  const DiskGraphMeta back = DiskGraphMeta::deserialize(m.write_pretty_json(false));
  ASSERT_TRUE(back.relationship_property_keys);
  EXPECT_EQ(*back.relationship_property_keys, *m.relationship_property_keys);
}

TEST(DiskMetaRecordsTest, SegmentManifest) {
  EXPECT_EQ(write_segment_manifest_pretty({}), "{\n  \"segments\": []\n}");
  SegmentSummary s;
  s.segment_id = 1;
  // JSON object keys must be strings, so the integer 42 is expected as "42".
  s.node_type_counts[42] = 5;
  // JSON has no NaN, so the minimum is expected as null while the maximum beside it stays a
  // number.
  PropRange nan_range{PropRange::Kind::NumericMinMax, std::numeric_limits<double>::quiet_NaN(), 2.5};
  s.indexed_prop_ranges = {{1, 2, nan_range}, {3, 4, PropRange{}}};
  std::string text = write_segment_manifest_pretty({s});
  EXPECT_NE(text.find("\"node_type_counts\": {\n        \"42\": 5\n      }"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"min\": null,\n              \"max\": 2.5"), std::string::npos) << text;
  EXPECT_NE(text.find("\"StringBloomPlaceholder\""), std::string::npos);
}

TEST(DiskMetaRecordsTest, ColumnMeta) {
  EXPECT_EQ(write_column_meta_pretty({}), "[]");
  ColumnTypeMeta t;
  t.type_name = "P";
  std::string compact = write_column_meta_compact({t});
  EXPECT_EQ(compact,
            R"([{"type_name":"P","row_count":0,"id_is_string":false,)"
            R"("id_data":{"offset":0,"len":0},"id_nulls":{"offset":0,"len":0},)"
            R"("id_str_data":{"offset":0,"len":0},"id_str_offsets":{"offset":0,"len":0},)"
            R"("title_data":{"offset":0,"len":0},"title_offsets":{"offset":0,"len":0},)"
            R"("title_nulls":{"offset":0,"len":0},"col_map":[],"fixed_cols":[],"str_cols":[],)"
            R"("overflow_offsets":{"offset":0,"len":0},"overflow_data":{"offset":0,"len":0},)"
            R"("has_overflow":false}])");
  // The pretty form also keeps empty lists on one line.
  EXPECT_NE(write_column_meta_pretty({t}).find("\n    \"col_map\": [],\n    \"fixed_cols\": [],"),
            std::string::npos);
}

}  // namespace
}  // namespace tovlex
