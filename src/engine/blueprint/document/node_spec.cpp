/*
 * Reads the node types of a blueprint, with their edges, time series and nested sub-nodes, from a
 * pull reader. Each record has a field table, and a callback stores the field whose table index it
 * is given. Most values are read straight off the reader, but targets and time keys, which have
 * more than one accepted form, are buffered first and then tested. Sub-nodes are node specs
 * themselves, so deserialize and deserialize_map call each other down the tree.
 */
#include "engine/blueprint/document/node_spec.h"

#include <fmt/format.h>

#include "engine/blueprint/document/record_reading.h"
#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_values.h"

namespace tovlex::blueprint {

namespace detail {

// Accepts a record only in object form; the peek rejects anything else before a byte of it is
// consumed. Members outside the table go to `extra` as generic values, where a repeated key keeps
// its last value.
void read_object_record(JsonReader& r, std::string_view struct_name,
                        std::span<const RecordField> fields, ExtraMap* extra,
                        const std::function<void(std::size_t)>& read_field) {
  if (r.peek() != '{') r.fail_invalid_type(fmt::format("struct {}", struct_name));
  read_record_object(r, fields, read_field, [&](std::string key) {
    // With no place to keep it, the value must still be consumed, or the reader would not stand at
    // the next member.
    if (!extra) {
      r.skip_value();
      return;
    }
    GenericValue v = read_generic_value(r);
    extra->insert_or_assign(std::move(key), std::move(v));
  });
}

}  // namespace detail

// Builds an edge in code rather than from the document. The target is a list even for a single
// type, so these edges have the same form as the ones read. Fields not set here keep their
// defaults.
JunctionEdge JunctionEdge::generated(std::optional<std::string> csv, std::string source_fk,
                                     std::string target, std::string target_fk) {
  JunctionEdge e;
  e.csv = std::move(csv);
  e.source_fk = std::move(source_fk);
  e.target.push_back(std::move(target));
  e.target_fk = std::move(target_fk);
  return e;
}

// Drops the links to a parent, the children and the time series; columns, filter, connections and
// extra members are kept. The source spec is unchanged.
NodeSpec NodeSpec::standalone_copy() const {
  NodeSpec copy = *this;
  copy.parent.reset();
  copy.parent_fk.reset();
  copy.sub_nodes = {};
  copy.timeseries.reset();
  return copy;
}

namespace {

using json_value::read_optional_string;
using json_value::read_string;
using json_value::read_vec;

// A target given as one type name or as a list of them.
std::vector<std::string> read_one_or_many(JsonReader& r) {
  // Buffered because the form is known only after looking at the value. A failure can then be
  // placed at the end of the whole value.
  Content c = read_content(r);
  std::vector<std::string> out;
  if (c.kind == Content::Kind::String) {
    out.push_back(std::move(c.s));
    return out;
  }
  if (c.kind == Content::Kind::Seq) {
    // An empty list passes this test and gives an empty result. In ["A", 5] the loop stops at 5,
    // and the names gathered so far are discarded by the failure below.
    bool all_text = true;
    for (Content& e : c.seq) {
      if (e.kind != Content::Kind::String) {
        all_text = false;
        break;
      }
      out.push_back(std::move(e.s));
    }
    if (all_text) return out;
  }
  r.fail_at_offset(c.end, "data did not match any variant of untagged enum OneOrMany");
}

// A time key is either one text or a map from part names to texts. Other kinds, null included,
// reach the failure at the end.
TimeKey read_time_key(JsonReader& r) {
  Content c = read_content(r);
  if (c.kind == Content::Kind::String) return TimeKey{std::move(c.s)};
  if (c.kind == Content::Kind::Map) {
    TextOrderedMap parts;
    bool all_text = true;
    for (auto& [k, v] : c.map) {
      // One part that is not text rejects the whole key: {"year":"y","month":2} fails because of
      // the 2. An empty object is accepted as an empty set of parts.
      if (v.kind != Content::Kind::String) {
        all_text = false;
        break;
      }
      parts.insert_or_assign(k, std::move(v.s));
    }
    if (all_text) return TimeKey{std::move(parts)};
  }
  r.fail_at_offset(c.end, "data did not match any variant of untagged enum TimeKey");
}

// The record has no `extra` map, so it goes through read_record instead of read_object_record.
// Only time_key is required.
TimeseriesSpec read_timeseries(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"time_key", FieldRule::Required},
                                            {"channels", FieldRule::Default},
                                            {"resolution", FieldRule::Default},
                                            {"units", FieldRule::Default}};
  TimeseriesSpec ts;
  read_record(r, "TimeseriesSpec", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: ts.time_key = read_time_key(r); break;
      case 1: ts.channels = read_string_map(r); break;
      case 2: ts.resolution = read_optional_string(r); break;
      case 3: ts.units = read_string_map(r); break;
    }
  }, ExtraElements::InvalidLength);
  return ts;
}

// The target is a single type name here, unlike a junction edge, which may list several.
FkEdge read_fk_edge(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"target", FieldRule::Required},
                                          {"fk", FieldRule::Required},
                                          {"properties", FieldRule::Default},
                                          {"property_types", FieldRule::Default},
                                          {"rename", FieldRule::Default}};
  FkEdge e;
  detail::read_object_record(r, "FkEdge", kFields, &e.extra, [&](std::size_t i) {
    switch (i) {
      case 0: e.target = read_string(r); break;
      case 1: e.fk = read_string(r); break;
      case 2: e.properties = read_vec(r); break;
      case 3: e.property_types = read_string_map(r); break;
      case 4: e.rename = read_string_map(r); break;
    }
  });
  return e;
}

JunctionEdge read_junction_edge(JsonReader& r) {
  // The entries stand several to a row but are numbered left to right, then down: source_fk is 2
  // and target_fk is 5. An entry added in the middle shifts the cases after it.
  static constexpr RecordField kFields[] = {
      {"csv", FieldRule::Default},        {"file", FieldRule::Default},       {"source_fk", FieldRule::Required},
      {"target", FieldRule::Required},      {"target_type_column", FieldRule::Default},
      {"target_fk", FieldRule::Required},   {"properties", FieldRule::Default}, {"property_types", FieldRule::Default},
      {"rename", FieldRule::Default}};
  JunctionEdge e;
  detail::read_object_record(r, "JunctionEdge", kFields, &e.extra, [&](std::size_t i) {
    switch (i) {
      case 0: e.csv = read_optional_string(r); break;
      case 1: e.file = read_optional_string(r); break;
      case 2: e.source_fk = read_string(r); break;
      // One name and a list of names end up in the same vector, so later code need not tell the
      // two forms apart.
      case 3: e.target = read_one_or_many(r); break;
      case 4: e.target_type_column = read_optional_string(r); break;
      case 5: e.target_fk = read_string(r); break;
      case 6: e.properties = read_vec(r); break;
      case 7: e.property_types = read_string_map(r); break;
      case 8: e.rename = read_string_map(r); break;
    }
  });
  return e;
}

Connections read_connections(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"fk_edges", FieldRule::Default},
                                            {"junction_edges", FieldRule::Default}};
  Connections c;
  read_record(r, "Connections", kFields, [&](std::size_t i) {
    // Only two indices exist, so the else branch is junction_edges.
    if (i == 0) {
      read_map_entries(r, [&](std::string key) {
        FkEdge e = read_fk_edge(r);
        // A repeated edge name replaces the earlier edge as a whole, and the same holds for
        // junction edges.
        c.fk_edges.insert_or_assign(std::move(key), std::move(e));
      });
    } else {
      read_map_entries(r, [&](std::string key) {
        JunctionEdge e = read_junction_edge(r);
        c.junction_edges.insert_or_assign(std::move(key), std::move(e));
      });
    }
  }, ExtraElements::InvalidLength);
  return c;
}

}  // namespace

TextOrderedMap read_string_map(JsonReader& r) {
  TextOrderedMap out;
  read_map_entries(r, [&](std::string key) {
    // The value is read into a local first, so the map gains an entry only once its text has been
    // read successfully.
    std::string value = read_string(r);
    out.insert_or_assign(std::move(key), std::move(value));
  });
  return out;
}

// Conditions are kept as whole JSON values and are not checked here, so any valid JSON is accepted
// as a condition.
void read_filter_entry(JsonReader& r, std::string key, OrderedMap<GenericValue>& filter) {
  GenericValue v = read_generic_value(r);
  filter.insert_or_assign(std::move(key), std::move(v));
}

NodeSpec NodeSpec::deserialize(JsonReader& r) {
  // No field is required, so an empty object gives a spec with nothing but defaults.
  static constexpr RecordField kFields[] = {
      {"csv", FieldRule::Default},        {"file", FieldRule::Default},      {"pk", FieldRule::Default},
      {"title", FieldRule::Default},      {"parent", FieldRule::Default},    {"parent_fk", FieldRule::Default},
      {"properties", FieldRule::Default}, {"labels", FieldRule::Default},    {"skipped", FieldRule::Default},
      {"filter", FieldRule::Default},     {"connections", FieldRule::Default}, {"sub_nodes", FieldRule::Default},
      {"timeseries", FieldRule::Default}};
  NodeSpec s;
  detail::read_object_record(r, "NodeSpec", kFields, &s.extra, [&](std::size_t i) {
    switch (i) {
      case 0: s.csv = read_optional_string(r); break;
      case 1: s.file = read_optional_string(r); break;
      case 2: s.pk = read_optional_string(r); break;
      case 3: s.title = read_optional_string(r); break;
      case 4: s.parent = read_optional_string(r); break;
      case 5: s.parent_fk = read_optional_string(r); break;
      case 6: s.properties = read_string_map(r); break;
      case 7: s.labels = read_vec(r); break;
      case 8: s.skipped = read_vec(r); break;
      case 9:
        read_map_entries(r, [&](std::string key) { read_filter_entry(r, std::move(key), s.filter); });
        break;
      case 10: s.connections = read_connections(r); break;
      // This recurses once per level of sub-nodes. When reached through parse_text, the syntax
      // pass has already held the text to the nesting budget.
      case 11: s.sub_nodes = deserialize_map(r); break;
      case 12:
        // An explicit null means the same as leaving the member out. It is handled here because
        // time_key is required once a record is read.
        if (r.at_null()) s.timeseries.reset();
        else s.timeseries = read_timeseries(r);
        break;
    }
  });
  return s;
}

// Serves both the top-level `nodes` and each `sub_nodes`. A repeated type name replaces the
// earlier spec entirely, including its sub-nodes.
OrderedMap<NodeSpec> NodeSpec::deserialize_map(JsonReader& r) {
  OrderedMap<NodeSpec> out;
  read_map_entries(r, [&](std::string key) {
    NodeSpec spec = deserialize(r);
    out.insert_or_assign(std::move(key), std::move(spec));
  });
  return out;
}

}  // namespace tovlex::blueprint
