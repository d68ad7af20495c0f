/*
 * Converts the column, connectivity, handoff and table-property records to JSON and back. Each
 * write_json emits its members in a fixed order; each read_json hands a field table to
 * read_record, whose callback receives an index into that table and reads the matching value from
 * the same reader. The json_value functions build on these to read whole lists, maps and optional
 * values.
 */
#include "engine/formats/records/column_records.h"

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex {

void PortableColumnSection::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_string("type_name", type_name);
  s.member_u64("compressed_size", compressed_size);
  s.member_u64("row_count", row_count);
  s.key("columns");
  write_text_map(s, columns);
  s.end_object();
}

PortableColumnSection PortableColumnSection::read_json(JsonReader& r) {
  // The index passed to the callback is a position in this table, so the table and the switch
  // below must be changed together.
  static constexpr RecordField kFields[] = {{"type_name", FieldRule::Required},
                                            {"compressed_size", FieldRule::Required},
                                            {"row_count", FieldRule::Required},
                                            {"columns", FieldRule::Required}};
  PortableColumnSection c;
  read_record(r, "PortableColumnSection", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: c.type_name = json_value::read_string(r); break;
      case 1: c.compressed_size = json_value::read_u64(r); break;
      // The member is 32 bits wide, so it is read with the 32-bit reader even though write_json
      // emits it through the 64-bit writer.
      case 2: c.row_count = json_value::read_u32(r); break;
      case 3: c.columns = json_value::read_string_hash_map(r); break;
    }
  });
  return c;
}

void ConnectivityTriple::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_string("src", src);
  s.member_string("conn", conn);
  s.member_string("tgt", tgt);
  s.member_u64("count", count);
  s.end_object();
}

ConnectivityTriple ConnectivityTriple::read_json(JsonReader& r) {
  // The first three fields are all strings, so a mismatch between this table and the switch would
  // still compile and would silently swap, say, src and tgt.
  static constexpr RecordField kFields[] = {{"src", FieldRule::Required},
                                            {"conn", FieldRule::Required},
                                            {"tgt", FieldRule::Required},
                                            {"count", FieldRule::Required}};
  ConnectivityTriple t;
  read_record(r, "ConnectivityTriple", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: t.src = json_value::read_string(r); break;
      case 1: t.conn = json_value::read_string(r); break;
      case 2: t.tgt = json_value::read_string(r); break;
      case 3: t.count = json_value::read_count(r); break;
    }
  });
  return t;
}

void CdcHandoff::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_u64("epoch", epoch);
  s.member_u64("last_seq", last_seq);
  s.end_object();
}

CdcHandoff CdcHandoff::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"epoch", FieldRule::Required},
                                            {"last_seq", FieldRule::Required}};
  CdcHandoff h;
  read_record(r, "CdcHandoff", kFields, [&](std::size_t i) {
    // With two fields, index 1 is the only other case. A third table entry would also land in the
    // else branch and overwrite last_seq, so adding a field means turning this into a switch.
    if (i == 0) h.epoch = json_value::read_u64(r);
    else h.last_seq = json_value::read_u64(r);
  });
  return h;
}

void TablePropertyMeta::write_json(JsonSink& s) const {
  s.begin_object();
  s.key("columns");
  write_text_list(s, columns);
  s.key("dtypes");
  write_text_map(s, dtypes);
  // Omitting the key loses nothing: when it is absent on reading, m.nullable keeps the empty list
  // it was constructed with, and the record compares equal to the one written.
  if (!nullable.empty()) {
    s.key("nullable");
    write_text_list(s, nullable);
  }
  s.end_object();
}

TablePropertyMeta TablePropertyMeta::read_json(JsonReader& r) {
  // Only nullable may be missing, to match write_json, which always writes the other two keys.
  static constexpr RecordField kFields[] = {{"columns", FieldRule::Required},
                                            {"dtypes", FieldRule::Required},
                                            {"nullable", FieldRule::DefaultInObjectOnly}};
  TablePropertyMeta m;
  read_record(r, "TablePropertyMeta", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: m.columns = json_value::read_vec(r); break;
      case 1: m.dtypes = json_value::read_string_map(r); break;
      case 2: m.nullable = json_value::read_vec(r); break;
    }
  });
  return m;
}

namespace json_value {

std::vector<PortableColumnSection> read_column_sections(JsonReader& r) {
  std::vector<PortableColumnSection> out;
  // The callback has to consume exactly one element per call, which read_json does by reading one
  // whole record. Order is kept, and an empty array gives an empty vector.
  read_seq_elements(r, [&] { out.push_back(PortableColumnSection::read_json(r)); });
  return out;
}

std::map<std::string, std::uint32_t> read_section_digests(JsonReader& r) {
  std::map<std::string, std::uint32_t> out;
  // The right side of the assignment is evaluated first, so a read that throws leaves no half-made
  // entry behind. If a key is delivered twice, the later value replaces the earlier one.
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_u32(r); });
  return out;
}

std::map<std::string, TablePropertyMeta> read_table_property_meta(JsonReader& r) {
  std::map<std::string, TablePropertyMeta> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = TablePropertyMeta::read_json(r); });
  return out;
}

std::optional<CdcHandoff> read_cdc_handoff(JsonReader& r) {
  // Null means that there is no handoff. Anything else has to be a complete record, since both of
  // its fields are required.
  if (r.at_null()) return std::nullopt;
  return CdcHandoff::read_json(r);
}

std::optional<std::map<std::string, std::uint64_t>> read_edge_type_counts(JsonReader& r) {
  // Null and an empty object stay distinct: null gives nullopt, while {} gives a present but empty
  // map. Callers can tell unknown counts from none.
  if (r.at_null()) return std::nullopt;
  std::map<std::string, std::uint64_t> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_count(r); });
  return out;
}

std::optional<std::vector<ConnectivityTriple>> read_type_connectivity(JsonReader& r) {
  // As with the counts above, null gives nullopt and [] gives a present, empty vector.
  if (r.at_null()) return std::nullopt;
  std::vector<ConnectivityTriple> out;
  read_seq_elements(r, [&] { out.push_back(ConnectivityTriple::read_json(r)); });
  return out;
}

}  // namespace json_value

}  // namespace tovlex
