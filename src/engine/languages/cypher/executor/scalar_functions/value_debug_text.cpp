/*
 * Turns a Value into debug text: the name of its variant, then its payload in parentheses. One
 * recursive function appends to a single string, so the elements of lists and maps land in the
 * same buffer as the value around them. The public entry point supplies the empty buffer and
 * returns it.
 */
#include "engine/languages/cypher/executor/scalar_functions/value_debug_text.h"

#include "engine/datatypes/format.h"
#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/tokenizer.h"

namespace tovlex::cypher {

namespace {

// Each case writes its own opening parenthesis and leaves the closing one to the statement after
// the switch, so a case with a payload must end in break. An Int64 of 5 is written as "Int64(",
// then "5", then ")".
void append_debug(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
      out += "UniqueId(";
      append_uint(out, v.as_unique_id());
      break;
    case ValueTag::Int64:
      out += "Int64(";
      append_int(out, v.as_int64());
      break;
    case ValueTag::Float64:
      out += "Float64(";
      append_float_debug(out, v.as_float64());
      break;
    case ValueTag::String:
      out += "String(";
      out += debug_quote(v.as_str());
      break;
    case ValueTag::Boolean:
      out += "Boolean(";
      out += v.as_bool() ? "true" : "false";
      break;
    case ValueTag::DateTime:
      out += "DateTime(";
      append_date(out, v.as_date().days);
      break;
    case ValueTag::Point:
      out += "Point(";
      append_float_debug(out, v.as_point().lat);
      out += ", ";
      append_float_debug(out, v.as_point().lon);
      break;
    // Returns instead of breaking, since Null opens no parenthesis and the shared one would make
    // it "Null)".
    case ValueTag::Null:
      out += "Null";
      return;
    case ValueTag::NodeRef:
      out += "NodeRef(";
      append_uint(out, v.as_node_ref());
      break;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out += "Duration(months=";
      append_int(out, d.months);
      out += ", days=";
      append_int(out, d.days);
      out += ", seconds=";
      append_int(out, d.seconds);
      break;
    }
    case ValueTag::Node:
      out += "Node(";
      append_uint(out, v.as_node().id);
      break;
    case ValueTag::Relationship:
      out += "Relationship(";
      append_uint(out, v.as_rel().id);
      break;
    // Only the number of relationships is written: a path over two of them reads Path(length=2).
    case ValueTag::Path:
      out += "Path(length=";
      append_uint(out, v.as_path().rels.size());
      break;
    case ValueTag::List: {
      // The bracket is closed after the loop and the parenthesis after the switch, so a list of 1
      // and null gives List([Int64(1), Null]) and an empty one gives List([]).
      out += "List([";
      bool first = true;
      for (const Value& x : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, x);
      }
      out += "]";
      break;
    }
    case ValueTag::Map: {
      out += "Map({";
      bool first = true;
      // Entries come out in the map's own iteration order; nothing is sorted here.
      for (const PropEntry& e : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(e.name);
        out += ": ";
        append_debug(out, e.value);
      }
      out += "}";
      break;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      out += "Timestamp(";
      append_date_time(out, t.date.days, t.seconds, t.nanos);
      break;
    }
  }
  out += ')';
}

}  // namespace

std::string value_debug_text(const Value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace tovlex::cypher
