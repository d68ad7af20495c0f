/*
 * Renders a Value, and the nodes, relationships and property maps inside it, as JSON text appended
 * to the caller's string. append_result_json switches on the tag, opens a one-member object, lets
 * the case write the payload and closes the object after the switch. The node, relationship and
 * map writers call back into it for each property value, so the recursion follows the nesting of
 * the data. Commas and brackets are written by hand, so every function has to leave the text
 * balanced.
 */
#include "engine/formats/json/result_json.h"

#include <cmath>

#include "engine/datatypes/format.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/formats/json/json_sink.h"
#include "engine/util/stack.h"

namespace tovlex {

namespace {

// JSON has no literal for NaN or infinity, so those become null inside the tag: {"Float64":null}
// stays distinct from the bare "Null" of a null value.
void append_float(std::string& out, double f) {
  if (std::isfinite(f)) append_float_json(out, f);
  else out += "null";
}

// Leaves the object open: the caller must append one value and then the closing brace. The tag is
// copied without escaping, so it has to be a plain name.
void open_tag(std::string& out, std::string_view tag) {
  out += "{\"";
  out += tag;
  out += "\":";
}

}  // namespace

// Entries appear in the map's iteration order, which therefore decides the exported bytes. An
// empty map gives {}.
void append_prop_map_result_json(std::string& out, const PropMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& e : m) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, e.name);
    out.push_back(':');
    append_result_json(out, e.value);
  }
  out.push_back('}');
}

// Writes the bare object, without a "Node" tag. n.properties is dereferenced unchecked and must
// not be null. A node 7 labelled Person with age 3 gives
// {"id":7,"labels":["Person"],"properties":{"age":{"Int64":3}}}.
void append_node_result_json(std::string& out, const NodeValue& n) {
  out += "{\"id\":";
  append_uint(out, n.id);
  out += ",\"labels\":[";
  for (std::size_t i = 0; i < n.labels.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, n.labels[i]);
  }
  out += "],\"properties\":";
  append_prop_map_result_json(out, *n.properties);
  out.push_back('}');
}

// The incarnation of the relationship is left out, so two relationships that differ only there
// produce the same text. r.properties must not be null.
void append_rel_result_json(std::string& out, const RelValue& r) {
  out += "{\"id\":";
  append_uint(out, r.id);
  out += ",\"start_id\":";
  append_uint(out, r.start_id);
  out += ",\"end_id\":";
  append_uint(out, r.end_id);
  out += ",\"rel_type\":";
  append_json_string(out, r.rel_type);
  out += ",\"properties\":";
  append_prop_map_result_json(out, *r.properties);
  out.push_back('}');
}

void append_result_json(std::string& out, const Value& v) {
  switch (v.tag()) {
    // Returns instead of breaking: no object was opened, so the closing brace after the switch
    // must not be written.
    case ValueTag::Null: out += "\"Null\""; return;
    case ValueTag::UniqueId:
      open_tag(out, "UniqueId");
      append_uint(out, v.as_unique_id());
      break;
    case ValueTag::Int64:
      open_tag(out, "Int64");
      append_int(out, v.as_int64());
      break;
    case ValueTag::Float64:
      open_tag(out, "Float64");
      append_float(out, v.as_float64());
      break;
    case ValueTag::String:
      open_tag(out, "String");
      append_json_string(out, v.as_str());
      break;
    case ValueTag::Boolean:
      open_tag(out, "Boolean");
      out += v.as_bool() ? "true" : "false";
      break;
    case ValueTag::DateTime:
      open_tag(out, "DateTime");
      out.push_back('"');
      append_date(out, v.as_date().days);
      out.push_back('"');
      break;
    case ValueTag::Point:
      open_tag(out, "Point");
      out += "{\"lat\":";
      append_float(out, v.as_point().lat);
      out += ",\"lon\":";
      append_float(out, v.as_point().lon);
      out.push_back('}');
      break;
    case ValueTag::NodeRef:
      open_tag(out, "NodeRef");
      append_uint(out, v.as_node_ref());
      break;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      open_tag(out, "Duration");
      out += "{\"months\":";
      append_int(out, d.months);
      out += ",\"days\":";
      append_int(out, d.days);
      out += ",\"seconds\":";
      append_int(out, d.seconds);
      out.push_back('}');
      break;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      open_tag(out, "Timestamp");
      out.push_back('"');
      append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
      out.push_back('"');
      break;
    }
    // Structured values nest without a fixed bound: deep ones continue on a larger stack.
    case ValueTag::Node:
      open_tag(out, "Node");
      ensure_stack([&] { append_node_result_json(out, v.as_node()); });
      break;
    case ValueTag::Relationship:
      open_tag(out, "Relationship");
      ensure_stack([&] { append_rel_result_json(out, v.as_rel()); });
      break;
    case ValueTag::Path: {
      const PathValue& p = v.as_path();
      open_tag(out, "Path");
      // Nodes and relationships of a path are written through their own writers, so they appear as
      // bare objects and not as {"Node":...} or {"Relationship":...}.
      ensure_stack([&] {
        out += "{\"nodes\":[";
        for (std::size_t i = 0; i < p.nodes.size(); ++i) {
          if (i) out.push_back(',');
          append_node_result_json(out, p.nodes[i]);
        }
        out += "],\"rels\":[";
        for (std::size_t i = 0; i < p.rels.size(); ++i) {
          if (i) out.push_back(',');
          append_rel_result_json(out, p.rels[i]);
        }
        out += "]}";
      });
      break;
    }
    case ValueTag::List:
      open_tag(out, "List");
      ensure_stack([&] {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.as_list()) {
          if (!first) out.push_back(',');
          first = false;
          // Elements keep their own tags: a list of 1 and null gives
          // {"List":[{"Int64":1},"Null"]}.
          append_result_json(out, e);
        }
        out.push_back(']');
      });
      break;
    case ValueTag::Map:
      open_tag(out, "Map");
      ensure_stack([&] { append_prop_map_result_json(out, *v.as_map()); });
      break;
  }
  // Closes the object that open_tag began; each case that breaks relies on it.
  out.push_back('}');
}

std::string value_result_json(const Value& v) {
  std::string out;
  append_result_json(out, v);
  return out;
}

}  // namespace tovlex
