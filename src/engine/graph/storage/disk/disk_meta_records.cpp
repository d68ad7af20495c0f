#include "engine/graph/storage/disk/disk_meta_records.h"

#include "engine/datatypes/format.h"
#include "engine/io/file/json/json_sink.h"

namespace tovlex {

namespace {

void write_region(JsonSink& s, std::string_view key, const RegionMeta& r) {
  s.key(key);
  s.begin_object();
  s.member_u64("offset", r.offset);
  s.member_u64("len", r.len);
  s.end_object();
}

void write_u32_list(JsonSink& s, std::string_view key, const std::vector<std::uint32_t>& v) {
  s.key(key);
  s.begin_array();
  for (auto x : v) s.u64(x);
  s.end_array();
}

}  // namespace

std::string DiskGraphMeta::write_pretty_json(std::optional<bool> relationship_embeddings) const {
  bool with_embeddings = relationship_embeddings ? *relationship_embeddings
                                                 : edge_properties_format == 3;
  JsonTextSink s(JsonTextSink::Layout::Pretty);
  s.begin_object();
  s.member_u64("serde_codec_version", kSerdeCodecVersion);
  s.member_u64("node_count", node_count);
  s.member_u64("node_slots_len", node_slots_len);
  s.member_u64("edge_count", edge_count);
  s.member_u64("next_edge_idx", next_edge_idx);
  s.member_u64("out_offsets_len", out_offsets_len);
  s.member_u64("out_edges_len", out_edges_len);
  s.member_u64("in_offsets_len", in_offsets_len);
  s.member_u64("in_edges_len", in_edges_len);
  s.member_u64("edge_endpoints_len", edge_endpoints_len);
  write_u32_list(s, "free_node_slots", free_node_slots);
  write_u32_list(s, "free_edge_slots", free_edge_slots);
  s.member_bool("csr_sorted_by_type", csr_sorted_by_type);
  s.member_bool("has_tombstones", has_tombstones);
  s.member_u64("edge_properties_format", with_embeddings ? 3 : 2);
  s.key("edge_properties_meta");
  s.begin_object();
  s.member_u64("offsets_len", edge_properties_meta.offsets_len);
  s.member_u64("heap_len", edge_properties_meta.heap_len);
  s.end_object();
  s.member_u64("csr_layout_version", kCsrLayoutVersion);
  s.member_u64("sealed_nodes_bound", sealed_nodes_bound);
  s.end_object();
  return s.take();
}

std::string write_segment_manifest_pretty(const std::vector<SegmentSummary>& segments) {
  JsonTextSink s(JsonTextSink::Layout::Pretty);
  s.begin_object();
  s.key("segments");
  s.begin_array();
  for (const auto& seg : segments) {
    s.begin_object();
    s.member_u64("segment_id", seg.segment_id);
    s.member_u64("node_id_lo", seg.node_id_lo);
    s.member_u64("node_id_hi", seg.node_id_hi);
    s.member_u64("edge_count", seg.edge_count);
    s.key("conn_types");
    s.begin_array();
    for (auto k : seg.conn_types) s.u64(k);
    s.end_array();
    s.key("node_type_counts");
    s.begin_object();
    for (const auto& [k, n] : seg.node_type_counts) {
      std::string key;
      append_uint(key, k);
      s.member_u64(key, n);
    }
    s.end_object();
    s.key("indexed_prop_ranges");
    s.begin_array();
    for (const auto& [a, b, range] : seg.indexed_prop_ranges) {
      s.begin_array();
      s.u64(a);
      s.u64(b);
      if (range.kind == PropRange::Kind::NumericMinMax) {
        s.begin_object();
        s.key("NumericMinMax");
        s.begin_object();
        s.key("min");
        s.f64(range.min);
        s.key("max");
        s.f64(range.max);
        s.end_object();
        s.end_object();
      } else {
        s.string("StringBloomPlaceholder");
      }
      s.end_array();
    }
    s.end_array();
    s.end_object();
  }
  s.end_array();
  s.end_object();
  return s.take();
}

void ColumnTypeMeta::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_string("type_name", type_name);
  s.member_u64("row_count", row_count);
  s.member_bool("id_is_string", id_is_string);
  write_region(s, "id_data", id_data);
  write_region(s, "id_nulls", id_nulls);
  write_region(s, "id_str_data", id_str_data);
  write_region(s, "id_str_offsets", id_str_offsets);
  write_region(s, "title_data", title_data);
  write_region(s, "title_offsets", title_offsets);
  write_region(s, "title_nulls", title_nulls);
  s.key("col_map");
  s.begin_array();
  for (const auto& e : col_map) {
    s.begin_object();
    s.member_u64("key_u64", e.key_u64);
    s.member_string("col_type_str", e.col_type_str);
    s.member_u64("idx", e.idx);
    s.end_object();
  }
  s.end_array();
  s.key("fixed_cols");
  s.begin_array();
  for (const auto& c : fixed_cols) {
    s.begin_object();
    s.member_string("col_type_str", c.col_type_str);
    write_region(s, "data", c.data);
    write_region(s, "nulls", c.nulls);
    s.end_object();
  }
  s.end_array();
  s.key("str_cols");
  s.begin_array();
  for (const auto& c : str_cols) {
    s.begin_object();
    write_region(s, "data", c.data);
    write_region(s, "offsets", c.offsets);
    write_region(s, "nulls", c.nulls);
    s.end_object();
  }
  s.end_array();
  write_region(s, "overflow_offsets", overflow_offsets);
  write_region(s, "overflow_data", overflow_data);
  s.member_bool("has_overflow", has_overflow);
  s.end_object();
}

namespace {
std::string write_column_meta(const std::vector<ColumnTypeMeta>& types,
                              JsonTextSink::Layout layout) {
  JsonTextSink s(layout);
  s.begin_array();
  for (const auto& t : types) t.write_json(s);
  s.end_array();
  return s.take();
}
}  // namespace

std::string write_column_meta_pretty(const std::vector<ColumnTypeMeta>& types) {
  return write_column_meta(types, JsonTextSink::Layout::Pretty);
}

std::string write_column_meta_compact(const std::vector<ColumnTypeMeta>& types) {
  return write_column_meta(types, JsonTextSink::Layout::Compact);
}

}  // namespace tovlex
