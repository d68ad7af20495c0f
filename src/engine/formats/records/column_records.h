// Column sections, table property metadata, change-capture handoff and the cached relationship
// statistics carried by the graph metadata.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/records/text_map.h"

namespace tovlex {

class JsonReader;
class JsonSink;

// One per-type column section of the portable file.
struct PortableColumnSection {
  std::string type_name;
  std::uint64_t compressed_size = 0;
  std::uint32_t row_count = 0;
  TextMap columns;  // column name -> kind ("int64", "float64", "uniqueid", "bool", ...)

  bool operator==(const PortableColumnSection&) const = default;
  void write_json(JsonSink& s) const;
  static PortableColumnSection read_json(JsonReader& r);
};

struct ConnectivityTriple {
  std::string src;
  std::string conn;
  std::string tgt;
  std::uint64_t count = 0;

  bool operator==(const ConnectivityTriple&) const = default;
  void write_json(JsonSink& s) const;
  static ConnectivityTriple read_json(JsonReader& r);
};

struct CdcHandoff {
  std::uint64_t epoch = 0;
  std::uint64_t last_seq = 0;

  bool operator==(const CdcHandoff&) const = default;
  void write_json(JsonSink& s) const;
  static CdcHandoff read_json(JsonReader& r);
};

// The layout of one table-valued node property. Keyed in the metadata by node type, U+001F and
// property name.
struct TablePropertyMeta {
  TextList columns;
  TextMap dtypes;
  TextList nullable;  // not written when empty

  bool operator==(const TablePropertyMeta&) const = default;
  void write_json(JsonSink& s) const;
  static TablePropertyMeta read_json(JsonReader& r);
};

// The separator inside table-property and property-shape keys.
inline constexpr char kTypePropertySeparator = '\x1f';

namespace json_value {
std::vector<PortableColumnSection> read_column_sections(JsonReader& r);
std::map<std::string, std::uint32_t> read_section_digests(JsonReader& r);
std::map<std::string, TablePropertyMeta> read_table_property_meta(JsonReader& r);
std::optional<CdcHandoff> read_cdc_handoff(JsonReader& r);
std::optional<std::map<std::string, std::uint64_t>> read_edge_type_counts(JsonReader& r);
std::optional<std::vector<ConnectivityTriple>> read_type_connectivity(JsonReader& r);
}  // namespace json_value

}  // namespace tovlex
