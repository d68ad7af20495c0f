/*
 * Renders a Value as text by switching on its tag and appending to the caller's string; the
 * format_ and to_ functions run an appender on a fresh string. Two recursive cores write
 * structured values: collection_value calls itself for nested values, while csv_text sends them to
 * csv_nested_text, which falls back to csv_text. Both give the node, relationship, list and map
 * templates a callback for nested values, so brackets and separators are shared and only the
 * leaves differ. The display and query string forms write scalars themselves and leave structured
 * values to the collection form. An optional NodeOwnIds goes down the recursion to name
 * relationship endpoints.
 */
#include "engine/datatypes/value_text.h"

#include <cmath>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/relationship_text.h"
#include "engine/datatypes/value.h"

namespace tovlex {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  // No escaping: a quote inside the text stays as it is.
  out += '"';
  out.append(text);
  out += '"';
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// "point(lat, lon)"
void append_point_lat_lon(std::string& out, Point p) {
  out += "point(";
  append_float_shortest(out, p.lat);
  out += ", ";
  append_float_shortest(out, p.lon);
  out += ')';
}

// "POINT(lon lat)", the WKT order.
void append_point_wkt(std::string& out, Point p) {
  // Longitude goes first, the reverse of append_point_lat_lon. Swapping the two would still give
  // well-formed WKT, so a reader would place the point wrongly without reporting an error.
  out += "POINT(";
  append_float_wkt(out, p.lon);
  out += ' ';
  append_float_wkt(out, p.lat);
  out += ')';
}

// "duration(M=m, D=d, S=s)" or, with the long labels, "duration(months=m, days=d, seconds=s)".
void append_duration(std::string& out, const Duration& d, bool long_labels) {
  // The three parts are written as they are held, with no carrying from one to another: 14 months,
  // 40 days and 0 seconds give "duration(M=14, D=40, S=0)". The flag changes the labels only,
  // never the numbers.
  out += long_labels ? "duration(months=" : "duration(M=";
  append_int(out, d.months);
  out += long_labels ? ", days=" : ", D=";
  append_int(out, d.days);
  out += long_labels ? ", seconds=" : ", S=";
  append_int(out, d.seconds);
  out += ')';
}

// The prefix marks the number as a place in the graph. A NodeRef that is a whole CSV cell does
// without it and is written as the bare number in csv_text.
void append_node_ref(std::string& out, std::uint32_t index) {
  out += "node#";
  append_uint(out, index);
}

// "(:A:B {id: v})" with the node's own `id` property in the nested form `nested`; a node without
// labels gives "(: {id: v})". A node without an `id` property is written with its place in the
// graph as a reference, "(:A node#N)", which no one can take for an `id` property (the place of
// a node is not its id: the first node created with id 20 sits at place 0).
template <class Nested>
void append_node(std::string& out, const NodeValue& n, Nested&& nested) {
  out += "(:";
  // The opening "(:" already holds the first colon, so the loop adds one only before the second
  // and later labels: A and B give "(:A:B".
  for (std::size_t i = 0; i < n.labels.size(); ++i) {
    if (i > 0) out += ':';
    out += n.labels[i];
  }
  const Value* own_id = n.properties->get("id");
  // An `id` stored as Null counts as missing and takes the node#N branch below. A string id goes
  // through `nested` and so comes out quoted, as in (:A {id: "x"}).
  if (own_id != nullptr && !own_id->is_null()) {
    out += " {id: ";
    nested(*own_id);
    out += "})";
    return;
  }
  out += ' ';
  append_node_ref(out, n.id);
  out += ')';
}

// An endpoint by its own `id` in the nested form, as a node is printed; by its place as
// "node#N" where `ids` is not given or the node has no id.
template <class Nested>
void append_endpoint(std::string& out, std::uint32_t node, const NodeOwnIds* ids,
                     Nested&& nested) {
  if (ids != nullptr) {
    // `own` holds its Value until the end of the if statement, so `nested` can take it by
    // reference. A lookup that gives nothing, or gives Null, falls through to the place.
    if (std::optional<Value> own = ids->own_id(node); own && !own->is_null()) {
      nested(*own);
      return;
    }
  }
  append_node_ref(out, node);
}

// "[:T {id: v, start: a, end: b}]" with the relationship's own `id` property and its endpoints'
// own ids (see append_endpoint); a relationship without an `id` property is written with its
// place, "[:T rel#N {start: a, end: b}]". A place is never written where an id would read.
template <class Nested>
void append_rel(std::string& out, const RelValue& r, const NodeOwnIds* ids, Nested&& nested) {
  out += "[:";
  out += r.rel_type;
  const Value* own_id = r.properties->get("id");
  // Both branches leave a brace open for the endpoints, and the last append closes it. With id 7,
  // endpoints at places 0 and 3 and no `ids`, the text is [:T {id: 7, start: node#0, end:
  // node#3}]; with no id and the relationship at place 5 it is [:T rel#5 {start: node#0, end:
  // node#3}].
  if (own_id != nullptr && !own_id->is_null()) {
    out += " {id: ";
    nested(*own_id);
    out += ", start: ";
  } else {
    out += " rel#";
    append_uint(out, r.id);
    out += " {start: ";
  }
  append_endpoint(out, r.start_id, ids, nested);
  out += ", end: ";
  append_endpoint(out, r.end_id, ids, nested);
  out += "}]";
}

// How the collection form writes a float: with two decimals (the display form), or with every
// digit it holds (the form of files a loader reads back).
enum class CollectionFloats : bool { TwoDecimals, Exact };

// Declared ahead because the public wrappers below call it before its definition. The default for
// `floats` may stand only here: C++ rejects a default argument repeated at the definition.
void collection_value(std::string& out, const Value& v, std::string_view date_time_pattern,
                      const NodeOwnIds* ids, CollectionFloats floats = CollectionFloats::TwoDecimals);
// These two call each other, csv_text for the elements of a structured value and csv_nested_text
// for the tags it does not treat specially, so at least one has to be declared before both bodies.
void csv_text(std::string& out, const Value& v, const NodeOwnIds* ids);
void csv_nested_text(std::string& out, const Value& v, const NodeOwnIds* ids);

// "path(nodes=a, rels=b)"; the members are not written.
void append_path(std::string& out, const PathValue& p) {
  out += "path(nodes=";
  append_uint(out, p.nodes.size());
  out += ", rels=";
  append_uint(out, p.rels.size());
  out += ')';
}

// "[e, e]" with each element in the nested form `nested`.
template <class Nested>
void append_list(std::string& out, const ValueList& list, Nested&& nested) {
  out += '[';
  bool first = true;
  for (const Value& e : list) {
    // The separator goes before each element except the first, so an empty list is "[]" and no
    // comma trails.
    if (!first) out += ", ";
    first = false;
    nested(e);
  }
  out += ']';
}

// "{name: v, name: v}" in name order, names unquoted, values in the nested form.
template <class Nested>
void append_map(std::string& out, const PropMap& map, Nested&& nested) {
  out += '{';
  bool first = true;
  // Nothing is sorted here: the name order is the order in which PropMap iterates, and the output
  // would change with it.
  for (const PropEntry& e : map) {
    if (!first) out += ", ";
    first = false;
    out += e.name;
    out += ": ";
    nested(e.value);
  }
  out += '}';
}

// The form with a T between date and time, shared by the CSV and query string renderings. The
// display text puts a space there instead.
void append_timestamp_default(std::string& out, const Timestamp& t) {
  append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
}

}  // namespace

// ---- collection form ------------------------------------------------------------------------

void append_collection_value(std::string& out, const Value& v,
                             std::string_view date_time_pattern) {
  // Without ids, relationship endpoints at any depth are written as node#N.
  collection_value(out, v, date_time_pattern, nullptr);
}

// Unlike the overload without `ids`, this one can write relationship endpoints by their own ids.
// `ids` is only borrowed for the call, as a pointer handed down the recursion.
std::string format_collection_value(const Value& v, std::string_view date_time_pattern,
                                    const NodeOwnIds& ids) {
  std::string out;
  collection_value(out, v, date_time_pattern, &ids);
  return out;
}

void append_csv_text(std::string& out, const Value& v, const NodeOwnIds& ids) {
  csv_text(out, v, &ids);
}

namespace {

void collection_value(std::string& out, const Value& v, std::string_view date_time_pattern,
                      const NodeOwnIds* ids, CollectionFloats floats) {
  // Passes the pattern, ids and float choice on unchanged, so each depth of a nested value follows
  // the same rules; dropping `floats` here would bring back two decimals inside an exact
  // rendering. The recursion goes as deep as the value is nested.
  auto nested = [&](const Value& e) { collection_value(out, e, date_time_pattern, ids, floats); };
  // There is no default case, which lets compilers that check switches over enums report a newly
  // added tag. A tag without a case would append nothing.
  switch (v.tag()) {
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::Float64: {
      const double f = v.as_float64();
      // The exact form is tested before NaN, because there NaN has to keep its own spelling. In
      // the two-decimal form NaN becomes NULL and can no longer be told from a real Null;
      // infinities are not caught here and go on to the formatter.
      if (floats == CollectionFloats::Exact) {
        append_float_cypher(out, f);
      } else if (std::isnan(f)) {
        out += "NULL";
      } else {
        append_float_two_decimals(out, f);
      }
      return;
    }
    case ValueTag::String: append_quoted(out, v.as_str()); return;
    case ValueTag::Boolean: append_bool(out, v.as_bool()); return;
    // A DateTime is written from its day count alone, so the date-time pattern has no effect on
    // it; the pattern is used for Timestamp only.
    case ValueTag::DateTime:
      out += '"';
      append_date(out, v.as_date().days);
      out += '"';
      return;
    case ValueTag::Point: append_point_lat_lon(out, v.as_point()); return;
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::NodeRef: append_node_ref(out, v.as_node_ref()); return;
    case ValueTag::Duration: append_duration(out, v.as_duration(), /*long_labels=*/true); return;
    // A node takes no `ids`, since it carries its own properties and append_node reads the id from
    // them.
    case ValueTag::Node: append_node(out, v.as_node(), nested); return;
    case ValueTag::Relationship: append_rel(out, v.as_rel(), ids, nested); return;
    case ValueTag::Path: append_path(out, v.as_path()); return;
    case ValueTag::List: append_list(out, v.as_list(), nested); return;
    case ValueTag::Map: append_map(out, *v.as_map(), nested); return;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      out += '"';
      append_date_time_pattern(out, date_time_pattern, t.date.days, t.seconds, t.nanos);
      out += '"';
      return;
    }
  }
}

}  // namespace

std::string format_collection_value(const Value& v, std::string_view date_time_pattern) {
  std::string out;
  append_collection_value(out, v, date_time_pattern);
  return out;
}

void append_exact_collection_value(std::string& out, const Value& v,
                                   std::string_view date_time_pattern) {
  // `ids` stays null here too, so exact output names relationship endpoints by place, while the
  // relationship's own id is still written if it has one.
  collection_value(out, v, date_time_pattern, nullptr, CollectionFloats::Exact);
}

std::string format_exact_collection_value(const Value& v, std::string_view date_time_pattern) {
  std::string out;
  append_exact_collection_value(out, v, date_time_pattern);
  return out;
}

// ---- display form ---------------------------------------------------------------------------

void append_display_string(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::Float64: append_float_shortest(out, v.as_float64()); return;
    case ValueTag::String: out.append(v.as_str()); return;
    case ValueTag::Boolean: append_bool(out, v.as_bool()); return;
    case ValueTag::DateTime: append_date(out, v.as_date().days); return;
    case ValueTag::Point: append_point_lat_lon(out, v.as_point()); return;
    // At the top level Null and the empty string both give empty text. Inside a list they stay
    // apart, as NULL and "".
    case ValueTag::Null: return;
    case ValueTag::NodeRef: append_node_ref(out, v.as_node_ref()); return;
    case ValueTag::Duration: append_duration(out, v.as_duration(), /*long_labels=*/false); return;
    // Because these go through the collection form, a float reads differently by position: 2.5
    // alone is "2.5", but in a list it is "[2.50]". Strings likewise gain quotes once they are
    // nested.
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: append_collection_value(out, v, kDateTimePattern); return;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      append_date_time(out, t.date.days, t.seconds, t.nanos, ' ');
      return;
    }
  }
}

void append_exact_display_string(std::string& out, const Value& v) {
  // Only structured values are redirected. A Float64 at the top level still gets the shortest form
  // from append_display_string; append_exact_text is the variant that changes that as well.
  switch (v.tag()) {
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: append_exact_collection_value(out, v, kDateTimePattern); return;
    default: append_display_string(out, v); return;
  }
}

std::string format_exact_display_string(const Value& v) {
  std::string out;
  append_exact_display_string(out, v);
  return out;
}

void append_exact_text(std::string& out, const Value& v) {
  // A top-level float has to be caught first, as append_exact_display_string would write it in the
  // shortest form. Floats inside collections need no such step, since the exact collection form
  // already writes them by the same rule.
  if (v.is_float64()) {
    append_float_cypher(out, v.as_float64());
    return;
  }
  append_exact_display_string(out, v);
}

std::string format_exact_text(const Value& v) {
  std::string out;
  append_exact_text(out, v);
  return out;
}

void append_plain_text(std::string& out, const Value& v) {
  // The two special cases cover only a value that stands alone. Structured values go by the
  // default to the display text and from there to the collection form, so 3.0 by itself is "3.0"
  // but reads "[3.00]" in a list, and nested timestamps follow kDateTimePattern.
  switch (v.tag()) {
    case ValueTag::Float64: append_float_cypher(out, v.as_float64()); return;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
      return;
    }
    default: append_display_string(out, v); return;
  }
}

std::string format_plain_text(const Value& v) {
  std::string out;
  append_plain_text(out, v);
  return out;
}

std::string Value::to_display_string() const {
  std::string out;
  append_display_string(out, *this);
  return out;
}

// ---- CSV forms ------------------------------------------------------------------------------

void append_csv_text(std::string& out, const Value& v) { csv_text(out, v, nullptr); }

void append_csv_nested_text(std::string& out, const Value& v) { csv_nested_text(out, v, nullptr); }

namespace {

void csv_text(std::string& out, const Value& v, const NodeOwnIds* ids) {
  // Elements go to csv_nested_text rather than back to csv_text, so that strings are quoted and
  // Null is visible inside brackets: a list of the string a and Null gives ["a", NULL], while as
  // cells of their own they give a and nothing.
  auto nested = [&](const Value& e) { csv_nested_text(out, e, ids); };
  switch (v.tag()) {
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::Float64: append_float_shortest(out, v.as_float64()); return;
    // The text goes out unchanged, commas, quotes and line breaks included, so quoting a field for
    // the CSV row is left to the caller.
    case ValueTag::String: out.append(v.as_str()); return;
    case ValueTag::Boolean: append_bool(out, v.as_bool()); return;
    case ValueTag::DateTime: append_date(out, v.as_date().days); return;
    case ValueTag::Point: append_point_wkt(out, v.as_point()); return;
    case ValueTag::Null: return;
    // As a whole cell the place is a bare number, such as 5; inside a collection csv_nested_text
    // writes node#5.
    case ValueTag::NodeRef: append_uint(out, v.as_node_ref()); return;
    case ValueTag::Duration: append_duration(out, v.as_duration(), /*long_labels=*/false); return;
    case ValueTag::Node: append_node(out, v.as_node(), nested); return;
    case ValueTag::Relationship: append_rel(out, v.as_rel(), ids, nested); return;
    case ValueTag::Path: append_path(out, v.as_path()); return;
    case ValueTag::List: append_list(out, v.as_list(), nested); return;
    case ValueTag::Map: append_map(out, *v.as_map(), nested); return;
    case ValueTag::Timestamp: append_timestamp_default(out, v.as_timestamp()); return;
  }
}

void csv_nested_text(std::string& out, const Value& v, const NodeOwnIds* ids) {
  // Only the tags whose text must differ inside brackets are listed. A new tag needs a case here
  // only if its cell form would be ambiguous next to other elements.
  switch (v.tag()) {
    case ValueTag::String: append_quoted(out, v.as_str()); return;
    case ValueTag::DateTime:
      out += '"';
      append_date(out, v.as_date().days);
      out += '"';
      return;
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::NodeRef: append_node_ref(out, v.as_node_ref()); return;
    case ValueTag::Timestamp:
      out += '"';
      append_timestamp_default(out, v.as_timestamp());
      out += '"';
      return;
    // Lists, maps, nodes and relationships return to csv_text, which writes the brackets and calls
    // back here for each element; `ids` has to go along or deeper endpoints would lose their own
    // ids. Numbers and points keep their cell form, so a nested float stays in the shortest form
    // instead of getting two decimals.
    default: csv_text(out, v, ids); return;
  }
}

}  // namespace

std::string Value::to_csv_text() const {
  std::string out;
  append_csv_text(out, *this);
  return out;
}

std::string Value::to_csv_nested_text() const {
  std::string out;
  append_csv_nested_text(out, *this);
  return out;
}

// ---- query string form ----------------------------------------------------------------------

void append_cypher_string(std::string& out, const Value& v) {
  // Differs from the display text in three cases: floats use the query string rule, Null is a
  // word, and timestamps have a T. A change to any other scalar in one of the two functions
  // usually belongs in the other too.
  switch (v.tag()) {
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::Float64: append_float_cypher(out, v.as_float64()); return;
    case ValueTag::String: out.append(v.as_str()); return;
    case ValueTag::Boolean: append_bool(out, v.as_bool()); return;
    case ValueTag::DateTime: append_date(out, v.as_date().days); return;
    case ValueTag::Point: append_point_lat_lon(out, v.as_point()); return;
    // Lower case applies only to a Null that stands alone; within a list or map the collection
    // form writes NULL.
    case ValueTag::Null: out += "null"; return;
    case ValueTag::NodeRef: append_node_ref(out, v.as_node_ref()); return;
    case ValueTag::Duration: append_duration(out, v.as_duration(), /*long_labels=*/false); return;
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    // Nested floats therefore drop to two decimals here as well: 0.125 alone keeps its digits, but
    // not inside a list.
    case ValueTag::Map: append_collection_value(out, v, kDateTimePattern); return;
    case ValueTag::Timestamp: append_timestamp_default(out, v.as_timestamp()); return;
  }
}

std::string Value::to_cypher_string() const {
  std::string out;
  append_cypher_string(out, *this);
  return out;
}

}  // namespace tovlex
