/*
 * Turns the db.cdc.* calls into operations on the graph's change log and the answers into rows.
 * Writes and reads enter through separate functions: the write side starts or stops the log, while
 * the read side takes one status snapshot and answers from it. A query checks its arguments, works
 * out a start position, copies the matching events out of the ring and builds rows from the
 * copies. Cursors tie these calls together: each combines an epoch with a sequence number, and
 * reading resumes after that number. Arguments are checked before the log is changed or read, so a
 * refused call has no effect on it.
 */
#include "engine/languages/cypher/executor/procedures/change_capture_procedures.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_debug.h"
#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/pipeline/change_window.h"
#include "engine/languages/cypher/executor/procedures/text_index_procedures.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

using cdc::ChangeEvent;
using cdc::ChangeOperation;
using cdc::CdcStatus;
using cdc::EnrichmentMode;

[[noreturn]] void cdc_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// An argument given as null counts as not given, so `{capacity: null}` behaves like an empty map.
// The pointer leads into `args` and is valid while that map is unchanged.
const Value* cdc_arg(const ProcedureParams& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// Integers in rows are signed. A count above INT64_MAX is held at that value, since a plain cast
// would show it as a negative number.
Value cdc_count(std::uint64_t n) {
  return Value::int64(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}

// A positive integer argument: an Int64 of at least 1, or a UniqueId's number.
std::optional<std::uint64_t> cdc_positive(const Value& v) {
  // An Int64 of 0 or below falls through to the empty result, which each caller turns into a
  // refusal that names its own argument.
  if (v.is_int64() && v.as_int64() >= 1) return static_cast<std::uint64_t>(v.as_int64());
  if (v.is_unique_id()) return v.as_unique_id();
  return std::nullopt;
}

// Changes the letters A to Z and leaves all other bytes alone, so UTF-8 text survives and the
// locale plays no part. 'F' (70) becomes 70 - 65 + 97 = 102, which is 'f'.
std::string cdc_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The row of the yielded columns, each under its alias or its name.
template <class Column>
ResultRow cdc_row(const std::vector<YieldItem>& items, Column&& column) {
  // `column` is always asked for the procedure's own column name; the alias decides just the name
  // the value is bound under. The callers' comparisons therefore need not know about aliases.
  ResultRow row;
  for (const YieldItem& item : items)
    row.bind_value(item.alias ? *item.alias : item.name, column(item.name));
  return row;
}

EnrichmentMode cdc_read_enrichment(const ProcedureParams& args) {
  const Value* v = cdc_arg(args, "enrichment");
  if (v == nullptr) return EnrichmentMode::Off;
  if (!v->is_string()) {
    cdc_fail(fmt::format("db.cdc.enable: 'enrichment' must be the string 'off' or 'full', got {}.",
                         value_debug_text(*v)));
  }
  // The mode is accepted in any letter case, so 'FULL' works. The selector values of db.cdc.query
  // are compared as written.
  const std::string lowered = cdc_ascii_lower(v->as_str());
  if (lowered == "full") return EnrichmentMode::Full;
  if (lowered == "off") return EnrichmentMode::Off;
  // Gets a message of its own because it is a real mode elsewhere; the general refusal below would
  // leave the user wondering why it is not accepted.
  if (lowered == "diff") {
    cdc_fail(
        "db.cdc.enable: 'enrichment' does not accept 'diff'. Neo4j's third txLogEnrichment value "
        "narrows the recorded before-image to the properties that changed, which saves ring bytes "
        "but not capture work — the diff is computed *from* the full before-image, so the read "
        "this mode exists to avoid still happens. Tovlex offers the two modes whose cost differs: "
        "'off' (after-image only) and 'full' (before and after). A consumer that wants a diff can "
        "compute one from a 'full' event, where both sides are present.");
  }
  cdc_fail(fmt::format(
      "db.cdc.enable: '{}' is not a change-capture enrichment mode. Accepted: 'off' (after-image "
      "only, the default), 'full' (before and after images).",
      v->as_str()));
}

std::vector<ResultRow> cdc_enable(DirGraph& graph, const ProcedureParams& args,
                                  const std::vector<YieldItem>& items) {
  // Runs first, so a misspelt key is reported rather than ignored with capture started on default
  // settings.
  check_unknown_procedure_keys("db.cdc.enable", args, {"capacity", "enrichment"});
  const EnrichmentMode enrichment = cdc_read_enrichment(args);
  // Stays empty when no capacity was given, and the choice is then left to enable_change_capture.
  // A value that was given but is not positive is refused, not replaced by a default.
  std::optional<std::uint64_t> capacity;
  if (const Value* v = cdc_arg(args, "capacity")) {
    capacity = cdc_positive(*v);
    if (!capacity) {
      cdc_fail(fmt::format(
          "db.cdc.enable: 'capacity' must be a positive integer number of events, got {}.",
          value_debug_text(*v)));
    }
  }
  CdcStatus status;
  try {
    status = cdc::enable_change_capture(graph, capacity, enrichment);
  } catch (const EngineError& refused) {
    // Raised again through cdc_fail, so that a refusal from the log reaches the query as an
    // execution error like the argument errors above.
    cdc_fail(refused.display());
  }
  return {cdc_row(items, [&](std::string_view column) {
    if (column == "enabled") return Value::boolean(true);
    if (column == "epoch") return cdc_count(status.epoch);
    if (column == "capacity") return cdc_count(status.capacity);
    if (column == "enrichment") return Value::string(cdc::enrichment_name(status.enrichment));
    // The remaining column is the cursor at the log's current position. A consumer that keeps it
    // can later read what was committed after this call.
    return Value::string(cdc::format_cdc_cursor(status.epoch, status.current));
  })};
}

std::vector<ResultRow> cdc_disable(DirGraph& graph, const ProcedureParams& args,
                                   const std::vector<YieldItem>& items) {
  check_unknown_procedure_keys("db.cdc.disable", args, {});
  // The earlier state has to be taken from this call's result, because afterwards the graph no
  // longer shows whether capture was on.
  const bool was_enabled = cdc::disable_change_capture(graph);
  return {cdc_row(items, [&](std::string_view column) {
    return column == "enabled" ? Value::boolean(false) : Value::boolean(was_enabled);
  })};
}

// ---- db.cdc.query ----------------------------------------------------------------------------

enum class CdcElementKind : std::uint8_t { Node, Relationship };

// One filter of the `selectors` list. The fields that are set must all hold, an unset field
// constrains nothing, and an event is returned if at least one selector matches it. A selector
// that mixes node fields with relationship fields, such as node_type with src_type, is accepted
// but matches no event.
struct ChangeSelector {
  std::optional<CdcElementKind> element_type;
  std::optional<ChangeOperation> operation;
  std::optional<std::string> node_type;
  std::optional<std::string> relationship_type;
  std::optional<std::string> src_type;
  std::optional<std::string> tgt_type;
  std::optional<Value> node_id;
  std::optional<Value> src_id;
  std::optional<Value> tgt_id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> changes_to;
};

// Used in the text of the unknown-key refusal. A key added to the chain in parse_change_selectors
// has to be added here by hand.
constexpr std::string_view kSelectorKeys =
    "elementType, operation, nodeType, relationshipType, srcType, tgtType, nodeId, srcId, tgtId, "
    "labels, changesTo";

std::string cdc_selector_string(std::string_view key, const Value& v) {
  if (!v.is_string()) {
    cdc_fail(fmt::format("db.cdc.query: selector key '{}' must be a string, got {}.", key,
                         value_debug_text(v)));
  }
  return std::string(v.as_str());
}

std::vector<std::string> cdc_selector_names(std::string_view key, const Value& v) {
  if (!v.is_list()) {
    cdc_fail(fmt::format("db.cdc.query: selector key '{}' must be a list of strings, got {}.", key,
                         value_debug_text(v)));
  }
  if (v.as_list().size() == 0) {
    cdc_fail(fmt::format(
        "db.cdc.query: selector key '{}' was given an empty list, which constrains nothing. Drop "
        "the key instead.",
        key));
  }
  std::vector<std::string> out;
  // Each element goes through the string check under the list's key, so ['Person', 3] is refused
  // with the name of that key and the value 3.
  for (const Value& element : v.as_list()) out.push_back(cdc_selector_string(key, element));
  return out;
}

// The id is kept with the type it was given, and selector_matches compares it with Value equality;
// no conversion between text and numbers happens here.
Value cdc_selector_id(std::string_view key, const Value& v) {
  if (v.is_null() || v.is_list() || v.is_map()) {
    cdc_fail(fmt::format("db.cdc.query: selector key '{}' must be a single id value, got {}.", key,
                         value_debug_text(v)));
  }
  return v;
}

// Translates the whole list before any event is read, so a mistake in the last selector still
// fails the query. An empty list yields no selectors, which cdc_query treats like a missing
// argument and reads everything; an empty map inside the list is refused.
std::vector<ChangeSelector> parse_change_selectors(const Value& value) {
  if (!value.is_list()) {
    cdc_fail(fmt::format(
        "db.cdc.query: 'selectors' must be a list of maps, got {}. Each map is one filter and an "
        "event matches if *any* of them matches it, so [{{operation: 'delete'}}, {{nodeType: "
        "'Person'}}] reads every delete plus every change to a Person.",
        value_debug_text(value)));
  }
  std::vector<ChangeSelector> out;
  for (const Value& element : value.as_list()) {
    if (!element.is_map()) {
      cdc_fail(fmt::format(
          "db.cdc.query: every entry in 'selectors' must be a map of constraints, got {}.",
          value_debug_text(element)));
    }
    const Arc<PropMap>& map = element.as_map();
    // The map handle may itself be empty, so it is tested before the map behind it is asked for
    // its size.
    if (!map || map->empty()) {
      cdc_fail(
          "db.cdc.query: an empty selector map constrains nothing, so it would match every change "
          "while looking like a filter — which is what a selector built from an empty set of "
          "conditions produces. Omit 'selectors' entirely to read everything.");
    }
    ChangeSelector s;
    // Null is not taken as absent here, unlike in cdc_arg: each helper refuses it. `{nodeType:
    // null}` fails instead of dropping the constraint and widening the filter.
    for (const PropEntry& entry : *map) {
      const std::string& key = entry.name;
      const Value& v = entry.value;
      if (key == "elementType") {
        const std::string text = cdc_selector_string(key, v);
        if (text == "node") s.element_type = CdcElementKind::Node;
        else if (text == "relationship") s.element_type = CdcElementKind::Relationship;
        else
          cdc_fail(fmt::format(
              "db.cdc.query: 'elementType' must be 'node' or 'relationship', got '{}'. These are "
              "the values the elementType column reports.",
              text));
      } else if (key == "operation") {
        const std::string text = cdc_selector_string(key, v);
        if (text == "create") s.operation = ChangeOperation::Create;
        else if (text == "update") s.operation = ChangeOperation::Update;
        else if (text == "delete") s.operation = ChangeOperation::Delete;
        else
          cdc_fail(fmt::format(
              "db.cdc.query: 'operation' must be 'create', 'update' or 'delete', got '{}'. These "
              "are the values the operation column reports — Tovlex does not use Neo4j's "
              "single-letter 'c'/'u'/'d' spelling on either side.",
              text));
      } else if (key == "nodeType") {
        s.node_type = cdc_selector_string(key, v);
      } else if (key == "relationshipType") {
        s.relationship_type = cdc_selector_string(key, v);
      } else if (key == "srcType") {
        s.src_type = cdc_selector_string(key, v);
      } else if (key == "tgtType") {
        s.tgt_type = cdc_selector_string(key, v);
      } else if (key == "nodeId") {
        s.node_id = cdc_selector_id(key, v);
      } else if (key == "srcId") {
        s.src_id = cdc_selector_id(key, v);
      } else if (key == "tgtId") {
        s.tgt_id = cdc_selector_id(key, v);
      } else if (key == "labels") {
        s.labels = cdc_selector_names(key, v);
      } else if (key == "changesTo") {
        s.changes_to = cdc_selector_names(key, v);
      } else {
        // check_unknown_procedure_keys sees the argument map, not the maps inside `selectors`, so
        // misspelt keys at this level have to be caught here.
        cdc_fail(fmt::format("db.cdc.query: unknown selector key '{}'. Accepted: {}.", key,
                             kSelectorKeys));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Returns null for a property that is absent, which keeps it apart from one that is present and
// holds a null value.
const Value* cdc_find_property(const cdc::ImageProperties& props, std::string_view name) {
  for (const auto& [key, value] : props)
    if (key == name) return &value;
  return nullptr;
}

// One changed property among the names is enough. With the names age and city, age going from 30
// to 31 gives true whatever city does. A name found on neither side is passed over.
bool changes_to_differs(const std::vector<std::string>& names, const cdc::ImageProperties& before,
                        const cdc::ImageProperties& after) {
  for (const std::string& name : names) {
    const Value* b = cdc_find_property(before, name);
    const Value* a = cdc_find_property(after, name);
    // Present on one side alone means the property was added or removed, and both count as a
    // change.
    if ((b == nullptr) != (a == nullptr)) return true;
    if (b != nullptr && !(*b == *a)) return true;
  }
  return false;
}

// Tests the constraints one by one and leaves at the first that fails. The fields common to both
// kinds of element come first, then the event's kind decides which half of the selector applies.
bool selector_matches(const ChangeSelector& s, const ChangeEvent& event) {
  if (s.operation && *s.operation != event.operation) return false;
  // Both sides are reduced to "is a node": a selector for nodes against a relationship event
  // compares true with false and fails.
  if (s.element_type &&
      (*s.element_type == CdcElementKind::Node) != event.is_node())
    return false;
  // Stands in for a missing image, so every property of a created element reads as added. Being a
  // named object, it also lets the conditional expressions below yield a reference instead of a
  // copy of the property list.
  static const cdc::ImageProperties kNoProperties;
  if (event.is_node()) {
    // A node has no ends and no relationship type, so a selector that asks for one of these cannot
    // match it. Without this line the constraint would be silently ignored.
    if (s.relationship_type || s.src_type || s.tgt_type || s.src_id || s.tgt_id) return false;
    const cdc::NodeChange& n = std::get<cdc::NodeChange>(event.element);
    if (s.node_type && *s.node_type != n.node_type) return false;
    if (s.node_id && !(*s.node_id == n.node_id)) return false;
    if (s.labels) {
      // The labels after the change are preferred; a deleted node without an after-image is judged
      // by its before-image. With neither image, or with no labels recorded, the filter does not
      // match.
      const cdc::NodeImage* image = n.after ? &*n.after : (n.before ? &*n.before : nullptr);
      if (image == nullptr || image->labels.empty()) return false;
      // All listed labels must be there: ['Person', 'Admin'] rejects a node that has Person alone.
      for (const std::string& label : *s.labels)
        if (std::find(image->labels.begin(), image->labels.end(), label) == image->labels.end())
          return false;
    }
    if (s.changes_to) {
      // An event committed without a before-image cannot tell a changed property from one that
      // was only set again: it matches no changesTo filter.
      if (!event.before_captured) return false;
      if (!changes_to_differs(*s.changes_to, n.before ? n.before->properties : kNoProperties,
                              n.after ? n.after->properties : kNoProperties))
        return false;
    }
    return true;
  }
  // The counterpart of the test in the node branch: a selector that asks for a node's type, id or
  // labels cannot match a relationship.
  if (s.node_type || s.node_id || s.labels) return false;
  const cdc::RelationshipChange& r = std::get<cdc::RelationshipChange>(event.element);
  if (s.relationship_type && *s.relationship_type != r.relationship_type) return false;
  if (s.src_type && *s.src_type != r.src_type) return false;
  if (s.tgt_type && *s.tgt_type != r.tgt_type) return false;
  if (s.src_id && !(*s.src_id == r.src_id)) return false;
  if (s.tgt_id && !(*s.tgt_id == r.tgt_id)) return false;
  if (s.changes_to) {
    // Decided per event, because the ring can still hold events recorded before capture was
    // restarted with full enrichment.
    if (!event.before_captured) return false;
    if (!changes_to_differs(*s.changes_to, r.before ? r.before->properties : kNoProperties,
                            r.after ? r.after->properties : kNoProperties))
      return false;
  }
  return true;
}

Value cdc_properties_value(const cdc::ImageProperties& props) {
  std::vector<PropEntry> entries;
  entries.reserve(props.size());
  for (const auto& [name, value] : props) entries.push_back(PropEntry{name, value});
  return Value::map(std::move(entries));
}

// A missing image becomes null, not an empty map, so a reader can tell "no image" from an image
// without properties.
Value cdc_node_image_value(const std::optional<cdc::NodeImage>& image) {
  if (!image) return Value::null();
  std::vector<Value> labels;
  for (const std::string& label : image->labels) labels.push_back(Value::string(label));
  return Value::map(std::vector<PropEntry>{{"labels", Value::list(std::move(labels))},
                                           {"properties", cdc_properties_value(image->properties)},
                                           {"title", image->title}});
}

// Holds the properties alone; the type and both ends have columns of their own in change_rows.
Value cdc_relationship_image_value(const std::optional<cdc::RelationshipImage>& image) {
  if (!image) return Value::null();
  return Value::map(std::vector<PropEntry>{{"properties", cdc_properties_value(image->properties)}});
}

// The map has both keys for every event, with null for a side that was not recorded.
Value cdc_state_value(const ChangeEvent& event) {
  Value before;
  Value after;
  if (event.is_node()) {
    const auto& n = std::get<cdc::NodeChange>(event.element);
    before = cdc_node_image_value(n.before);
    after = cdc_node_image_value(n.after);
  } else {
    const auto& r = std::get<cdc::RelationshipChange>(event.element);
    before = cdc_relationship_image_value(r.before);
    after = cdc_relationship_image_value(r.after);
  }
  // A deleted element has no state afterwards, so `after` is null even if the event carries an
  // after-image. This affects the output alone; selector_matches looks at the event itself.
  if (event.operation == ChangeOperation::Delete) after = Value::null();
  return Value::map(std::vector<PropEntry>{{"after", std::move(after)}, {"before", std::move(before)}});
}

Value cdc_text_or_null(bool present, const std::string& text) {
  return present ? Value::string(text) : Value::null();
}

std::vector<ResultRow> change_rows(const std::vector<ChangeEvent>& events, std::uint64_t epoch,
                                   const std::vector<YieldItem>& items) {
  std::vector<ResultRow> rows;
  rows.reserve(events.size());
  for (const ChangeEvent& event : events) {
    // The kind is settled before std::get, which throws when asked for the alternative the variant
    // does not hold. Exactly one of the two pointers is set, and the columns of the other kind
    // come out null.
    const bool node = event.is_node();
    const cdc::NodeChange* n = node ? &std::get<cdc::NodeChange>(event.element) : nullptr;
    const cdc::RelationshipChange* r =
        node ? nullptr : &std::get<cdc::RelationshipChange>(event.element);
    rows.push_back(cdc_row(items, [&](std::string_view column) -> Value {
      // The row id is a cursor at this event's sequence number. Passed back as `from`, it
      // continues with the events after this row.
      if (column == "id") return Value::string(cdc::format_cdc_cursor(epoch, event.seq));
      if (column == "seq") return cdc_count(event.seq);
      if (column == "operation") return Value::string(cdc::operation_name(event.operation));
      if (column == "elementType") return Value::string(node ? "node" : "relationship");
      if (column == "nodeType") return n ? Value::string(n->node_type) : Value::null();
      if (column == "nodeId") return n ? n->node_id : Value::null();
      if (column == "relationshipType") return cdc_text_or_null(r, r ? r->relationship_type : "");
      if (column == "srcType") return cdc_text_or_null(r, r ? r->src_type : "");
      if (column == "srcId") return r ? r->src_id : Value::null();
      if (column == "tgtType") return cdc_text_or_null(r, r ? r->tgt_type : "");
      if (column == "tgtId") return r ? r->tgt_id : Value::null();
      if (column == "state") return cdc_state_value(event);
      return Value::null();
    }));
  }
  return rows;
}

// Handles the arguments first, then the start position, then the ring. `status` is the caller's
// snapshot, so enrichment, earliest position and epoch all describe the same moment.
std::vector<ResultRow> cdc_query(const DirGraph& graph, const CdcStatus& status,
                                 const ProcedureParams& args, const std::vector<YieldItem>& items) {
  check_unknown_procedure_keys("db.cdc.query", args, {"from", "selectors", "maxRows"});
  std::vector<ChangeSelector> selectors;
  if (const Value* v = cdc_arg(args, "selectors")) selectors = parse_change_selectors(*v);
  // Looks at the log's present mode and refuses the whole query if even one selector uses
  // changesTo. An empty answer would otherwise look as if nothing had changed.
  if (status.enrichment == EnrichmentMode::Off &&
      std::any_of(selectors.begin(), selectors.end(),
                  [](const ChangeSelector& s) { return s.changes_to.has_value(); })) {
    cdc_fail(fmt::format(
        "db.cdc.query: the 'changesTo' selector compares an event's before- and after-images, and "
        "this log captures no before-image (enrichment is '{}'). Every listed property would read "
        "as newly set, so the filter would match changes it was not asked for. Restart capture "
        "with CALL db.cdc.enable({{enrichment: 'full'}}) — it keeps the epoch, so live cursors "
        "survive — and changes committed after that carry both halves.",
        cdc::enrichment_name(status.enrichment)));
  }
  // Empty means no limit on the number of rows.
  std::optional<std::size_t> cap;
  if (const Value* v = cdc_arg(args, "maxRows")) {
    std::optional<std::uint64_t> n = cdc_positive(*v);
    if (!n) {
      cdc_fail(fmt::format("db.cdc.query: 'maxRows' must be a positive integer number of rows, got {}.",
                           value_debug_text(*v)));
    }
    cap = static_cast<std::size_t>(*n);
  }
  // The position is the last event not to be read. With earliest 5 it is 4, so event 5 is the
  // first one returned. A value of 0 stays 0, since the unsigned subtraction would wrap to the
  // largest number and skip everything.
  std::uint64_t position = status.earliest == 0 ? 0 : status.earliest - 1;
  if (const Value* v = cdc_arg(args, "from")) {
    if (!v->is_string()) {
      cdc_fail(fmt::format(
          "db.cdc.query: 'from' must be a cursor string from db.cdc.current() or "
          "db.cdc.earliest(), got {}.",
          value_debug_text(*v)));
    }
    cdc::CursorParse parsed = cdc::parse_cdc_cursor(v->as_str(), status, graph.cdc_handoff);
    // The parse gives either a sequence number or the reason for refusing the cursor, and that
    // reason is passed to the user as it is.
    if (!parsed.seq) cdc_fail(std::move(parsed.error));
    position = *parsed.seq;
  }
  // The log may have gone since the snapshot (a concurrent disable): then nothing is read.
  const cdc::CdcLogHandle log = graph.cdc_log;
  if (!log) return {};
  // Matching events are copied because the pointers from cdc_events_after belong to the ring and
  // should not be used after the callback. Rows are built later from the copies, which keeps the
  // time spent inside the ring short.
  std::vector<ChangeEvent> events = log->with_ring([&](const std::deque<ChangeEvent>& ring) {
    std::vector<ChangeEvent> taken;
    // Without selectors the cap applies to the window itself; with them, to what they admit.
    for (const ChangeEvent* event :
         cdc_events_after(ring, position, selectors.empty() ? cap : std::nullopt)) {
      // Drops the event if no selector accepts it; one that accepts is enough. An event that
      // several selectors accept is still taken once.
      if (!selectors.empty() &&
          std::none_of(selectors.begin(), selectors.end(),
                       [&](const ChangeSelector& s) { return selector_matches(s, *event); }))
        continue;
      taken.push_back(*event);
      // Counts accepted events, not those looked at: with maxRows 2 and matches at the third and
      // seventh event, the scan stops at the seventh.
      if (cap && taken.size() == *cap) break;
    }
    return taken;
  });
  return change_rows(events, status.epoch, items);
}

}  // namespace

std::vector<ResultRow> execute_change_capture_write(DirGraph& graph, std::string_view lowered,
                                                    const ProcedureParams& args,
                                                    const std::vector<YieldItem>& yield_items,
                                                    bool keeps_no_change_log) {
  if (lowered == "db.cdc.enable") {
    // Stands before the argument checks, so where no change log is kept the user gets this reason
    // and not a complaint about a key. Disabling is not held back by the flag.
    if (keeps_no_change_log) cdc_fail(std::string(kChangeCaptureNeedsPythonText));
    return cdc_enable(graph, args, yield_items);
  }
  if (lowered == "db.cdc.disable") return cdc_disable(graph, args, yield_items);
  // Reached by a routing mistake in the program, not by a query error, hence the "internal" in the
  // text.
  cdc_fail(fmt::format("internal: '{}' is not a mutating CDC procedure but was routed as one",
                       lowered));
}

std::vector<ResultRow> execute_change_capture_read(const DirGraph& graph, std::string_view lowered,
                                                   std::string_view written,
                                                   const ProcedureParams& args,
                                                   const std::vector<YieldItem>& yield_items) {
  // Repeats the test of execute_call_clause because execute_call routes here by prefix and can be
  // called without that clause. It comes before the status check, so a state-changing name gets
  // this message even when capture is off.
  if (procedure_call_mutates(lowered)) {
    cdc_fail(fmt::format(
        "Procedure '{}' changes graph state and cannot run on the read path. Run it as its own "
        "statement on a writable graph — a read-only transaction or a read-only graph cannot "
        "execute it.",
        lowered));
  }
  // Read once for all arms, so the figures in one answer belong together. It is empty when capture
  // is off.
  const std::optional<CdcStatus> status = cdc::change_capture_status(graph);
  if (lowered == "db.cdc.status") {
    check_unknown_procedure_keys("db.cdc.status", args, {});
    // The one read that answers without a log: `enabled` is then false and the other columns are
    // null. The arms below need a log and fail without one.
    return {cdc_row(yield_items, [&](std::string_view column) -> Value {
      if (column == "enabled") return Value::boolean(status.has_value());
      if (!status) return Value::null();
      if (column == "epoch") return cdc_count(status->epoch);
      if (column == "capacity") return cdc_count(status->capacity);
      if (column == "enrichment") return Value::string(cdc::enrichment_name(status->enrichment));
      if (column == "buffered") return cdc_count(status->buffered);
      if (column == "earliest") return cdc_count(status->earliest);
      return cdc_count(status->current);
    })};
  }
  const std::string_view shown = written.empty() ? lowered : written;
  if (!status) {
    cdc_fail(fmt::format(
        "{}: change data capture is not enabled on this graph. Start it with CALL "
        "db.cdc.enable() — the log is opt-in runtime state, so nothing was recorded before it was "
        "enabled.",
        lowered == "db.cdc.query" ? std::string_view("db.cdc.query") : shown));
  }
  if (lowered == "db.cdc.current" || lowered == "db.cdc.earliest") {
    check_unknown_procedure_keys(shown, args, {});
    // A cursor names the last event already seen. If the earliest held event is 41,
    // db.cdc.earliest gives 40, and a query from there starts with 41; with 0 there is nothing to
    // step back from. db.cdc.current gives the newest number itself, so a query from it returns
    // later changes.
    const std::uint64_t seq = lowered == "db.cdc.current"
                                  ? status->current
                                  : (status->earliest == 0 ? 0 : status->earliest - 1);
    const std::string cursor = cdc::format_cdc_cursor(status->epoch, seq);
    // Every yielded item gets the cursor without its name being looked at, since these two calls
    // have no other value to report.
    return {cdc_row(yield_items, [&](std::string_view) { return Value::string(cursor); })};
  }
  if (lowered == "db.cdc.query") return cdc_query(graph, *status, args, yield_items);
  cdc_fail(fmt::format("internal: '{}' is not a CDC read procedure but was routed as one", lowered));
}

}  // namespace tovlex::cypher
