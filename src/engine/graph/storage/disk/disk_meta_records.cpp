/*
 * Turns the metadata records of a disk graph directory into JSON text and reads them back. The
 * writers push members one after another into a JsonSink and return the finished text; the readers
 * pull values from a JsonReader over the whole input. Each record read here has a constant field
 * table, and read_record hands its callback the index of the member it met, which a switch or an
 * if chain maps to the struct member. The order of a table and the indexes in its callback
 * therefore have to change together. The document-level readers end with finish(), so trailing
 * content is refused after the records are built.
 */
#include "engine/graph/storage/disk/disk_meta_records.h"

#include "engine/datatypes/format.h"
#include <fmt/format.h>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"

namespace tovlex {

namespace {

// Both members are written even for an empty region, because kMetaRegionFields requires both when
// the record is read back.
void write_region(JsonSink& s, std::string_view key, const RegionMeta& r) {
  s.key(key);
  s.begin_object();
  s.member_u64("offset", r.offset);
  s.member_u64("len", r.len);
  s.end_object();
}

// An empty list still produces the key with an empty array. The two free-slot lists rely on this,
// as the reader refuses a metadata file that lacks either key.
void write_u32_list(JsonSink& s, std::string_view key, const std::vector<std::uint32_t>& v) {
  s.key(key);
  s.begin_array();
  for (auto x : v) s.u64(x);
  s.end_array();
}

}  // namespace

// Member names have to match kDiskGraphMetaFields. The two optional members are left out entirely
// when unset, since the reader has no null form for them.
std::string DiskGraphMeta::write_pretty_json(std::optional<bool> relationship_embeddings) const {
  // An explicit argument wins; without one the format held in the record decides. A record with
  // format 3 is written as 3 again, while 2, or the 0 that deserialize sets for an absent member,
  // comes out as 2.
  bool with_embeddings = relationship_embeddings ? *relationship_embeddings
                                                 : edge_properties_format == 3;
  JsonTextSink s(JsonTextSink::Layout::Pretty);
  s.begin_object();
  // The constant is written, not the serde_codec_version member, and csr_layout_version below is
  // treated alike. A record read with versions 0 and 0 is thus written out with 2 and 1.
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
  // Unset and empty are different states: unset omits the key, while an engaged empty list writes
  // an empty array and reads back engaged. Each entry is a two-element array, so type 7 with keys
  // 1 and 4 becomes [7, [1, 4]].
  if (relationship_property_keys) {
    s.key("relationship_property_keys");
    s.begin_array();
    for (const auto& [type, keys] : *relationship_property_keys) {
      s.begin_array();
      s.u64(type);
      s.begin_array();
      for (std::uint64_t k : keys) s.u64(k);
      s.end_array();
      s.end_array();
    }
    s.end_array();
  }
  if (entry_types_digest) s.member_u64("entry_types_digest", *entry_types_digest);
  s.end_object();
  return s.take();
}

// Segments are written in the order of the vector, and an empty vector gives an empty "segments"
// array, which the reader needs because that member is required.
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
      // JSON object keys must be strings, so the numeric type key is spelled in decimal: 42
      // becomes "42". meta_parse_map_key turns it back. The std::map makes the keys appear in
      // ascending numeric order, not in text order.
      std::string key;
      append_uint(key, k);
      s.member_u64(key, n);
    }
    s.end_object();
    s.key("indexed_prop_ranges");
    s.begin_array();
    // Each entry is a three-element array whose last element depends on the kind: numeric bounds
    // become an object tagged "NumericMinMax" around min and max, the other kind a bare string.
    // meta_read_prop_range accepts both shapes.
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

// Writes one record into a sink the caller owns, so the same code serves both layouts. All members
// are written whatever their content, empty regions and lists included, because
// kColumnTypeMetaFields marks them all as required.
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
// The layout is the one difference between the two public writers below, so both texts hold the
// same records and read_json_list can read either. An empty list gives an empty array.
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

// ---- readers ----------------------------------------------------------------------------------

namespace tovlex {

namespace {

using json_value::read_bool;
using json_value::read_string;
using json_value::read_u32;
using json_value::read_u64;
using json_value::read_u8;

// The position in this table is the index the callback in meta_read_region receives: 0 for offset,
// 1 for len.
constexpr RecordField kMetaRegionFields[] = {{"offset", FieldRule::Required},
                                             {"len", FieldRule::Required}};

// The callback must consume exactly the value of the member it is called for, or the reader would
// go on from the wrong place. The same holds for the other read_record callbacks here.
RegionMeta meta_read_region(JsonReader& r) {
  RegionMeta out;
  read_record(r, "RegionMeta", kMetaRegionFields, [&](std::size_t i) {
    if (i == 0) out.offset = read_u64(r);
    else out.len = read_u64(r);
  });
  return out;
}

// Elements keep their file order and duplicates are kept. A value above 4294967295 is refused by
// read_u32, not cut to 32 bits.
std::vector<std::uint32_t> meta_read_u32_list(JsonReader& r) {
  std::vector<std::uint32_t> out;
  read_seq_elements(r, [&] { out.push_back(read_u32(r)); });
  return out;
}

// Accepts any JSON number, including one written without a fraction: 5 arrives as Unsigned and -5
// as Negative, and both are converted. Integers beyond 2^53 can round, so 9007199254740993 becomes
// 9007199254740992.
double meta_read_f64(JsonReader& r) {
  const int c = r.peek();
  // Looking at the first character before reading a number lets a string, null or boolean fail
  // with a message that names the expected type.
  if (c != '-' && !(c >= '0' && c <= '9')) r.fail_invalid_type("f64");
  const JsonReader::Number n = r.read_number();
  switch (n.kind) {
    case JsonReader::Number::Kind::Unsigned: return static_cast<double>(n.u);
    case JsonReader::Number::Kind::Negative: return static_cast<double>(n.i);
    case JsonReader::Number::Kind::Float: break;
  }
  return n.f;
}

// These names are matched against the input and also listed in the unknown-variant message, so a
// new variant needs an entry here as well as a branch in meta_read_prop_range and in the manifest
// writer.
constexpr std::string_view kPropRangeVariants[] = {"NumericMinMax", "StringBloomPlaceholder"};
constexpr RecordField kMetaMinMaxFields[] = {{"min", FieldRule::Required},
                                             {"max", FieldRule::Required}};

// A variant without data may be a bare string or an object tagged with its name and holding null;
// the variant with data must be an object. A bare "NumericMinMax" is refused because its bounds
// would be missing.
PropRange meta_read_prop_range(JsonReader& r) {
  PropRange out;
  const int c = r.peek();
  if (c == '"') {
    const std::string name = r.read_string_token();
    // The default PropRange already has this kind, so nothing needs setting here or in the tagged
    // form below.
    if (name == "StringBloomPlaceholder") return out;
    if (name == "NumericMinMax") r.fail("invalid type: unit variant, expected struct variant");
    r.fail(unknown_variant_message(name, kPropRangeVariants));
  }
  if (c != '{') r.fail_invalid_type("enum PropRange");
  const std::string name = r.open_tagged_object();
  if (name == "StringBloomPlaceholder") {
    if (!r.at_null()) r.fail_invalid_type("unit variant");
  } else if (name == "NumericMinMax") {
    out.kind = PropRange::Kind::NumericMinMax;
    read_record(r, "variant PropRange::NumericMinMax", kMetaMinMaxFields, [&](std::size_t i) {
      if (i == 0) out.min = meta_read_f64(r);
      else out.max = meta_read_f64(r);
    });
  } else {
    r.fail_after_key(unknown_variant_message(name, kPropRangeVariants));
  }
  r.close_tagged_object();
  return out;
}

// Parses a map key made of decimal digits alone; a sign, a space or an empty key is refused.
// Leading zeros are accepted, so "7" and "007" give the same number.
std::uint64_t meta_parse_map_key(JsonReader& r, const std::string& key) {
  std::uint64_t v = 0;
  if (key.empty()) r.fail_after_key("invalid value: string \"\", expected u64");
  for (char ch : key) {
    // The digit tests come first, so the subtraction sees only 0 to 9. The last test refuses
    // overflow before it happens: with v at 1844674407370955161, a next digit 5 gives exactly
    // UINT64_MAX and passes, while for 6 the limit drops to 1844674407370955160 and the key is
    // refused.
    if (ch < '0' || ch > '9' || v > (UINT64_MAX - static_cast<unsigned>(ch - '0')) / 10)
      r.fail_after_key(fmt::format("invalid value: string \"{}\", expected u64", key));
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  return v;
}

// The three collections may be absent and then stay empty; the id, the node bounds and the edge
// count must be present.
constexpr RecordField kSummaryFields[] = {
    {"segment_id", FieldRule::Required},      {"node_id_lo", FieldRule::Required},
    {"node_id_hi", FieldRule::Required},      {"edge_count", FieldRule::Required},
    {"conn_types", FieldRule::Default},       {"node_type_counts", FieldRule::Default},
    {"indexed_prop_ranges", FieldRule::Default}};

SegmentSummary meta_read_summary(JsonReader& r) {
  SegmentSummary s;
  read_record(r, "SegmentSummary", kSummaryFields, [&](std::size_t i) {
    switch (i) {
      case 0: s.segment_id = read_u32(r); break;
      case 1: s.node_id_lo = read_u32(r); break;
      case 2: s.node_id_hi = read_u32(r); break;
      case 3: s.edge_count = read_u64(r); break;
      // The set drops repeated types and sorts them, so a file listing 5, 3, 5 yields 3, 5.
      case 4: read_seq_elements(r, [&] { s.conn_types.insert(read_u64(r)); }); break;
      case 5:
        read_map_entries(r, [&](std::string key) {
          // The key is parsed before its count is read, so a bad key is reported ahead of a bad
          // value. Two spellings of one number share a slot, and the later count replaces the
          // earlier one.
          const std::uint64_t k = meta_parse_map_key(r, key);
          s.node_type_counts[k] = read_u32(r);
        });
        break;
      default:
        read_seq_elements(r, [&] {
          std::uint64_t a = 0, b = 0;
          PropRange range;
          r.open('[');
          bool first = true;
          // Steps to the next tuple element, where n is how many have been read so far. For [7, 3]
          // the call element(2) finds the end and reports length 2. The shared flag `first` lets
          // the reader tell the opening element from later ones.
          const auto element = [&](std::size_t n) {
            if (!r.next_element(first)) r.fail_invalid_length(n, "a tuple of size 3");
          };
          element(0);
          a = read_u64(r);
          element(1);
          b = read_u64(r);
          element(2);
          range = meta_read_prop_range(r);
          // This call must follow the third element even though no value is wanted: it checks that
          // the tuple ends there and refuses a fourth element.
          if (r.next_element(first)) r.fail_at_next("trailing characters");
          s.indexed_prop_ranges.emplace_back(a, b, range);
        });
        break;
    }
  });
  return s;
}

constexpr RecordField kManifestFields[] = {{"segments", FieldRule::Required}};

// Indexes run from 0 for serde_codec_version to 19 for entry_types_digest, and the switch in
// deserialize depends on them. Inserting a field in the middle shifts every later case and also
// changes the meaning of records written as arrays.
constexpr RecordField kDiskGraphMetaFields[] = {
    {"serde_codec_version", FieldRule::Default}, {"node_count", FieldRule::Required},
    {"node_slots_len", FieldRule::Required},     {"edge_count", FieldRule::Required},
    {"next_edge_idx", FieldRule::Required},      {"out_offsets_len", FieldRule::Required},
    {"out_edges_len", FieldRule::Required},      {"in_offsets_len", FieldRule::Required},
    {"in_edges_len", FieldRule::Required},       {"edge_endpoints_len", FieldRule::Required},
    {"free_node_slots", FieldRule::Required},    {"free_edge_slots", FieldRule::Required},
    {"csr_sorted_by_type", FieldRule::Default},  {"has_tombstones", FieldRule::Default},
    {"edge_properties_format", FieldRule::Default},
    {"edge_properties_meta", FieldRule::Default}, {"csr_layout_version", FieldRule::Default},
    {"sealed_nodes_bound", FieldRule::Default}, {"relationship_property_keys", FieldRule::Default},
    {"entry_types_digest", FieldRule::Default}};

// The enclosing edge_properties_meta member may be absent, but once it is present both of its
// lengths are required.
constexpr RecordField kEdgePropMetaFields[] = {{"offsets_len", FieldRule::Required},
                                               {"heap_len", FieldRule::Required}};

constexpr RecordField kColMapFields[] = {{"key_u64", FieldRule::Required},
                                         {"col_type_str", FieldRule::Required},
                                         {"idx", FieldRule::Required}};
constexpr RecordField kFixedColFields[] = {{"col_type_str", FieldRule::Required},
                                           {"data", FieldRule::Required},
                                           {"nulls", FieldRule::Required}};
constexpr RecordField kStrColFields[] = {{"data", FieldRule::Required},
                                         {"offsets", FieldRule::Required},
                                         {"nulls", FieldRule::Required}};
// No member has a default here, so a record lacking one is refused. Indexes run from 0 to 15, and
// meta_read_column_type handles 15, has_overflow, in its default branch.
constexpr RecordField kColumnTypeMetaFields[] = {
    {"type_name", FieldRule::Required},      {"row_count", FieldRule::Required},
    {"id_is_string", FieldRule::Required},   {"id_data", FieldRule::Required},
    {"id_nulls", FieldRule::Required},       {"id_str_data", FieldRule::Required},
    {"id_str_offsets", FieldRule::Required}, {"title_data", FieldRule::Required},
    {"title_offsets", FieldRule::Required},  {"title_nulls", FieldRule::Required},
    {"col_map", FieldRule::Required},        {"fixed_cols", FieldRule::Required},
    {"str_cols", FieldRule::Required},       {"overflow_offsets", FieldRule::Required},
    {"overflow_data", FieldRule::Required},  {"has_overflow", FieldRule::Required}};

ColumnTypeMeta meta_read_column_type(JsonReader& r) {
  ColumnTypeMeta m;
  read_record(r, "ColumnTypeMeta", kColumnTypeMetaFields, [&](std::size_t i) {
    switch (i) {
      case 0: m.type_name = read_string(r); break;
      case 1: m.row_count = read_u32(r); break;
      case 2: m.id_is_string = read_bool(r); break;
      case 3: m.id_data = meta_read_region(r); break;
      case 4: m.id_nulls = meta_read_region(r); break;
      case 5: m.id_str_data = meta_read_region(r); break;
      case 6: m.id_str_offsets = meta_read_region(r); break;
      case 7: m.title_data = meta_read_region(r); break;
      case 8: m.title_offsets = meta_read_region(r); break;
      case 9: m.title_nulls = meta_read_region(r); break;
      case 10:
        read_seq_elements(r, [&] {
          // A fresh entry is made for each element, so nothing carries over from the previous one.
          // The list order is kept, here and in the two column lists below.
          ColMapEntry e;
          read_record(r, "ColMapEntry", kColMapFields, [&](std::size_t k) {
            if (k == 0) e.key_u64 = read_u64(r);
            else if (k == 1) e.col_type_str = read_string(r);
            else e.idx = read_u64(r);
          });
          m.col_map.push_back(std::move(e));
        });
        break;
      case 11:
        read_seq_elements(r, [&] {
          FixedColMeta c;
          read_record(r, "FixedColMeta", kFixedColFields, [&](std::size_t k) {
            if (k == 0) c.col_type_str = read_string(r);
            else if (k == 1) c.data = meta_read_region(r);
            else c.nulls = meta_read_region(r);
          });
          m.fixed_cols.push_back(std::move(c));
        });
        break;
      case 12:
        read_seq_elements(r, [&] {
          StrColMeta c;
          read_record(r, "StrColMeta", kStrColFields, [&](std::size_t k) {
            if (k == 0) c.data = meta_read_region(r);
            else if (k == 1) c.offsets = meta_read_region(r);
            else c.nulls = meta_read_region(r);
          });
          m.str_cols.push_back(c);
        });
        break;
      case 13: m.overflow_offsets = meta_read_region(r); break;
      case 14: m.overflow_data = meta_read_region(r); break;
      default: m.has_overflow = read_bool(r); break;
    }
  });
  return m;
}

}  // namespace

DiskGraphMeta DiskGraphMeta::deserialize(std::string_view bytes) {
  DiskGraphMeta m;
  // Defaults of members a file may lack.
  m.serde_codec_version = 0;
  // These values have to be set before read_record, which only assigns members found in the file.
  // They differ from the struct's initializers, which describe a new record: a file without this
  // member reads as 0, not as the current layout version 1.
  m.csr_layout_version = 0;
  m.edge_properties_format = 0;
  m.csr_sorted_by_type = false;
  // The struct starts with false, so without this line a file that does not mention tombstones
  // would read as having none.
  m.has_tombstones = true;
  m.sealed_nodes_bound = 0;
  JsonReader r(bytes);
  read_record(r, "DiskGraphMeta", kDiskGraphMetaFields, [&](std::size_t i) {
    switch (i) {
      case 0: m.serde_codec_version = read_u8(r); break;
      case 1: m.node_count = read_u64(r); break;
      case 2: m.node_slots_len = read_u64(r); break;
      case 3: m.edge_count = read_u64(r); break;
      case 4: m.next_edge_idx = read_u32(r); break;
      case 5: m.out_offsets_len = read_u64(r); break;
      case 6: m.out_edges_len = read_u64(r); break;
      case 7: m.in_offsets_len = read_u64(r); break;
      case 8: m.in_edges_len = read_u64(r); break;
      case 9: m.edge_endpoints_len = read_u64(r); break;
      case 10: m.free_node_slots = meta_read_u32_list(r); break;
      case 11: m.free_edge_slots = meta_read_u32_list(r); break;
      case 12: m.csr_sorted_by_type = read_bool(r); break;
      case 13: m.has_tombstones = read_bool(r); break;
      case 14: m.edge_properties_format = read_u8(r); break;
      case 15:
        read_record(r, "EdgePropertyStoreMeta", kEdgePropMetaFields, [&](std::size_t k) {
          if (k == 0) m.edge_properties_meta.offsets_len = read_u64(r);
          else m.edge_properties_meta.heap_len = read_u64(r);
        });
        break;
      case 16: m.csr_layout_version = read_u8(r); break;
      case 17: m.sealed_nodes_bound = read_u32(r); break;
      case 19: m.entry_types_digest = read_u64(r); break;
      // Index 18, relationship_property_keys, lands here because 19 has its own case above. A
      // field added to the table needs its own case too, or its value would be read as this list.
      default: {
        // The optional is engaged before any element is read, so an empty array stays distinct
        // from an absent member.
        auto& types = m.relationship_property_keys.emplace();
        read_seq_elements(r, [&] {
          // The references point into the element just appended; they stay valid because `types`
          // does not grow again until this element is done. For [7, [1, 4]] the type becomes 7 and
          // the keys 1 and 4, in file order without sorting.
          auto& [type, keys] = types.emplace_back();
          read_pair(r, [&] { type = read_u64(r); },
                    [&] { read_seq_elements(r, [&] { keys.push_back(read_u64(r)); }); });
        });
        break;
      }
    }
  });
  // Must come after the record is read: it refuses anything but whitespace behind the closing
  // bracket, so two documents run together do not pass as one.
  r.finish();
  return m;
}

std::vector<SegmentSummary> read_segment_manifest(std::string_view bytes) {
  std::vector<SegmentSummary> out;
  JsonReader r(bytes);
  // The table has a single field, so the callback needs no index: whatever it is called for is the
  // segment list.
  read_record(r, "SegmentManifest", kManifestFields, [&](std::size_t) {
    read_seq_elements(r, [&] { out.push_back(meta_read_summary(r)); });
  });
  r.finish();
  return out;
}

std::string ColumnTypeMeta::write_json_list(const std::vector<ColumnTypeMeta>& types) {
  return write_column_meta_pretty(types);
}

// The top level is a plain array, not a record, so the elements are read directly without a field
// table. A failure in any element abandons the whole list, as the error leaves before `out` is
// returned.
std::vector<ColumnTypeMeta> ColumnTypeMeta::read_json_list(std::string_view bytes) {
  std::vector<ColumnTypeMeta> out;
  JsonReader r(bytes);
  read_seq_elements(r, [&] { out.push_back(meta_read_column_type(r)); });
  r.finish();
  return out;
}

}  // namespace tovlex
