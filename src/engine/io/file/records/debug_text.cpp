/*
 * Builds debug text by appending to a string the caller owns, so nested values need no temporary
 * string per level. The Value overload picks the form by tag and passes structured values to the
 * overloads for nodes, relationships, paths and maps. Those print their properties through the
 * PropMap overload, which calls the Value overload again for each entry, so the functions recurse
 * into one another as deep as the data nests.
 */
#include "engine/io/file/records/debug_text.h"

#include "engine/datatypes/format.h"
#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/io/file/codec/compact.h"
#include "engine/languages/cypher/tokenizer.h"
#include "engine/util/stack.h"

namespace tovlex {

namespace {

void quoted(std::string& out, std::string_view s) { out += cypher::debug_quote(s); }

// The separator goes before every item but the first, so no items give [] and two give [a, b].
template <class T, class F>
void list(std::string& out, const T& items, F&& each) {
  out.push_back('[');
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    each(x);
  }
  out.push_back(']');
}

void float_payload(std::string& out, std::string_view name, double v) {
  out += name;
  out.push_back('(');
  append_float_debug(out, v);
  out.push_back(')');
}

}  // namespace

// Entries print as name and value pairs in the map's own iteration order; nothing is sorted here.
// A single entry k holding the integer 3 gives PropMap([(k, Int64(3))]), with k quoted.
void append_debug(std::string& out, const PropMap& m) {
  out += "PropMap(";
  list(out, m, [&](const PropEntry& e) {
    out.push_back('(');
    quoted(out, e.name);
    out += ", ";
    append_debug(out, e.value);
    out.push_back(')');
  });
  out.push_back(')');
}

// Labels are plain strings and print quoted without a String( ) wrapper, unlike text held in a
// Value. properties is dereferenced untested, so it must hold a map; an empty one prints as
// PropMap([]).
void append_debug(std::string& out, const NodeValue& n) {
  out += "NodeValue { id: ";
  append_uint(out, n.id);
  out += ", labels: ";
  list(out, n.labels, [&](const std::string& l) { quoted(out, l); });
  out += ", properties: ";
  append_debug(out, *n.properties);
  out += " }";
}

void append_debug(std::string& out, const RelationshipIncarnation& i) {
  out += "RelationshipIncarnation { statement_nonce: ";
  append_uint(out, i.statement_nonce);
  out += ", generation: ";
  append_uint(out, i.generation);
  out += " }";
}

void append_debug(std::string& out, const RelValue& r) {
  out += "RelValue { id: ";
  append_uint(out, r.id);
  out += ", start_id: ";
  append_uint(out, r.start_id);
  out += ", end_id: ";
  append_uint(out, r.end_id);
  out += ", rel_type: ";
  quoted(out, r.rel_type);
  out += ", properties: ";
  append_debug(out, *r.properties);
  out += ", incarnation: ";
  if (r.incarnation) {
    out += "Some(";
    append_debug(out, *r.incarnation);
    out.push_back(')');
  } else {
    out += "None";
  }
  out += " }";
}

// Nodes and relationships print as two separate lists, not interleaved in walking order.
void append_debug(std::string& out, const PathValue& p) {
  out += "PathValue { nodes: ";
  list(out, p.nodes, [&](const NodeValue& n) { append_debug(out, n); });
  out += ", rels: ";
  list(out, p.rels, [&](const RelValue& r) { append_debug(out, r); });
  out += " }";
}

// Cases that break leave one parenthesis open, and the line after the switch closes it. Cases that
// return have written their whole text: Null, the forms with braces, and Float64, whose helper
// closes itself. A new case must follow one of the two ways.
void append_debug(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: out += "Null"; return;
    case ValueTag::UniqueId:
      out += "UniqueId(";
      append_uint(out, v.as_unique_id());
      break;
    case ValueTag::Int64:
      out += "Int64(";
      append_int(out, v.as_int64());
      break;
    case ValueTag::Float64: float_payload(out, "Float64", v.as_float64()); return;
    case ValueTag::String:
      out += "String(";
      quoted(out, v.as_str());
      break;
    // The parenthesis stays open on purpose; the shared closing line completes Boolean(true).
    case ValueTag::Boolean: out += v.as_bool() ? "Boolean(true" : "Boolean(false"; break;
    case ValueTag::DateTime:
      out += "DateTime(";
      append_date(out, v.as_date().days);
      break;
    case ValueTag::Point:
      out += "Point { lat: ";
      append_float_debug(out, v.as_point().lat);
      out += ", lon: ";
      append_float_debug(out, v.as_point().lon);
      out += " }";
      return;
    case ValueTag::NodeRef:
      out += "NodeRef(";
      append_uint(out, v.as_node_ref());
      break;
    case ValueTag::Duration:
      out += "Duration { months: ";
      append_int(out, v.as_duration().months);
      out += ", days: ";
      append_int(out, v.as_duration().days);
      out += ", seconds: ";
      append_int(out, v.as_duration().seconds);
      out += " }";
      return;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      out += "Timestamp(";
      append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
      break;
    }
    // Structured values nest without a fixed bound: deep ones continue on a larger stack.
    case ValueTag::Node:
      out += "Node(";
      ensure_stack([&] { append_debug(out, v.as_node()); });
      break;
    case ValueTag::Relationship:
      out += "Relationship(";
      ensure_stack([&] { append_debug(out, v.as_rel()); });
      break;
    case ValueTag::Path:
      out += "Path(";
      ensure_stack([&] { append_debug(out, v.as_path()); });
      break;
    case ValueTag::List:
      out += "List(";
      // Elements go back through the Value overload and keep their variant names, as in
      // List([Int64(1), Null]).
      ensure_stack([&] { list(out, v.as_list(), [&](const Value& e) { append_debug(out, e); }); });
      break;
    case ValueTag::Map:
      out += "Map(";
      // The map overload writes its own name too, so an empty map prints as Map(PropMap([])).
      ensure_stack([&] { append_debug(out, *v.as_map()); });
      break;
  }
  out.push_back(')');
}

// Prints the key's number; the name behind it is not looked up.
void append_debug(std::string& out, InternedKey k) {
  out += "InternedKey(";
  append_uint(out, k.value);
  out.push_back(')');
}

// The key appears here as a bare number, without the InternedKey( ) wrapper it has when printed
// alone.
void append_debug(std::string& out, const InternerCollision& c) {
  out += "InternerCollision { key: ";
  append_uint(out, c.key.value);
  out += ", existing: ";
  quoted(out, c.existing);
  out += ", conflicting: ";
  quoted(out, c.conflicting);
  out += " }";
}

void append_debug(std::string& out, PropertyType t) { out += property_type_name(t); }

void append_debug(std::string& out, const binary_codec::BinaryCodecError& e) {
  using K = binary_codec::BinaryCodecErrorKind;
  // Writes a record of one or two numbers; an empty second name leaves the limit out. A size of 9
  // and a limit of 8 give SizeLimit { actual: 9, limit: 8 }, while 3 bytes left over give
  // TrailingBytes { remaining: 3 }.
  auto sized = [&](std::string_view name, std::string_view first, std::string_view second) {
    out += name;
    out += " { ";
    out += first;
    out += ": ";
    append_uint(out, e.size());
    if (!second.empty()) {
      out += ", ";
      out += second;
      out += ": ";
      append_uint(out, e.limit());
    }
    out += " }";
  };
  switch (e.kind()) {
    case K::Encode:
    case K::Decode:
      out += e.kind() == K::Encode ? "Encode { codec: " : "Decode { codec: ";
      quoted(out, e.codec());
      out += ", message: ";
      quoted(out, e.message());
      out += " }";
      return;
    // The printed names differ from the enumerators here and in the next case, so renaming an
    // enumerator must not carry over into the text.
    case K::PayloadTooLarge: sized("SizeLimit", "actual", "limit"); return;
    case K::AllocationTooLarge: sized("AllocationLimit", "actual", "limit"); return;
    case K::TrailingBytes: sized("TrailingBytes", "remaining", ""); return;
    case K::UnknownCodecVersion:
      out += "UnknownCodecVersion(";
      // For this kind, size() carries the version number rather than a byte count.
      append_uint(out, e.size());
      out.push_back(')');
      return;
  }
}

}  // namespace tovlex
