// The node records of a blueprint: a node type's input, key and title columns, declared
// property types, labels, row filter, the edges that start from it, its nested node types and
// its time series, as read from the document. The build decides what each field means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/blueprint/document/json_content.h"
#include "engine/blueprint/document/ordered_map.h"

namespace tovlex {
class JsonReader;
}

namespace tovlex::blueprint {

// Members a record does not declare, with their values, in document order.
using ExtraMap = OrderedMap<GenericValue>;

// A foreign-key edge: each row's `fk` column names the id of a `target` node.
struct FkEdge {
  std::string target;
  std::string fk;
  std::vector<std::string> properties;
  TextOrderedMap property_types;
  TextOrderedMap rename;
  ExtraMap extra;
};

// A junction-table edge: each row of the table links `source_fk` to `target_fk`.
struct JunctionEdge {
  std::optional<std::string> csv;
  std::optional<std::string> file;
  std::string source_fk;
  // One or more target node types (a single string reads as a one-element list).
  std::vector<std::string> target;
  std::optional<std::string> target_type_column;
  std::string target_fk;
  std::vector<std::string> properties;
  TextOrderedMap property_types;
  TextOrderedMap rename;
  ExtraMap extra;

  // The junction edge a compute step declares over a table it wrote: `csv`, `source_fk`, one
  // target type and `target_fk` set, everything else empty or absent.
  static JunctionEdge generated(std::optional<std::string> csv, std::string source_fk,
                                std::string target, std::string target_fk);
};

struct Connections {
  OrderedMap<FkEdge> fk_edges;
  OrderedMap<JunctionEdge> junction_edges;
};

// Where a row's time comes from: one column, or one column per part (year, month, ...).
struct TimeKey {
  std::variant<std::string, TextOrderedMap> form;
};

struct TimeseriesSpec {
  TimeKey time_key;
  TextOrderedMap channels;  // channel name -> column
  std::optional<std::string> resolution;
  TextOrderedMap units;  // channel name -> unit text
};

struct NodeSpec {
  std::optional<std::string> csv;
  std::optional<std::string> file;
  std::optional<std::string> pk;
  std::optional<std::string> title;
  std::optional<std::string> parent;
  std::optional<std::string> parent_fk;
  TextOrderedMap properties;  // column -> declared type name
  std::vector<std::string> labels;
  std::vector<std::string> skipped;
  OrderedMap<GenericValue> filter;  // column -> condition
  Connections connections;
  OrderedMap<NodeSpec> sub_nodes;
  std::optional<TimeseriesSpec> timeseries;
  ExtraMap extra;

  // A copy that stands alone as a top-level node type: no `parent` or `parent_fk`, no
  // `sub_nodes`, no `timeseries`; every other field copied (the caller repoints `csv`).
  NodeSpec standalone_copy() const;

  // The name of the input the node specification reads: `file` when set, else `csv`.
  const std::optional<std::string>& input_key() const noexcept { return file ? file : csv; }

  // Reads one NodeSpec object.
  static NodeSpec deserialize(JsonReader& r);
  // Reads an object of node type name -> NodeSpec (`nodes`, `sub_nodes`).
  static OrderedMap<NodeSpec> deserialize_map(JsonReader& r);
};

// The keys a NodeSpec reads, in declaration order (the accepted keys of unknown-key warnings).
inline constexpr std::string_view NODE_SPEC_KEYS[] = {
    "csv",    "file",   "pk",      "title",       "parent",    "parent_fk",  "properties",
    "labels", "skipped", "filter", "connections", "sub_nodes", "timeseries"};
inline constexpr std::string_view FK_EDGE_KEYS[] = {"target", "fk", "properties",
                                                    "property_types", "rename"};
inline constexpr std::string_view JUNCTION_EDGE_KEYS[] = {
    "csv",         "file",       "source_fk",      "target", "target_type_column",
    "target_fk",   "properties", "property_types", "rename"};

// An object of text values into an ordered map (expectation "a map"; values "a string").
TextOrderedMap read_string_map(JsonReader& r);
// One filter member's value is read as a generic value; the key is the column.
void read_filter_entry(JsonReader& r, std::string key, OrderedMap<GenericValue>& filter);

}  // namespace tovlex::blueprint
