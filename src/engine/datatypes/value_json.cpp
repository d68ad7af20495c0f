/*
 * Converts values to JSON and back, with two separate readers. Writing recurses through
 * value_to_json, whose helpers for property maps, nodes and relationships call it again for nested
 * values. value_from_json throws on a document nested too deep, while json_to_value returns
 * nothing, and the two count levels differently. The round trip is lossy: a date comes back as a
 * String, a node as a Map and a UniqueId as an Int64.
 */
#include "engine/datatypes/value_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/util/error.h"

namespace tovlex {
namespace {

using json = nlohmann::json;

// JSON has no number for NaN or the infinities, so they are written as null and read back as Null,
// not as Float64.
json float_to_json(double f) {
  if (!std::isfinite(f)) return json(nullptr);
  return json(f);
}

// PropMap entries are already in ascending byte order, the order of a JSON object's keys, so
// each one goes in at the end without a search.
json props_to_json(const PropMap& map) {
  json obj = json::object();
  auto& fields = obj.get_ref<json::object_t&>();
  for (const PropEntry& e : map) fields.emplace_hint(fields.end(), e.name, value_to_json(e.value));
  return obj;
}

Value from_json_at(const json& j, std::size_t depth) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return Value::null();
    case json::value_t::boolean: return Value::boolean(j.get<bool>());
    case json::value_t::number_integer: return Value::int64(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // The bound is tested before the cast because Int64 holds no more: 9223372036854775807 stays
      // an Int64, while 9223372036854775808 becomes a Float64, where large neighbours may round to
      // the same number.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::int64(static_cast<std::int64_t>(u));
      }
      return Value::float64(static_cast<double>(u));
    }
    case json::value_t::number_float: return Value::float64(j.get<double>());
    case json::value_t::string: return Value::string(j.get_ref<const std::string&>());
    case json::value_t::binary: {
      // Only binary readers (CBOR, MessagePack) produce this; keep the bytes as integers.
      std::vector<Value> bytes;
      for (std::uint8_t b : j.get_binary()) bytes.push_back(Value::int64(b));
      return Value::list(std::move(bytes));
    }
    case json::value_t::array:
    case json::value_t::object: break;
  }
  // Scalars have already returned, so just containers are tested. The outermost sits at depth 0:
  // 128 nested arrays pass, even with a scalar in the innermost, and a 129th throws.
  if (depth >= kMaxJsonValueDepth) {
    throw EngineError::invalid_argument("JSON value is nested more than " +
                                        std::to_string(kMaxJsonValueDepth) + " levels deep");
  }
  if (j.is_array()) {
    std::vector<Value> elems;
    elems.reserve(j.size());
    for (const json& e : j) elems.push_back(from_json_at(e, depth + 1));
    return Value::list(std::move(elems));
  }
  std::vector<PropEntry> entries;
  entries.reserve(j.size());
  for (const auto& [key, e] : j.items()) {
    entries.push_back(PropEntry{key, from_json_at(e, depth + 1)});
  }
  return Value::map(PropMap::from_entries(std::move(entries)));
}

}  // namespace

json node_value_to_json(const NodeValue& n) {
  json obj = json::object();
  obj["id"] = n.id;
  obj["labels"] = n.labels;
  obj["properties"] = props_to_json(*n.properties);
  return obj;
}

json relationship_value_to_json(const RelValue& r) {
  json obj = json::object();
  obj["end"] = r.end_id;
  obj["id"] = r.id;
  obj["properties"] = props_to_json(*r.properties);
  obj["start"] = r.start_id;
  obj["type"] = r.rel_type;
  return obj;
}

json value_to_json(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return json(static_cast<std::uint64_t>(v.as_unique_id()));
    case ValueTag::Int64: return json(v.as_int64());
    case ValueTag::Float64: return float_to_json(v.as_float64());
    case ValueTag::String: return json(std::string(v.as_str()));
    case ValueTag::Boolean: return json(v.as_bool());
    case ValueTag::DateTime: return json(format_date(v.as_date().days));
    case ValueTag::Point: {
      const Point p = v.as_point();
      json obj = json::object();
      obj["latitude"] = float_to_json(p.lat);
      obj["longitude"] = float_to_json(p.lon);
      return obj;
    }
    case ValueTag::Null: return json(nullptr);
    case ValueTag::NodeRef: return json(static_cast<std::uint64_t>(v.as_node_ref()));
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      json obj = json::object();
      obj["days"] = d.days;
      obj["months"] = d.months;
      obj["seconds"] = d.seconds;
      return obj;
    }
    case ValueTag::Node: return node_value_to_json(v.as_node());
    case ValueTag::Relationship: return relationship_value_to_json(v.as_rel());
    case ValueTag::Path: {
      const PathValue& p = v.as_path();
      json nodes = json::array();
      for (const NodeValue& n : p.nodes) nodes.push_back(node_value_to_json(n));
      json rels = json::array();
      for (const RelValue& r : p.rels) rels.push_back(relationship_value_to_json(r));
      json obj = json::object();
      obj["nodes"] = std::move(nodes);
      obj["relationships"] = std::move(rels);
      return obj;
    }
    case ValueTag::List: {
      json arr = json::array();
      auto& elems = arr.get_ref<json::array_t&>();
      elems.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) elems.push_back(value_to_json(e));
      return arr;
    }
    case ValueTag::Map: return props_to_json(*v.as_map());
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      return json(format_date_time(t.date.days, t.seconds, t.nanos, 'T'));
    }
  }
  // Each variant returns inside the switch; this line answers for a tag value outside the enum.
  return json(nullptr);
}

Value value_from_json(const json& j) { return from_json_at(j, 0); }

namespace {

// The scalar cases of json_to_value; arrays and objects are the caller's.
Value json_scalar_to_value(const json& doc) {
  // Differs from from_json_at in two cases: a float that is not finite becomes Null, and binary
  // data falls to the default and becomes Null instead of a list of integers.
  switch (doc.type()) {
    case json::value_t::boolean: return Value::boolean(doc.get<bool>());
    case json::value_t::number_integer: return Value::int64(doc.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = doc.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::int64(static_cast<std::int64_t>(u));
      return Value::float64(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      const double d = doc.get<double>();
      return std::isfinite(d) ? Value::float64(d) : Value::null();
    }
    case json::value_t::string: return Value::string(doc.get_ref<const std::string&>());
    default: return Value::null();
  }
}

// `level` is the depth `doc` sits at (1 for the document itself). Doc is `const json` when
// copying and `json` when each container is released once converted. Recursion stops at
// kMaxValueNesting + 1 levels.
template <class Doc>
bool convert_json_at(Doc& doc, unsigned level, Value& out) {
  // The constness deduced for Doc selects the mode at compile time: a const document is left
  // untouched, a mutable one gives up its containers during the walk.
  constexpr bool kRelease = !std::is_const_v<Doc>;
  // A scalar counts as a level here, unlike in from_json_at: 127 arrays around a number put it at
  // level 128 and pass, while 128 put it at level 129 and fail. 128 nested arrays with the
  // innermost empty still pass.
  if (level > kMaxValueNesting) return false;
  if (doc.is_array()) {
    ValueList items;
    items.reserve(doc.size());
    for (auto& item : doc) {
      Value v;
      // A failure travels straight up and leaves the caller's `out` unassigned. In release mode
      // the containers converted before it are already null, so the document is not intact
      // afterwards.
      if (!convert_json_at(item, level + 1, v)) return false;
      items.push_back(std::move(v));
    }
    // The members are converted by now, so the container is dropped before the result is built.
    // The parent's loop stays valid, as its element is overwritten in place and not removed.
    if constexpr (kRelease) doc = nullptr;
    out = Value::list(std::move(items));
    return true;
  }
  if (doc.is_object()) {
    std::vector<PropEntry> entries;
    entries.reserve(doc.size());
    for (auto& [key, item] : doc.items()) {
      Value v;
      if (!convert_json_at(item, level + 1, v)) return false;
      entries.push_back(PropEntry{key, std::move(v)});
    }
    if constexpr (kRelease) doc = nullptr;
    out = Value::map(PropMap::from_entries(std::move(entries)));
    return true;
  }
  out = json_scalar_to_value(doc);
  return true;
}

// A container starts from its own level, so an empty one adds nothing below it. For [[1]] the
// calls sit at levels 1, 2 and 3 and the result is 3; with limit 1 the walk stops at level 2,
// which is limit + 1.
unsigned json_depth_at(const json& doc, unsigned level, unsigned limit) {
  if (level > limit || !doc.is_structured()) return level;
  unsigned out = level;
  for (const json& item : doc) {
    out = std::max(out, json_depth_at(item, level + 1, limit));
    if (out > limit) break;
  }
  return out;
}

}  // namespace

std::optional<Value> json_to_value(const json& doc) {
  Value out;
  if (!convert_json_at(doc, 1, out)) return std::nullopt;
  return out;
}

std::optional<Value> json_to_value(json&& doc) {
  Value out;
  // A named rvalue reference is an lvalue of type json, so Doc is deduced non-const and the walk
  // releases containers.
  if (!convert_json_at(doc, 1, out)) return std::nullopt;
  return out;
}

unsigned json_nesting_depth(const json& doc, unsigned limit) { return json_depth_at(doc, 1, limit); }

}  // namespace tovlex
