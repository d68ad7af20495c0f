#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/formats/json/json_reader.h"

namespace tovlex {
namespace disk_meta_readers_test {

const char* const kRequiredMeta =
    R"({"node_count": 3, "node_slots_len": 4, "edge_count": 2, "next_edge_idx": 2,
        "out_offsets_len": 5, "out_edges_len": 2, "in_offsets_len": 5, "in_edges_len": 2,
        "edge_endpoints_len": 2, "free_node_slots": [1], "free_edge_slots": []})";

std::string read_error(std::string_view text) {
  try {
    DiskGraphMeta::deserialize(text);
  } catch (const JsonReadError& e) {
    return e.message();
  }
  return "<read>";
}

std::string column_error(std::string_view text) {
  try {
    ColumnTypeMeta::read_json_list(text);
  } catch (const JsonReadError& e) {
    return e.message();
  }
  return "<read>";
}

TEST(DiskMetaReaders, WrittenMetaReadsBack) {
  DiskGraphMeta m;
  m.node_count = 10;
  m.node_slots_len = 12;
  m.edge_count = 7;
  m.next_edge_idx = 9;
  m.out_offsets_len = 13;
  m.out_edges_len = 9;
  m.in_offsets_len = 13;
  m.in_edges_len = 9;
  m.edge_endpoints_len = 9;
  m.free_node_slots = {3, 1};
  m.has_tombstones = true;
  m.edge_properties_meta = {10, 77};
  m.sealed_nodes_bound = 10;
  const std::string text = m.write_pretty_json(true);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"serde_codec_version\": 2,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"csr_layout_version\": 1,\n"), std::string::npos);
  const DiskGraphMeta r = DiskGraphMeta::deserialize(text);
  EXPECT_EQ(r.serde_codec_version, 2);
  EXPECT_EQ(r.csr_layout_version, 1);
  EXPECT_EQ(r.edge_properties_format, 3);
  EXPECT_EQ(r.node_slots_len, 12u);
  EXPECT_EQ(r.free_node_slots, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(r.edge_properties_meta, (EdgePropertyStoreMeta{10, 77}));
  EXPECT_EQ(r.sealed_nodes_bound, 10u);
}

TEST(DiskMetaReaders, AbsentMembersTakeTheirDefaults) {
  const DiskGraphMeta m = DiskGraphMeta::deserialize(kRequiredMeta);
  EXPECT_EQ(m.serde_codec_version, 0);
  EXPECT_FALSE(m.csr_sorted_by_type);
  EXPECT_TRUE(m.has_tombstones);
  EXPECT_EQ(m.edge_properties_format, 0);
  EXPECT_EQ(m.edge_properties_meta, (EdgePropertyStoreMeta{0, 0}));
  EXPECT_EQ(m.csr_layout_version, 0);
  EXPECT_EQ(m.sealed_nodes_bound, 0u);
  std::string with_false(kRequiredMeta);
  with_false.insert(with_false.size() - 1, R"(, "has_tombstones": false, "comment": [1, {"a": 2}])");
  EXPECT_FALSE(DiskGraphMeta::deserialize(with_false).has_tombstones);
}

TEST(DiskMetaReaders, RefusalsNameTheField) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string no_edge_slots(kRequiredMeta);
  const std::string edge_slots = ", \"free_edge_slots\": []";
  no_edge_slots.replace(no_edge_slots.find(edge_slots), edge_slots.size(), "");
  std::string twice(kRequiredMeta);
  twice.insert(twice.size() - 1, R"(, "node_count": 4)");
  std::string wide(kRequiredMeta);
  wide.replace(wide.find("\"next_edge_idx\": 2"), 18, "\"next_edge_idx\": 4294967296");
  const std::vector<Case> cases = {
      {"{}", "missing field `node_count`"},
      {no_edge_slots, "missing field `free_edge_slots`"},
      {twice, "duplicate field `node_count`"},
      {"[2,1,1,1,1,1,1,1,1,1,[]]", "invalid length 11, expected struct DiskGraphMeta with 20 elements"},
      {"[]", "invalid length 1, expected struct DiskGraphMeta with 20 elements"},
      {wide, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // Twelve elements stop after free_edge_slots; the rest take their defaults.
  const DiskGraphMeta short_form = DiskGraphMeta::deserialize("[2,1,1,1,1,1,1,1,1,1,[],[5]]");
  EXPECT_EQ(short_form.free_edge_slots, (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(short_form.has_tombstones);
  EXPECT_NE(read_error(std::string(kRequiredMeta) + " x"), "<read>");
}

TEST(DiskMetaReaders, ManifestRoundTrip) {
  EXPECT_EQ(write_segment_manifest_pretty({}), "{\n  \"segments\": []\n}");
  SegmentSummary s;
  s.segment_id = 0;
  s.node_id_hi = 5;
  s.edge_count = 3;
  s.conn_types = {7, 18446744073709551615ull};
  s.node_type_counts = {{42, 5}};
  PropRange range;
  range.kind = PropRange::Kind::NumericMinMax;
  range.min = -1.5;
  range.max = 2;
  s.indexed_prop_ranges.emplace_back(1, 2, range);
  s.indexed_prop_ranges.emplace_back(3, 4, PropRange{});
  const std::vector<SegmentSummary> back = read_segment_manifest(write_segment_manifest_pretty({s}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].conn_types, s.conn_types);
  EXPECT_EQ(back[0].node_type_counts, s.node_type_counts);
  ASSERT_EQ(back[0].indexed_prop_ranges.size(), 2u);
  EXPECT_EQ(std::get<2>(back[0].indexed_prop_ranges[0]).kind, PropRange::Kind::NumericMinMax);
  EXPECT_EQ(std::get<2>(back[0].indexed_prop_ranges[0]).min, -1.5);
  EXPECT_EQ(std::get<2>(back[0].indexed_prop_ranges[1]).kind,
            PropRange::Kind::StringBloomPlaceholder);
  // Array form of the range, a bare struct-variant name, an unknown key.
  const auto manifest_error = [](std::string_view text) -> std::string {
    try {
      read_segment_manifest(text);
    } catch (const JsonReadError& e) {
      return e.message();
    }
    return "<read>";
  };
  const std::string head =
      R"({"segments": [{"segment_id": 0, "node_id_lo": 0, "node_id_hi": 1, "edge_count": 0, )";
  EXPECT_EQ(manifest_error(head + R"("indexed_prop_ranges": [[1, 2, {"NumericMinMax": [0, 1]}]]}]})"),
            "<read>");
  EXPECT_NE(manifest_error(head + R"("indexed_prop_ranges": [[1, 2, "NumericMinMax"]]}]})"), "<read>");
  EXPECT_NE(manifest_error(head + R"("indexed_prop_ranges": [[1, 2, {"NumericMinMax": {"min": null, "max": 1}}]]}]})"),
            "<read>");
  EXPECT_NE(manifest_error(head + R"("node_type_counts": {"x": 1}}]})"), "<read>");
  EXPECT_EQ(read_segment_manifest(head + R"("node_type_counts": {"42": 1}}]})")[0].node_type_counts.at(42),
            1u);
}

TEST(DiskMetaReaders, ColumnMetaRoundTripAndRefusals) {
  EXPECT_EQ(ColumnTypeMeta::write_json_list({}), "[]");
  EXPECT_TRUE(ColumnTypeMeta::read_json_list("[]\n").empty());
  ColumnTypeMeta t;
  t.type_name = "Person \"x\"";
  t.row_count = 4;
  t.col_map.push_back({18446744073709551615ull, "string", 0});
  t.fixed_cols.push_back({"int64", {0, 32}, {32, 4}});
  t.str_cols.push_back({{1, 2}, {3, 4}, {5, 6}});
  t.has_overflow = true;
  const std::string text = ColumnTypeMeta::write_json_list({t});
  const std::vector<ColumnTypeMeta> back = ColumnTypeMeta::read_json_list(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type_name, t.type_name);
  EXPECT_EQ(back[0].col_map[0].key_u64, 18446744073709551615ull);
  EXPECT_EQ(back[0].fixed_cols[0].nulls.offset, 32u);
  EXPECT_EQ(back[0].str_cols[0].nulls.len, 6u);
  EXPECT_TRUE(back[0].has_overflow);
  EXPECT_EQ(ColumnTypeMeta::read_json_list(write_column_meta_compact({t}))[0].row_count, 4u);

  EXPECT_EQ(column_error("[{}]"), "missing field `type_name`");
  EXPECT_EQ(column_error(R"([["a",1,false,{"offset":0,"len":0},{"offset":0,"len":0},{"offset":0,"len":0},{"offset":0,"len":0},{"offset":0,"len":0},{"offset":0,"len":0},{"offset":0,"len":0},[],[],[],{"offset":0,"len":0},{"offset":0,"len":0}]])"),
            "invalid length 15, expected struct ColumnTypeMeta with 16 elements");
  std::string twice = text;
  twice.insert(twice.find("\"row_count\""), "\"row_count\": 1,\n");
  EXPECT_EQ(column_error(twice), "duplicate field `row_count`");
  for (const char* bad : {"4294967296", "-1", "3.0", "null"}) {
    std::string s = text;
    s.replace(s.find("\"row_count\": 4"), 14, std::string("\"row_count\": ") + bad);
    EXPECT_NE(column_error(s), "<read>") << bad;
  }
  EXPECT_NE(column_error("{}"), "<read>");
  EXPECT_NE(column_error("[] a"), "<read>");
}

}  // namespace disk_meta_readers_test
}  // namespace tovlex
