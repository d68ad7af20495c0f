// relationship_reads.h names the engine-wide three-valued Truth unqualified, so it must be seen
// before the executor header declares the query-level Truth in the same namespace: keep it first.
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/expression/property_access.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "engine/datatypes/civil.h"
#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/node_reads.h"

namespace tovlex::cypher {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The empty property map is one shared instance, so a detached value finds no property of its own.
// Type and stamp are the caller's choice: edge_binding_value passes neither,
// path_step_relationship passes what the step recorded.
RelValue detached_relationship(std::uint32_t edge, std::uint32_t start, std::uint32_t end,
                               std::string type_name,
                               std::optional<RelationshipIncarnation> stamp) {
  return RelValue(edge, start, end, std::move(type_name), PropMap::empty_shared(), stamp);
}

std::optional<NodeValue> live_node(const CypherExecutor& exec, std::uint32_t node) {
  return node_value_for_index(exec.graph(), node);
}

// ---- whole-text dates ------------------------------------------------------------------------

// Reads an unsigned decimal of 1..max_digits digits at `pos`.
std::optional<std::int64_t> read_digits(std::string_view s, std::size_t& pos,
                                        std::size_t max_digits) {
  // The digit limit also keeps v far from overflow. Digits past the limit stay unread for the
  // caller's next check: in "2024-123-01" the month reads as 12, and the expected '-' then meets
  // '3' and fails.
  const std::size_t begin = pos;
  std::int64_t v = 0;
  while (pos < s.size() && pos - begin < max_digits &&
         std::isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos == begin) return std::nullopt;
  return v;
}

// pos moves only on a match, so a failed call leaves the position where it was.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "%Y-%m-%d" at the start of `s`; `pos` ends after the day.
std::optional<Date::Civil> read_ymd(std::string_view s, std::size_t& pos) {
  // A sign may precede the year, and is applied once the digits are read: "-0044-03-15" gives year
  // -44.
  bool negative = false;
  if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) {
    negative = s[pos] == '-';
    ++pos;
  }
  const auto year = read_digits(s, pos, 6);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  const auto month = read_digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  const auto day = read_digits(s, pos, 2);
  if (!day) return std::nullopt;
  const std::int64_t y = negative ? -*year : *year;
  // Only the year is checked here. Month and day go to from_civil as read, and its empty result is
  // what turns a date down.
  if (y < Date::kMinYear || y > Date::kMaxYear) return std::nullopt;
  const auto date = Date::from_civil(static_cast<std::int32_t>(y), static_cast<unsigned>(*month),
                                     static_cast<unsigned>(*day));
  if (!date) return std::nullopt;
  return date->to_civil();
}

// The date of a whole text in "%Y-%m-%d" or "%Y-%m-%dT%H:%M:%S".
std::optional<Date::Civil> text_date(std::string_view s) {
  // Succeeds only when the text is used up, right after the day or right after the seconds.
  // Trailing blanks, a fraction or a zone suffix therefore make the whole text no date. The time
  // of day is checked but dropped, as callers want the date alone.
  std::size_t pos = 0;
  const auto ymd = read_ymd(s, pos);
  if (!ymd) return std::nullopt;
  if (pos == s.size()) return ymd;
  if (!expect(s, pos, 'T')) return std::nullopt;
  const auto h = read_digits(s, pos, 2);
  if (!h || *h > 23 || !expect(s, pos, ':')) return std::nullopt;
  const auto m = read_digits(s, pos, 2);
  if (!m || *m > 59 || !expect(s, pos, ':')) return std::nullopt;
  const auto sec = read_digits(s, pos, 2);
  // Second 60 is accepted so that a leap second still reads as a date-time.
  if (!sec || *sec > 60 || pos != s.size()) return std::nullopt;
  return ymd;
}

Value date_field(Date date, std::string_view name) {
  const Date::Civil c = date.to_civil();
  if (name == "year") return Value::int64(c.year);
  if (name == "month") return Value::int64(c.month);
  if (name == "day") return Value::int64(c.day);
  if (name == "dayOfYear") {
    // The distance from 1 January counts from 0, hence the 1 added: 2024-03-01 lies 60 days after
    // 2024-01-01 and is day 61.
    return Value::int64(date.days - days_from_civil(c.year, 1, 1) + 1);
  }
  if (name == "dayOfWeek") {
    // 1970-01-01 was a Thursday; Monday is 1, Sunday 7.
    const std::int64_t from_thursday = ((static_cast<std::int64_t>(date.days) % 7) + 7) % 7;
    // The double modulo above keeps days before 1970 in 0..6. Day 0 gives (0 + 3) % 7 + 1 = 4,
    // Thursday; day -1 gives 6 there, then (6 + 3) % 7 + 1 = 3, Wednesday.
    return Value::int64((from_thursday + 3) % 7 + 1);
  }
  if (name == "epochSeconds") return Value::int64(date_epoch_seconds(date));
  // A plain date stands for its midnight, so time fields are 0 rather than Null.
  if (name == "hour" || name == "minute" || name == "second") return Value::int64(0);
  return Value::null();
}

// A date-time answers its date's fields and its time of day; a leap second (a fraction of one
// second or more) reads as second 60 and counts in epochSeconds as the second before it.
Value timestamp_field(const Timestamp& t, std::string_view name) {
  // The time names must be answered before the call to date_field at the end, which would give 0
  // for them and the start of the day for epochSeconds. t.seconds counts from midnight: 37230
  // gives hour 10, minute 620 % 60 = 20, second 30.
  if (name == "hour") return Value::int64(t.seconds / 3600);
  if (name == "minute") return Value::int64(t.seconds / 60 % 60);
  if (name == "second") return Value::int64(t.seconds % 60 + (t.nanos >= 1'000'000'000u ? 1 : 0));
  if (name == "epochSeconds") return Value::int64(date_epoch_seconds(t.date) + t.seconds);
  return date_field(t.date, name);
}

// Months, days and seconds are separate amounts and are never converted into one another. The
// derived fields are whole totals, not remainders: 14 months give years 1 while months stays 14,
// and 5400 seconds give hours 1 and minutes 90. Division truncates toward zero, so -5400 seconds
// give hours -1.
Value duration_field(const Duration& d, std::string_view name) {
  if (name == "months") return Value::int64(d.months);
  if (name == "days") return Value::int64(d.days);
  if (name == "seconds") return Value::int64(d.seconds);
  if (name == "years") return Value::int64(d.months / 12);
  if (name == "hours") return Value::int64(d.seconds / 3600);
  if (name == "minutes") return Value::int64(d.seconds / 60);
  return Value::null();
}

Value node_value_field(const DirGraph& graph, const NodeValue& node, std::string_view name) {
  // A property stored under the asked name wins over an alias. Aliases are looked up for the first
  // label alone, or for an empty type when the node has no labels, as a deleted one does.
  if (const Value* v = node.properties->get(name)) return *v;
  const std::string_view type = node.labels.empty() ? std::string_view() : node.labels.front();
  const std::string_view resolved = graph.resolve_property_alias(type, name);
  if (resolved != name) {
    if (const Value* v = node.properties->get(resolved)) return *v;
  }
  return Value::null();
}

Value node_ref_field(const DirGraph& graph, std::uint32_t node, std::string_view name) {
  // The pin is taken before the view and lives until the function returns, so the property is read
  // through the view while the pin is held.
  PinGuard pin = graph.backend.pin_reads();
  const std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return Value::null();
  return node_property_with_aliases(*view, name, graph);
}

// A node value as its node is now; a listing's virtual node stays as it is.
Value current_node_value(const CypherExecutor& exec, const Value& value) {
  if (value.as_node().virtual_node) return value;
  return node_binding_value(exec, value.as_node().id);
}

}  // namespace

// ---- variables ----------------------------------------------------------------------------------

Value node_binding_value(const CypherExecutor& exec, std::uint32_t node) {
  if (std::optional<NodeValue> n = live_node(exec, node)) return Value::node(std::move(*n));
  return Value::node(NodeValue(node, {}, PropMap::empty_shared()));
}

Value edge_binding_value(const CypherExecutor& exec, const EdgeBinding& edge) {
  // Both tests are needed: the first keeps a relationship that took over the slot from being shown
  // as the matched one, and the slot read may still find nothing. Either failure ends in the
  // detached value below.
  if (relationship_incarnation_is_current(exec.identity(), edge)) {
    if (std::optional<RelValue> live = relationship_value_for_slot(exec.graph(), edge.edge, edge.stamp)) {
      return Value::relationship(std::move(*live));
    }
  }
  return Value::relationship(
      detached_relationship(edge.edge, edge.source, edge.target, std::string(), std::nullopt));
}

std::optional<RelValue> path_step_relationship(const CypherExecutor& exec, const PathBinding& path,
                                               std::size_t i, std::uint32_t start) {
  // Three outcomes: nothing for a step past the end, whatever the slot holds (possibly nothing)
  // while the incarnation is current, and a detached value once it is not.
  if (i >= path.steps.size()) return std::nullopt;
  const PathStep& step = path.steps[i];
  std::optional<RelationshipIncarnation> stamp;
  if (const RelationshipIncarnation* s = path.stamp(i)) stamp = *s;
  if (relationship_incarnation_is_current_at(exec.identity(), step.edge, stamp)) {
    return relationship_value_for_slot(exec.graph(), step.edge, stamp);
  }
  // Unlike an edge binding, a step records its type, so the detached value can still name it; a
  // key the interner does not know gives an empty name. The end nodes follow the walk, from
  // `start` to the step's node.
  const std::string* type_name = exec.graph().interner.find(step.connection_type);
  return detached_relationship(step.edge, start, step.node,
                               type_name != nullptr ? *type_name : std::string(), stamp);
}

Value path_value_from_binding(const CypherExecutor& exec, const PathBinding& path) {
  PathValue out;
  out.nodes.reserve(path.steps.size() + 1);
  out.rels.reserve(path.steps.size());
  // Missing nodes and relationships are skipped without a placeholder, so after a deletion nodes[i
  // + 1] need not be the far end of rels[i].
  if (std::optional<NodeValue> n = live_node(exec, path.start)) out.nodes.push_back(std::move(*n));
  std::uint32_t previous = path.start;
  for (std::size_t i = 0; i < path.steps.size(); ++i) {
    if (std::optional<RelValue> r = path_step_relationship(exec, path, i, previous)) {
      out.rels.push_back(std::move(*r));
    }
    const std::uint32_t far = path.steps[i].node;
    if (std::optional<NodeValue> n = live_node(exec, far)) out.nodes.push_back(std::move(*n));
    // Advances even when the far node was left out, so the next step still starts from the index
    // the binding recorded.
    previous = far;
  }
  return Value::path(std::move(out));
}

Value relationship_list_value(const CypherExecutor& exec, const PathBinding& path) {
  ValueList out;
  out.reserve(path.steps.size());
  // The same walk as in path_value_from_binding: each step needs the node before it as its start,
  // though no node enters the list.
  std::uint32_t previous = path.start;
  for (std::size_t i = 0; i < path.steps.size(); ++i) {
    if (std::optional<RelValue> r = path_step_relationship(exec, path, i, previous)) {
      out.push_back(Value::relationship(std::move(*r)));
    }
    previous = path.steps[i].node;
  }
  return Value::list(std::move(out));
}

Value variable_value(const CypherExecutor& exec, std::string_view name, const ResultRow& row) {
  if (const Value* projected = row.projected_value(name)) {
    // A WITH keeps both a node's value and its binding. In a statement that writes, a SET or
    // DELETE after the WITH changes the node, and its properties are read through the binding:
    // the node itself is then read the same way, or `c` and `c.x` of one row would disagree.
    // A node value without a binding (from UNWIND of a collected list, say) is read the same
    // way: inside one write statement a slot names one node, since the slots a statement frees
    // are not reused before it ends.
    if (exec.identities && projected->is_node()) return current_node_value(exec, *projected);
    if (exec.identities && projected->is_relationship()) {
      return Value::relationship(
          current_relationship_value(exec.graph(), exec.identity(), projected->as_rel()));
    }
    // A projected list, map or path is returned as it was collected, even in a write statement;
    // refresh_graph_values is what reaches the elements inside one.
    return *projected;
  }
  std::uint32_t node = 0;
  if (node_binding_into(row, name, node)) return node_binding_value(exec, node);
  if (const EdgeBinding* edge = row.edge_binding(name)) return edge_binding_value(exec, *edge);
  if (const PathBinding* path = row.path_binding(name)) {
    // Both forms share one binding type: the flag tells a variable-length relationship variable,
    // which reads as a list, from a named path.
    return path->relationship_list ? relationship_list_value(exec, *path)
                                   : path_value_from_binding(exec, *path);
  }
  return Value::null();
}

namespace {

// Whether a value may hold a node or a relationship that refresh_graph_values would replace.
bool may_hold_graph_values(const Value& v) noexcept {
  // Looks at the tag alone, so a nested list of numbers also counts; the recursion then finds
  // nothing to replace in it. A NodeRef is left out because its fields are read from the graph at
  // access time.
  return v.is_node() || v.is_relationship() || v.is_list() || v.is_map() || v.is_path();
}

}  // namespace

void refresh_graph_values(const CypherExecutor& exec, Value& value) {
  switch (value.tag()) {
    // Unlike variable_value, this re-reads a node whether or not identities are set.
    case ValueTag::Node: value = current_node_value(exec, value); return;
    case ValueTag::Relationship:
      value = Value::relationship(
          current_relationship_value(exec.graph(), exec.identity(), value.as_rel()));
      return;
    case ValueTag::List: {
      const ValueList& list = value.as_list();
      // Lists of plain values, such as [1, 2], return here untouched and are not copied. The
      // others are refreshed in a copy that then replaces the value, since as_list gives only a
      // const view.
      if (std::none_of(list.begin(), list.end(), may_hold_graph_values)) return;
      ValueList items = value.as_list();
      for (Value& item : items) refresh_graph_values(exec, item);
      value = Value::list(std::move(items));
      return;
    }
    case ValueTag::Map: {
      const PropMap& map = *value.as_map();
      if (std::none_of(map.begin(), map.end(),
                       [](const PropEntry& e) { return may_hold_graph_values(e.value); }))
        return;
      // Entry names and their order stay as they are; only the values are refreshed.
      std::vector<PropEntry> entries(value.as_map()->begin(), value.as_map()->end());
      for (PropEntry& entry : entries) refresh_graph_values(exec, entry.value);
      value = Value::map(std::move(entries));
      return;
    }
    case ValueTag::Path: {
      // Every element is replaced in its place, so the path keeps its length: a deleted node stays
      // as its index alone, where path_value_from_binding would leave it out.
      PathValue path = value.as_path();
      for (NodeValue& node : path.nodes)
        node = current_node_value(exec, Value::node(node)).as_node();
      for (RelValue& rel : path.rels)
        rel = current_relationship_value(exec.graph(), exec.identity(), rel);
      value = Value::path(std::move(path));
      return;
    }
    default: return;
  }
}

// ---- fields of evaluated values -----------------------------------------------------------------

Value value_field(const CypherExecutor& exec, const Value& value, std::string_view name) {
  // Only nodes and relationships can go stale, so the other kinds go straight to value_field_of.
  // Without identities these two do so as well, and answer from the copy they carry.
  switch (value.tag()) {
    case ValueTag::Node:
      // In a write statement the node is read as it is now (a SET after it was collected).
      if (exec.identities) {
        const Value now = current_node_value(exec, value);
        return value_field_of(exec.graph(), now, name);
      }
      break;
    case ValueTag::Relationship:
      if (exec.identities) {
        return relationship_value_property(
            exec.graph(), current_relationship_value(exec.graph(), exec.identity(), value.as_rel()),
            name);
      }
      break;
    default: break;
  }
  return value_field_of(exec.graph(), value, name);
}

Value value_field_of(const DirGraph& graph, const Value& value, std::string_view name) {
  switch (value.tag()) {
    case ValueTag::Map: {
      const Value* v = value.as_map()->get(name);
      return v != nullptr ? *v : Value::null();
    }
    case ValueTag::Node: return node_value_field(graph, value.as_node(), name);
    case ValueTag::Relationship: return relationship_value_property(graph, value.as_rel(), name);
    // A NodeRef carries just an index, so even this as-is read goes to the graph; a Node above
    // answers from its own properties.
    case ValueTag::NodeRef: return node_ref_field(graph, value.as_node_ref(), name);
    case ValueTag::Point: return point_field(value, name);
    case ValueTag::String: return temporal_field_of_text(value.as_str(), name);
    case ValueTag::DateTime: return date_field(value.as_date(), name);
    case ValueTag::Timestamp: return timestamp_field(value.as_timestamp(), name);
    case ValueTag::Duration: return duration_field(value.as_duration(), name);
    default: return Value::null();
  }
}

Value temporal_field_of_text(std::string_view text, std::string_view name) {
  // A text that is no date falls through to the map reading, so "{year: 5}" can still answer year.
  // Other date fields are not offered for texts: hour of "2024-02-29T10:00:00" is Null.
  if (name == "year" || name == "month" || name == "day") {
    if (std::optional<Date::Civil> c = text_date(text)) {
      if (name == "year") return Value::int64(c->year);
      if (name == "month") return Value::int64(c->month);
      return Value::int64(c->day);
    }
  }
  // Leading blanks are skipped for a map text only; " 2024-02-29" is not read as a date.
  std::string_view rest = text;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '{') {
    if (std::optional<Value> v = json_text_property(rest, name)) return std::move(*v);
  }
  return Value::null();
}

std::int64_t date_epoch_seconds(Date date) noexcept {
  // Widened before multiplying, because the product leaves the 32-bit range from day 24856 on.
  return static_cast<std::int64_t>(date.days) * kSecondsPerDay;
}

}  // namespace tovlex::cypher
