/*
 * Prints values, filter conditions, interner records and codec errors as debug text through a
 * DebugWriter. A compound overload opens a Group, adds entries whose own debug_fmt overloads
 * recurse, and calls finish() to write the closing bracket. All groups share the writer's depth,
 * line-start and failure state, so an inner group has to be finished before the one around it.
 * After the sink refuses a piece the traversal still runs to its end, but its writes are dropped.
 */
#include "engine/formats/records/debug_text.h"

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/filter_condition.h"
#include "engine/datatypes/format.h"
#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/formats/codec/compact.h"
#include "engine/formats/records/schema_records.h"
#include "engine/util/stack.h"

namespace tovlex {

// ---- the writer -------------------------------------------------------------------------------

void DebugWriter::write(std::string_view piece) {
  // The failure is sticky, so the formatting code can go on calling write() without checking each
  // result.
  if (!ok_) return;
  if (form_ == DebugForm::SingleLine) {
    ok_ = sink_.write(piece);
    return;
  }
  // Multi-line: every line that starts inside a bracket is indented four spaces per level.
  static constexpr std::string_view kIndent = "    ";
  while (!piece.empty()) {
    // Indentation waits until text arrives for the new line, not when the newline is written. That
    // lets finish() lower depth_ in between, so a closing bracket lines up with the line that
    // opened its group.
    if (line_start_) {
      for (unsigned i = 0; i < depth_ && ok_; ++i) ok_ = sink_.write(kIndent);
      line_start_ = false;
    }
    const auto nl = piece.find('\n');
    // The newline stays part of the line, so the last character tells whether the next text starts
    // a line. The line is never empty here, which keeps back() valid and makes the loop advance.
    const std::string_view line = nl == std::string_view::npos ? piece : piece.substr(0, nl + 1);
    if (!ok_ || !(ok_ = sink_.write(line))) return;
    line_start_ = line.back() == '\n';
    piece.remove_prefix(line.size());
  }
}

// Only the name is written now. The opening bracket waits for the first entry, because a record
// without entries prints no brackets.
DebugWriter::Group DebugWriter::record(std::string_view name) {
  write(name);
  return Group(*this, Group::Kind::Record);
}

DebugWriter::Group DebugWriter::tuple(std::string_view name) {
  write(name);
  return Group(*this, Group::Kind::Tuple);
}

DebugWriter::Group DebugWriter::list() { return Group(*this, Group::Kind::List); }

DebugWriter::Group DebugWriter::map() { return Group(*this, Group::Kind::Map); }

namespace {

// Indexed by the numeric value of Group::Kind, so both this table and the one in group_close must
// keep the order Record, Tuple, List, Map. The record's bracket carries the space that separates
// it from the name.
std::string_view group_open(std::uint8_t kind) {
  static constexpr std::string_view kOpen[] = {" {", "(", "[", "{"};
  return kOpen[kind];
}

std::string_view group_close(std::uint8_t kind) {
  static constexpr std::string_view kClose[] = {"}", ")", "]", "}"};
  return kClose[kind];
}

}  // namespace

// In the single-line form the separator goes before each entry but the first, so no comma trails;
// in the multi-line form end_entry() writes the comma after every entry instead. A record with a
// and b thus prints P { a: 1, b: 2 }, with inner padding that tuples, lists and maps do not get.
void DebugWriter::Group::begin_entry() {
  const auto k = static_cast<std::uint8_t>(kind_);
  const bool multi = w_.form_ == DebugForm::MultiLine;
  if (!any_) {
    any_ = true;
    // The bracket goes out before depth_ is raised: when it starts a line itself, as a list inside
    // a tuple does, it would otherwise be indented one level too deep.
    w_.write(group_open(k));
    if (multi) {
      w_.write("\n");
      ++w_.depth_;
    } else if (kind_ == Kind::Record) {
      w_.write(" ");
    }
  } else if (!multi) {
    w_.write(", ");
  }
}

void DebugWriter::Group::end_entry() {
  if (w_.form_ == DebugForm::MultiLine) w_.write(",\n");
}

// Must be called once per group. Without entries depth_ was never raised, so the early return
// leaves it alone; otherwise this undoes the increment made by the first begin_entry().
void DebugWriter::Group::finish() {
  const auto k = static_cast<std::uint8_t>(kind_);
  if (!any_) {
    // Records and tuples without entries print their name alone; lists and maps stay [] / {}.
    if (kind_ == Kind::List) w_.write("[]");
    if (kind_ == Kind::Map) w_.write("{}");
    return;
  }
  if (w_.form_ == DebugForm::MultiLine) {
    // Lowered before the bracket is written, so that the bracket takes the indentation of the
    // enclosing level.
    --w_.depth_;
  } else if (kind_ == Kind::Record) {
    w_.write(" ");
  }
  w_.write(group_close(k));
}

// ---- scalars ----------------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, std::string_view s) { w.write(debug_quote(s)); }

void debug_fmt_int(DebugWriter& w, std::int64_t v) {
  std::string s;
  append_int(s, v);
  w.write(s);
}

void debug_fmt_uint(DebugWriter& w, std::uint64_t v) {
  std::string s;
  append_uint(s, v);
  w.write(s);
}

void debug_fmt(DebugWriter& w, double v) { w.write(format_float_debug(v)); }

// ---- values -----------------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, const PropMap& m) {
  auto outer = w.tuple("PropMap");
  outer.entry_with([&] {
    auto entries = w.list();
    for (const PropEntry& e : m) {
      entries.entry_with([&] { w.tuple_of("", std::string_view(e.name), e.value); });
    }
    // The list is finished inside the entry, so its bracket closes before the outer tuple writes
    // its own ending.
    entries.finish();
  });
  outer.finish();
}

// n.properties is dereferenced unchecked and must not be null.
void debug_fmt(DebugWriter& w, const NodeValue& n) {
  w.record("NodeValue")
      .field("id", n.id)
      .field("labels", n.labels)
      .field("properties", *n.properties)
      .finish();
}

void debug_fmt(DebugWriter& w, const RelationshipIncarnation& i) {
  w.record("RelationshipIncarnation")
      .field("statement_nonce", i.statement_nonce)
      .field("generation", i.generation)
      .finish();
}

// Unlike the result JSON, this includes the incarnation, so relationships that differ only there
// print differently. r.properties must not be null.
void debug_fmt(DebugWriter& w, const RelValue& r) {
  w.record("RelValue")
      .field("id", r.id)
      .field("start_id", r.start_id)
      .field("end_id", r.end_id)
      .field("rel_type", r.rel_type)
      .field("properties", *r.properties)
      .field("incarnation", r.incarnation)
      .finish();
}

void debug_fmt(DebugWriter& w, const PathValue& p) {
  w.record("PathValue").field("nodes", p.nodes).field("rels", p.rels).finish();
}

void debug_fmt(DebugWriter& w, const Value& v) {
  // Dates print unquoted, as a tuple payload written raw.
  auto raw_payload = [&](std::string_view name, const std::string& text) {
    // Passing the text to entry() would select the string overload and quote it, so the payload is
    // written directly.
    w.tuple(name).entry_with([&] { w.write(text); }).finish();
  };
  switch (v.tag()) {
    case ValueTag::Null: w.write("Null"); return;
    case ValueTag::UniqueId: w.tuple_of("UniqueId", v.as_unique_id()); return;
    case ValueTag::Int64: w.tuple_of("Int64", v.as_int64()); return;
    case ValueTag::Float64: w.tuple_of("Float64", v.as_float64()); return;
    case ValueTag::String: w.tuple_of("String", v.as_str()); return;
    case ValueTag::Boolean: w.tuple_of("Boolean", v.as_bool()); return;
    case ValueTag::DateTime: raw_payload("DateTime", format_date(v.as_date().days)); return;
    case ValueTag::Point:
      // Point and Duration have named parts and print as records, for example Point { lat: 1.5,
      // lon: 2.0 }, where the other variants wrap their payload in a tuple.
      w.record("Point").field("lat", v.as_point().lat).field("lon", v.as_point().lon).finish();
      return;
    case ValueTag::NodeRef: w.tuple_of("NodeRef", v.as_node_ref()); return;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      w.record("Duration")
          .field("months", d.months)
          .field("days", d.days)
          .field("seconds", d.seconds)
          .finish();
      return;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      raw_payload("Timestamp", format_date_time(t.date.days, t.seconds, t.nanos, 'T'));
      return;
    }
    // Structured values nest without a fixed bound: deep ones continue on a larger stack.
    case ValueTag::Node:
      ensure_stack([&] { w.tuple_of("Node", v.as_node()); });
      return;
    case ValueTag::Relationship:
      ensure_stack([&] { w.tuple_of("Relationship", v.as_rel()); });
      return;
    case ValueTag::Path:
      ensure_stack([&] { w.tuple_of("Path", v.as_path()); });
      return;
    case ValueTag::List:
      ensure_stack([&] {
        auto t = w.tuple("List");
        t.entry_with([&] {
          auto items = w.list();
          for (const Value& e : v.as_list()) items.entry(e);
          // As with PropMap, the inner list closes before the tuple around it, giving
          // List([Int64(1), Null]).
          items.finish();
        });
        t.finish();
      });
      return;
    case ValueTag::Map:
      ensure_stack([&] { w.tuple_of("Map", *v.as_map()); });
      return;
  }
}

void debug_fmt(DebugWriter& w, const InternedKey& k) { w.tuple_of("InternedKey", k.value); }

// The key is printed as its bare number, without the InternedKey(...) wrapper that the overload
// above would add.
void debug_fmt(DebugWriter& w, const InternerCollision& c) {
  w.record("InternerCollision")
      .field("key", c.key.value)
      .field("existing", c.existing)
      .field("conflicting", c.conflicting)
      .finish();
}

void debug_fmt(DebugWriter& w, PropertyType t) { w.write(property_type_name(t)); }

void debug_fmt(DebugWriter& w, const FilterCondition& c) {
  using Kind = FilterCondition::Kind;
  // The kind decides which members are read: comparisons use operand, In uses values, Between uses
  // operand as the lower and high as the upper bound, Regex uses pattern, and Not and All use
  // members.
  switch (c.kind) {
    case Kind::Equals: w.tuple_of("Equals", c.operand); return;
    case Kind::NotEquals: w.tuple_of("NotEquals", c.operand); return;
    case Kind::GreaterThan: w.tuple_of("GreaterThan", c.operand); return;
    case Kind::GreaterThanEquals: w.tuple_of("GreaterThanEquals", c.operand); return;
    case Kind::LessThan: w.tuple_of("LessThan", c.operand); return;
    case Kind::LessThanEquals: w.tuple_of("LessThanEquals", c.operand); return;
    case Kind::In: w.tuple_of("In", c.values); return;
    case Kind::Between: w.tuple_of("Between", c.operand, c.high); return;
    case Kind::IsNull: w.write("IsNull"); return;
    case Kind::IsNotNull: w.write("IsNotNull"); return;
    case Kind::Contains: w.tuple_of("Contains", c.operand); return;
    case Kind::StartsWith: w.tuple_of("StartsWith", c.operand); return;
    case Kind::EndsWith: w.tuple_of("EndsWith", c.operand); return;
    case Kind::Regex: w.tuple_of("Regex", c.pattern); return;
    case Kind::Not:
      ensure_stack([&] {
        // front() on an empty vector is undefined, so a Not without members prints its bare name.
        if (c.members.empty()) {
          w.write("Not");
        } else {
          w.tuple_of("Not", c.members.front());
        }
      });
      return;
    // The whole vector is one payload, so an All without members prints All([]).
    case Kind::All: ensure_stack([&] { w.tuple_of("All", c.members); }); return;
  }
}

void debug_fmt(DebugWriter& w, const binary_codec::BinaryCodecError& e) {
  using K = binary_codec::BinaryCodecErrorKind;
  // The printed names differ from the enumerators in places: PayloadTooLarge prints as SizeLimit
  // and AllocationTooLarge as AllocationLimit. Renaming an enumerator must not change the text.
  switch (e.kind()) {
    case K::Encode:
    case K::Decode:
      w.record(e.kind() == K::Encode ? "Encode" : "Decode")
          .field("codec", e.codec())
          .field("message", e.message())
          .finish();
      return;
    case K::PayloadTooLarge:
      // size() carries a different quantity per kind: the actual size here and for allocations,
      // the bytes left over for TrailingBytes, the version number for UnknownCodecVersion. A size
      // of 12 against a limit of 10 prints SizeLimit { actual: 12, limit: 10 }.
      w.record("SizeLimit").field("actual", e.size()).field("limit", e.limit()).finish();
      return;
    case K::AllocationTooLarge:
      w.record("AllocationLimit").field("actual", e.size()).field("limit", e.limit()).finish();
      return;
    case K::TrailingBytes: w.record("TrailingBytes").field("remaining", e.size()).finish(); return;
    case K::UnknownCodecVersion: w.tuple_of("UnknownCodecVersion", e.size()); return;
  }
}

}  // namespace tovlex
