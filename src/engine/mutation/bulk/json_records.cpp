/*
 * Turns a JSON document of node groups and connection groups into writes on a graph. from_records
 * checks the top-level keys and the endpoint mode, builds a plan of checked groups and applies it:
 * nodes first, then connections, then labels. Records become data frames, which go to the bulk
 * node upsert and, under the vivify policy, to the bulk connection loader; under drop and error
 * they become ConnectionRow values that upsert_records_edges writes in batches. The plan points
 * into the document, so the document must stay alive and unchanged until the plan is applied.
 * Refusals travel upward as message strings, and warnings reach the caller on success.
 */
#include "engine/mutation/bulk/json_records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/name_suggestion.h"
#include "engine/mutation/bulk/load_warnings.h"
#include "engine/mutation/bulk/repeated_pairs.h"
#include "engine/datatypes/value_json.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/mutation/connection_batch.h"

namespace tovlex {
namespace json_records {
namespace {

using json = nlohmann::json;

// check_known_keys refuses a key that is not in these lists, so a new option must be added here as
// well as where it is read.
constexpr std::array<std::string_view, 3> kRecordsDocumentKeys = {"nodes", "connections",
                                                                  "on_missing_endpoint"};
constexpr std::array<std::string_view, 6> kRecordsNodeGroupKeys = {
    "type", "id_field", "title_field", "labels", "conflict_handling", "records"};
constexpr std::array<std::string_view, 7> kRecordsConnectionGroupKeys = {
    "type",        "source_type",     "source_id_field", "target_type",
    "target_type_column", "target_id_field", "records"};

// A node group, checked.
struct RecordsNodeGroup {
  // Position of the group in the document's 'nodes' array, counted from 0.
  std::size_t index = 0;
  // Prefix of this group's messages, for example "from_records: nodes[0]".
  std::string context;
  std::string type;
  std::string id_field;
  std::optional<std::string> title_field;
  std::optional<std::string> conflict_handling;
  // Absent when the document gives no labels or null; an empty array gives an engaged but empty
  // list.
  std::optional<std::vector<std::string>> labels;
  // Borrowed from the document, not owned; set once records_array has accepted the array.
  const json* records = nullptr;
};

// A connection group, checked. With a target type column, `record_targets` holds each record's
// position in `target_types`.
struct RecordsConnectionGroup {
  // Handed on through EdgeGroupSpec, so that an endpoint message can name the group it came from.
  std::size_t index = 0;
  std::string context;
  std::string type;
  std::string source_type;
  std::string source_id_field;
  // Holds at least one name once the group is checked. The order matters: without a target type
  // column, the first type that has the target id wins.
  std::vector<std::string> target_types;
  std::optional<std::string> target_type_column;
  std::string target_id_field;
  const json* records = nullptr;
  // Runs parallel to `records`, one entry per record, and stays empty when there is no target type
  // column.
  std::vector<std::size_t> record_targets;
};

// Holds groups whose shape has passed every check, but whose `records` pointers still lead into
// the parsed document.
struct RecordsPlan {
  std::vector<RecordsNodeGroup> nodes;
  std::vector<RecordsConnectionGroup> connections;
};

// Null means that the key is absent or that `object` is no object. A key that is present with a
// JSON null gives a non-null pointer, so callers that treat null as absent test is_null
// themselves.
const json* records_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Both alternatives are strings, so they can be told apart by index alone: 0 is the field's value,
// 1 is the message. std::get by type would not compile here.
std::variant<std::string, std::string> records_required_string(const json& object,
                                                                std::string_view key,
                                                                std::string_view context) {
  const json* v = records_member(object, key);
  if (v == nullptr || !v->is_string())
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, fmt::format("{}: missing required string field '{}'", context, key));
  return std::variant<std::string, std::string>(std::in_place_index<0>, v->get<std::string>());
}

// A value that is not a string counts as absent rather than as an error, unlike in
// records_required_string.
std::optional<std::string> records_optional_string(const json& object, std::string_view key) {
  const json* v = records_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The records array of a group, each element an object.
std::variant<const json*, std::string> records_array(const json& group, std::string_view context) {
  const json* records = records_member(group, "records");
  if (records == nullptr || !records->is_array())
    return fmt::format("{}: 'records' must be an array", context);
  // This has to come before the nesting check, which walks each record by its keys.
  for (const json& r : *records)
    if (!r.is_object()) return fmt::format("{}: every record must be a JSON object", context);
  // A value nested deeper than a saved graph can hold is refused here, before anything is
  // written, with the message the Cypher write paths give.
  for (std::size_t i = 0; i < records->size(); ++i)
    for (const auto& [key, value] : (*records)[i].items())
      if (json_nesting_depth(value, kMaxValueNesting) > kMaxValueNesting)
        return fmt::format("{}.records[{}]: {}", context, i, too_deep_value_message(key));
  return records;
}

// Sets `out` from a required string field; the message when it is missing.
#define TOVLEX_RECORDS_REQUIRE(out, object, key, context)                           \
  do {                                                                              \
    auto tovlex_records_field = records_required_string((object), (key), (context)); \
    if (tovlex_records_field.index() == 1) return std::get<1>(tovlex_records_field);  \
    (out) = std::move(std::get<0>(tovlex_records_field));                           \
  } while (false)

// Stops at the first thing wrong and returns its message. The result borrows the group's records
// instead of copying them.
std::variant<RecordsNodeGroup, std::string> records_check_node_group(const json& group,
                                                                     std::size_t index) {
  RecordsNodeGroup out;
  out.index = index;
  out.context = fmt::format("from_records: nodes[{}]", index);
  // A group that is no object skips the key check, since iterating an array would report its
  // indexes as unknown keys. It is refused just below instead, as lacking 'type'.
  if (group.is_object())
    if (auto refused = check_known_keys(group, kRecordsNodeGroupKeys, out.context)) return *refused;
  // The macro returns from this function with the message when the field is missing or not a
  // string, so the lines after it can rely on the value.
  TOVLEX_RECORDS_REQUIRE(out.type, group, "type", out.context);
  TOVLEX_RECORDS_REQUIRE(out.id_field, group, "id_field", out.context);
  out.title_field = records_optional_string(group, "title_field");
  out.conflict_handling = records_optional_string(group, "conflict_handling");
  // An explicit null means no labels, the same as leaving the key out. One element that is not a
  // string refuses the whole group.
  if (const json* labels = records_member(group, "labels"); labels && !labels->is_null()) {
    const bool strings = labels->is_array() &&
                         std::all_of(labels->begin(), labels->end(),
                                     [](const json& l) { return l.is_string(); });
    if (!strings) return fmt::format("{}: '{}' must be an array of strings", out.context, "labels");
    out.labels.emplace();
    for (const json& l : *labels) out.labels->push_back(l.get<std::string>());
  }
  auto records = records_array(group, out.context);
  if (auto* refused = std::get_if<std::string>(&records)) return std::move(*refused);
  out.records = std::get<const json*>(records);
  return out;
}

// Works like the node check, and also settles which target type each record belongs to when a
// column names it, so a bad name is found before any write.
std::variant<RecordsConnectionGroup, std::string> records_check_connection_group(
    const json& group, std::size_t index) {
  RecordsConnectionGroup out;
  out.index = index;
  out.context = fmt::format("from_records: connections[{}]", index);
  if (group.is_object())
    if (auto refused = check_known_keys(group, kRecordsConnectionGroupKeys, out.context))
      return *refused;
  TOVLEX_RECORDS_REQUIRE(out.type, group, "type", out.context);
  TOVLEX_RECORDS_REQUIRE(out.source_type, group, "source_type", out.context);
  TOVLEX_RECORDS_REQUIRE(out.source_id_field, group, "source_id_field", out.context);
  const json* target = records_member(group, "target_type");
  // A single name and an array of names both end up in the same list, so later code handles one
  // shape.
  if (target != nullptr && target->is_string()) {
    out.target_types.push_back(target->get<std::string>());
  } else if (target != nullptr && target->is_array()) {
    // An empty list is refused because the apply step makes one split per target type and falls
    // back to the first; with no types there would be no split to put a record in.
    if (target->empty()) return fmt::format("{}: '{}' names no node type", out.context, "target_type");
    for (const json& t : *target) {
      if (!t.is_string())
        return fmt::format("{}: '{}' must be a string or an array of strings", out.context,
                           "target_type");
      out.target_types.push_back(t.get<std::string>());
    }
  } else {
    return fmt::format("{}: missing required string field '{}'", out.context, "target_type");
  }
  TOVLEX_RECORDS_REQUIRE(out.target_id_field, group, "target_id_field", out.context);
  out.target_type_column = records_optional_string(group, "target_type_column");
  auto records = records_array(group, out.context);
  if (auto* refused = std::get_if<std::string>(&records)) return std::move(*refused);
  out.records = std::get<const json*>(records);
  // With target types ["A", "B"], a record whose column says "B" gets position 1 in
  // record_targets. A record that names a type outside the list refuses the group.
  if (out.target_type_column) {
    for (const json& record : *out.records) {
      const json* named = records_member(record, *out.target_type_column);
      if (named == nullptr || !named->is_string())
        return fmt::format(
            "{}: record has no string '{}' \u2014 'target_type_column' names the field holding "
            "each record's target type",
            out.context, *out.target_type_column);
      const std::string name = named->get<std::string>();
      auto it = std::find(out.target_types.begin(), out.target_types.end(), name);
      if (it == out.target_types.end())
        return fmt::format("{}: record names target type '{}', which is not in 'target_type' ({})",
                           out.context, name, fmt::join(out.target_types, ", "));
      // The position is stored rather than the name, so that it can index the splits directly. If
      // a name is listed twice, the first position is used.
      out.record_targets.push_back(static_cast<std::size_t>(it - out.target_types.begin()));
    }
  }
  return out;
}

// Checks the shape of every group before anything is written.
std::variant<RecordsPlan, std::string> records_plan(const json& document) {
  // Node groups are checked before connection groups, and the first refusal ends the planning. A
  // missing or null 'nodes' or 'connections' simply adds no groups.
  RecordsPlan plan;
  if (const json* nodes = records_member(document, "nodes"); nodes && !nodes->is_null()) {
    if (!nodes->is_array()) return std::string("from_records: 'nodes' must be an array");
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      auto group = records_check_node_group((*nodes)[i], i);
      if (auto* refused = std::get_if<std::string>(&group)) return std::move(*refused);
      plan.nodes.push_back(std::move(std::get<RecordsNodeGroup>(group)));
    }
  }
  if (const json* conns = records_member(document, "connections"); conns && !conns->is_null()) {
    if (!conns->is_array()) return std::string("from_records: 'connections' must be an array");
    for (std::size_t i = 0; i < conns->size(); ++i) {
      auto group = records_check_connection_group((*conns)[i], i);
      if (auto* refused = std::get_if<std::string>(&group)) return std::move(*refused);
      plan.connections.push_back(std::move(std::get<RecordsConnectionGroup>(group)));
    }
  }
  return plan;
}

// The frame of `records`: the leading columns, then every other key in the order first met
// (records in order, each record's keys in byte order); a key a record lacks is Null there.
DataFrameResult records_frame(const std::vector<const json*>& records,
                              std::vector<std::string> names) {
  // Seeding the set with the leading names keeps them from being added a second time. The leading
  // names must themselves be distinct, as nothing here removes a repeat among them.
  std::set<std::string> seen(names.begin(), names.end());
  for (const json* record : records)
    for (const auto& [key, value] : record->items())
      if (seen.insert(key).second) names.push_back(key);
  // Rows are built in a second pass, once all the names are known, so each row has the full width.
  // With leading column "id", the records {"b":2,"id":1} and {"a":3,"id":2} give the columns id,
  // b, a and the rows (1, 2, Null) and (2, Null, 3).
  std::vector<std::vector<Value>> rows;
  rows.reserve(records.size());
  for (const json* record : records) {
    std::vector<Value> row;
    row.reserve(names.size());
    for (const std::string& name : names) {
      auto it = record->find(name);
      if (it == record->end()) {
        row.push_back(Value::null());
        continue;
      }
      // An empty result is reported as a value nested too deeply, under the name of its column.
      std::optional<Value> value = json_to_value(*it);
      if (!value) return too_deep_value_message(name);
      row.push_back(std::move(*value));
    }
    rows.push_back(std::move(row));
  }
  return DataFrame::from_rows(std::move(names), std::move(rows));
}

// The label a group's warnings open with: "from_records: nodes[0] ('P')".
std::string group_label(const std::string& context, const std::string& type) {
  return fmt::format("{} ('{}')", context, type);
}

// Writes one node group through the bulk upsert and turns its report into warnings. Returns a
// message on refusal and nothing on success.
std::optional<std::string> records_apply_node_group(DirGraph& graph, const RecordsNodeGroup& group,
                                                    std::vector<std::string>& warnings) {
  // A group without records never reaches the loader, so it produces no warnings either.
  if (group.records->empty()) return std::nullopt;
  // A record without an id (or with a null one) makes no node: counted as add_nodes counts a
  // row with a null id.
  std::vector<const json*> records;
  // Records without an id are kept out of the frame and counted here, because the loader never
  // sees them and cannot report them itself.
  std::uint64_t without_id = 0;
  for (const json& r : *group.records) {
    const json* id = records_member(r, group.id_field);
    if (!id || id->is_null()) {
      ++without_id;
      continue;
    }
    records.push_back(&r);
  }
  // The id field leads, so the frame has that column even when no record is left; the upsert still
  // runs then, and its report carries the skipped count.
  DataFrameResult frame = records_frame(records, {group.id_field});
  if (auto* refused = std::get_if<std::string>(&frame))
    return fmt::format("{}: {}", group.context, *refused);
  if (std::optional<std::string> hidden =
          bulk::hidden_id_column(std::get<DataFrame>(frame), group.id_field))
    return fmt::format("{}: {}", group.context, *hidden);
  // These views point into the group's own strings, which outlive the upsert call.
  std::optional<std::string_view> title, conflict;
  if (group.title_field) title = *group.title_field;
  if (group.conflict_handling) conflict = *group.conflict_handling;
  NodeUpsertResult result = bulk::upsert_node_rows(graph, std::get<DataFrame>(frame), group.type,
                                                   group.id_field, title, conflict);
  if (auto* refused = std::get_if<std::string>(&result))
    return fmt::format("{}: {}", group.context, *refused);
  const std::string label = group_label(group.context, group.type);
  NodeOperationReport& report = std::get<NodeOperationReport>(result);
  // Adds the records held back above to the loader's report. With 5 records of which 2 lack an id,
  // the loader gets 3 rows and nodes_skipped grows by 2.
  if (without_id != 0) {
    std::vector<std::string> skipped;
    bulk::skipped_row_messages(skipped, without_id, 0, group.id_field);
    // Placed at the front, so these messages precede the ones the loader recorded.
    report.errors.insert(report.errors.begin(), skipped.begin(), skipped.end());
    report.nodes_skipped += without_id;
  }
  for (std::string& w : bulk::node_load_warnings(report, label, label, true))
    warnings.push_back(std::move(w));
  return std::nullopt;
}

// Splits the group's records by target type, then writes each split as a batch of its own. All the
// records are assigned before the first split is written, so this group's own writes cannot change
// where its records go.
std::optional<std::string> records_apply_connection_group(DirGraph& graph,
                                                          const RecordsConnectionGroup& group,
                                                          EndpointPolicy policy,
                                                          std::vector<std::string>& warnings) {
  const std::string label = group_label(group.context, group.type);
  if (group.records->empty()) return std::nullopt;
  // Split the records by target type.
  std::vector<std::vector<const json*>> splits(group.target_types.size());
  std::size_t position = 0;
  for (const json& record : *group.records) {
    // The first type is the fallback: it takes the record when it is the sole type, when the
    // target id is missing or null, and when no listed type has that id.
    std::size_t target = 0;
    if (group.target_type_column) {
      target = group.record_targets[position];
    } else if (group.target_types.size() > 1) {
      const json* id = records_member(record, group.target_id_field);
      const std::optional<Value> converted = id ? json_to_value(*id) : std::nullopt;
      const Value target_id = converted ? *converted : Value::null();
      // The listed types are searched in order and the first hit wins. With types ["A", "B"], an
      // id found only under B goes to split 1, while an id found under both, or under neither,
      // goes to split 0.
      if (!target_id.is_null()) {
        for (std::size_t t = 0; t < group.target_types.size(); ++t) {
          if (graph.lookup_by_id(group.target_types[t], target_id)) {
            target = t;
            break;
          }
        }
      }
    }
    splits[target].push_back(&record);
    // Must advance once per record, whichever branch chose the target, because it indexes
    // record_targets.
    ++position;
  }
  for (std::size_t t = 0; t < splits.size(); ++t) {
    // A target type that received no record causes no loader call.
    if (splits[t].empty()) continue;
    std::vector<std::string> leading{group.source_id_field};
    // When one field serves as both source and target id, it must appear once among the leading
    // columns, since records_frame does not remove repeats there. Both ends are then read from the
    // same column.
    if (group.target_id_field != group.source_id_field) leading.push_back(group.target_id_field);
    DataFrameResult built = records_frame(splits[t], std::move(leading));
    if (auto* refused = std::get_if<std::string>(&built))
      return fmt::format("{}: {}", group.context, *refused);
    DataFrame& frame = std::get<DataFrame>(built);
    const std::string& target_type = group.target_types[t];
    // Vivify goes through the general connection loader, which takes the frame over; the
    // `continue` below keeps the moved frame from being used again. The drop and error policies
    // share the path after this block.
    if (policy == EndpointPolicy::Vivify) {
      ConnectionUpsertResult result = bulk::add_connections(
          graph, std::move(frame), group.type, group.source_type, group.source_id_field,
          target_type, group.target_id_field, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt);
      if (auto* refused = std::get_if<std::string>(&result))
        return fmt::format("{}: {}", group.context, *refused);
      for (std::string& w : bulk::connection_load_warnings(
               std::get<ConnectionOperationReport>(result), label, true))
        warnings.push_back(std::move(w));
      continue;
    }
    auto rows = resolve_edge_endpoints(
        graph, frame,
        EdgeGroupSpec{group.type, group.source_type, group.source_id_field, target_type,
                      group.target_id_field, group.index, policy});
    // This message already opens with the group and record position, so it is returned without the
    // context prefix that the other refusals get.
    if (auto* refused = std::get_if<std::string>(&rows)) return std::move(*refused);
    auto written =
        bulk::upsert_records_edges(graph, std::move(std::get<std::vector<ConnectionRow>>(rows)));
    if (auto* refused = std::get_if<std::string>(&written))
      return fmt::format("{}: {}", group.context, *refused);
    const bulk::RecordsEdgeCounts& counts = std::get<bulk::RecordsEdgeCounts>(written);
    if (counts.skipped != 0)
      warnings.push_back(fmt::format(
          "{}: {} record(s) dropped: an endpoint they name does not exist (on_missing_endpoint "
          "'drop').",
          label, counts.skipped));
    // A graph the document builds holds no relationship before it: every merge joins a pair
    // an earlier record of the document joined.
    if (counts.updated != 0)
      warnings.push_back(bulk::repeated_pairs_warning(label, counts.updated, 0, {}));
  }
  return std::nullopt;
}

// The caller must have checked that `labels` is set, since it is dereferenced without a test. The
// labels go to every node that nodes_of_type gives for the type, not just to those this group's
// records named.
std::optional<std::string> records_apply_labels(DirGraph& graph, const RecordsNodeGroup& group) {
  std::vector<InternedKey> keys;
  for (const std::string& label : *group.labels) {
    const InternedKey key = InternedKey::from_name(label);
    // All the names are interned before any label is added, so a collision on the second label
    // does not leave the first one applied.
    if (std::optional<InternerCollision> collision = graph.interner.try_intern(key, label))
      return fmt::format("from_records: node '{}': labels: {}", group.type, collision->message());
    keys.push_back(key);
  }
  std::optional<NodeList> nodes = graph.nodes_of_type(group.type);
  if (!nodes) return std::nullopt;
  // The member list is taken once, before the first add_labels, and used for each key.
  const std::vector<std::uint32_t> members = nodes->to_vec();
  for (InternedKey key : keys) graph.add_labels(members, key);
  return std::nullopt;
}

// The order of the three passes matters. Connection groups look up endpoints that node groups may
// just have written, and labels come last so that they cover the nodes of the type present after
// both. The first refusal stops the run, and this function does not undo what was written before
// it.
std::optional<std::string> records_apply_plan(DirGraph& graph, const RecordsPlan& plan,
                                              EndpointPolicy policy,
                                              std::vector<std::string>& warnings) {
  for (const RecordsNodeGroup& group : plan.nodes)
    if (auto refused = records_apply_node_group(graph, group, warnings)) return refused;
  for (const RecordsConnectionGroup& group : plan.connections)
    if (auto refused = records_apply_connection_group(graph, group, policy, warnings))
      return refused;
  for (const RecordsNodeGroup& group : plan.nodes)
    if (group.labels)
      if (auto refused = records_apply_labels(graph, group)) return refused;
  return std::nullopt;
}

#undef TOVLEX_RECORDS_REQUIRE

}  // namespace

// Reports the first unknown key, with a suggestion when a close name exists and otherwise with the
// list of accepted keys. `object` must be a JSON object, which callers make sure of first.
std::optional<std::string> check_known_keys(const json& object,
                                            std::span<const std::string_view> accepted,
                                            std::string_view context) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    const std::string suggestion = cypher::suggest_closest_name(
        key, std::vector<std::string>(accepted.begin(), accepted.end()));
    if (!suggestion.empty()) return fmt::format("{}: unknown key '{}'.{}", context, key, suggestion);
    std::vector<std::string> quoted;
    for (std::string_view name : accepted) quoted.push_back(fmt::format("'{}'", name));
    return fmt::format("{}: unknown key '{}'. Accepted keys: {}.", context, key,
                       fmt::join(quoted, ", "));
  }
  return std::nullopt;
}

// Gives the node on success and a message otherwise. A null id gets a message of its own, as there
// is no value to look up or to show. `side` is the word "source" or "target" used in the text.
std::variant<std::uint32_t, std::string> check_endpoint_exists(
    const DirGraph& graph, std::string_view node_type, std::string_view id_field, const Value& id,
    std::size_t group_index, std::size_t record_index, std::string_view side) {
  const std::string context =
      fmt::format("from_records: connections[{}].records[{}]", group_index, record_index);
  if (id.is_null())
    return fmt::format("{}: {} endpoint id field '{}' is null", context, side, id_field);
  if (std::optional<std::uint32_t> node = graph.lookup_by_id(node_type, id)) return *node;
  return fmt::format("{}: {} endpoint {}({}) does not exist", context, side, node_type,
                     id.to_display_string());
}

// Turns each frame row into a ConnectionRow and writes nothing. Under the error policy both
// endpoints must exist, and the first missing one ends the call; under the other policies the ids
// pass through unchecked, null ones included.
std::variant<std::vector<ConnectionRow>, std::string> resolve_edge_endpoints(
    const DirGraph& graph, const DataFrame& frame, const EdgeGroupSpec& group) {
  // Every column except the two id fields becomes a relationship property. The positions are
  // worked out once rather than for each row.
  std::vector<std::pair<std::string, std::size_t>> property_columns;
  const std::vector<std::string> names = frame.column_names();
  for (std::size_t c = 0; c < names.size(); ++c)
    if (names[c] != group.source_id_field && names[c] != group.target_id_field)
      property_columns.emplace_back(names[c], c);
  std::vector<ConnectionRow> rows;
  rows.reserve(frame.row_count());
  for (std::size_t r = 0; r < frame.row_count(); ++r) {
    Value source_id = frame.value_by_name(r, group.source_id_field).value_or(Value::null());
    Value target_id = frame.value_by_name(r, group.target_id_field).value_or(Value::null());
    // The node index that the check returns is dropped: the row carries the ids, and
    // upsert_records_edges looks them up again.
    if (group.policy == EndpointPolicy::Error) {
      auto source = check_endpoint_exists(graph, group.source_type, group.source_id_field,
                                          source_id, group.group_index, r, "source");
      if (auto* refused = std::get_if<std::string>(&source)) return std::move(*refused);
      auto target = check_endpoint_exists(graph, group.target_type, group.target_id_field,
                                          target_id, group.group_index, r, "target");
      if (auto* refused = std::get_if<std::string>(&target)) return std::move(*refused);
    }
    ConnectionRow row{group.connection_type, group.source_type, std::move(source_id),
                      group.target_type, std::move(target_id), {}};
    for (const auto& [name, column] : property_columns) {
      std::optional<Value> cell = DataFrame::value_at(frame.columns()[column], r);
      // records_frame fills in Null where a record lacks a key, so a Null cell is left off the row
      // instead of being passed on as a property.
      if (!cell || cell->is_null()) continue;
      row.properties.insert_or_assign(name, std::move(*cell));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Plans and applies the document directly on `graph`, without a working copy. On refusal
// `warnings` is left as it was; on success its old content is replaced, not added to.
std::optional<std::string> apply_records(DirGraph& graph, const json& document,
                                         EndpointPolicy policy,
                                         std::vector<std::string>* warnings) {
  auto plan = records_plan(document);
  if (auto* refused = std::get_if<std::string>(&plan)) return std::move(*refused);
  std::vector<std::string> said;
  std::optional<std::string> refused =
      records_apply_plan(graph, std::get<RecordsPlan>(plan), policy, said);
  if (warnings && !refused) *warnings = std::move(said);
  return refused;
}

}  // namespace json_records

// Entry point that works on a shared graph slot. The policy decides whether the writes go to the
// slot's graph or to a copy that takes its place afterwards.
std::optional<std::string> from_records(Arc<DirGraph>& slot, const nlohmann::json& document,
                                        std::vector<std::string>* warnings) {
  using json_records::EndpointPolicy;
  if (!document.is_object()) return std::string("from_records: top-level JSON must be an object");
  if (auto refused = json_records::check_known_keys(document, json_records::kRecordsDocumentKeys,
                                                    "from_records"))
    return refused;
  // Vivify applies when the key is absent. A null there is not a string, so it is refused rather
  // than read as the default.
  EndpointPolicy policy = EndpointPolicy::Vivify;
  if (auto it = document.find("on_missing_endpoint"); it != document.end()) {
    if (!it->is_string())
      return std::string("from_records: 'on_missing_endpoint' must be 'vivify', 'drop', or 'error'");
    const std::string mode = it->get<std::string>();
    if (mode == "vivify") policy = EndpointPolicy::Vivify;
    else if (mode == "drop") policy = EndpointPolicy::Drop;
    else if (mode == "error") policy = EndpointPolicy::Error;
    else
      return fmt::format(
          "from_records: unknown on_missing_endpoint mode '{}'; expected 'vivify', 'drop', or "
          "'error'",
          mode);
  }
  // The whole document is checked before the first write, under every policy.
  auto plan = json_records::records_plan(document);
  if (auto* refused = std::get_if<std::string>(&plan)) return std::move(*refused);
  std::vector<std::string> said;
  // Hands the warnings over only when there is no refusal, and passes the outcome through
  // unchanged. A caller's list therefore keeps its content after a failure.
  auto keep_warnings = [&](std::optional<std::string> refused) {
    if (warnings && !refused) *warnings = std::move(said);
    return refused;
  };
  if (policy != EndpointPolicy::Error) {
    DirGraph& graph = DirGraph::make_writable(slot);
    return keep_warnings(json_records::records_apply_plan(
        graph, std::get<json_records::RecordsPlan>(plan), policy, said));
  }
  // All or nothing: the groups go to a working copy that replaces the graph on success.
  Arc<DirGraph> working = slot;
  // `working` and `slot` refer to the same graph up to here, so write access has to come with a
  // separate copy; otherwise a refusal halfway would leave its writes in the slot.
  DirGraph& copy = DirGraph::make_writable(working);
  // The copy gets a fresh id, so that it does not share one with the graph the slot still holds.
  copy.instance_id = DirGraph::next_instance_id();
  if (auto refused = json_records::records_apply_plan(
          copy, std::get<json_records::RecordsPlan>(plan), policy, said))
    return refused;
  // Reached after all the groups have succeeded. On the earlier return `working` is simply dropped
  // and the slot keeps its graph.
  slot = std::move(working);
  return keep_warnings(std::nullopt);
}

namespace bulk {
namespace {

// These names take part in the collision check and are interned on each call that has rows, even
// when no row carries a property with such a name.
constexpr std::array<std::string_view, 3> kRecordsEdgeProvenanceNames = {"updated_at", "git_sha",
                                                                         "modified_by"};

using RecordsEdgeKey = std::tuple<std::string, std::string, std::string>;
// One row inside a group. The type names are left out because they form the group's key.
struct RecordsEdgeRow {
  Value source_id;
  Value target_id;
  std::unordered_map<std::string, Value> properties;
};

}  // namespace

// Writes rows grouped by source type, target type and connection type, one batch per group.
// `skipped` counts rows, while `created` and `updated` count what the batches report, so the three
// need not add up to the number of rows.
std::variant<RecordsEdgeCounts, std::string> upsert_records_edges(
    DirGraph& graph, std::vector<json_records::ConnectionRow> rows) {
  const DiskOperationScope operation(graph);
  RecordsEdgeCounts counts;
  // Returns before the change counter moves, so an empty call does not count as a change.
  if (rows.empty()) return counts;

  // Every name first, so that no write happens before a collision is found.
  std::vector<std::string> names(kRecordsEdgeProvenanceNames.begin(),
                                 kRecordsEdgeProvenanceNames.end());
  for (const json_records::ConnectionRow& row : rows) {
    names.push_back(row.source_type);
    names.push_back(row.target_type);
    names.push_back(row.connection_type);
    for (const auto& [name, value] : row.properties) names.push_back(name);
  }
  if (std::optional<std::string> collision = graph.interner.check_names(names))
    return std::move(*collision);
  // Runs after the check has passed for all names, so a collision leaves none of them interned by
  // this loop. The keys made with from_name further down rely on it.
  for (const std::string& name : names) graph.interner.intern(name);

  // The ordered map makes the batches run in the order of their type names, whatever order the
  // rows came in. Rows with the same key keep their order.
  std::map<RecordsEdgeKey, std::vector<RecordsEdgeRow>> groups;
  for (json_records::ConnectionRow& row : rows) {
    groups[{std::move(row.source_type), std::move(row.target_type), std::move(row.connection_type)}]
        .push_back({std::move(row.source_id), std::move(row.target_id), std::move(row.properties)});
  }

  for (auto& [key, group] : groups) {
    const auto& [source_type, target_type, connection_type] = key;
    ConnectionWriteBatch batch(group.size());
    // A connection type new to the graph has no stored relationships to merge with, so the lookup
    // for them can be left out. This must be asked before register_connection_type below, and per
    // group, because an earlier group may have brought in the same type.
    batch.skip_existing_check = !graph.connection_type_metadata->contains(connection_type);
    for (RecordsEdgeRow& row : group) {
      // An id may match several nodes, so all of them are collected. A null id matches none and
      // leads to the skip below.
      const std::vector<std::uint32_t> sources =
          row.source_id.is_null() ? std::vector<std::uint32_t>{}
                                  : graph.lookup_all_by_id(source_type, row.source_id);
      const std::vector<std::uint32_t> targets =
          row.target_id.is_null() ? std::vector<std::uint32_t>{}
                                  : graph.lookup_all_by_id(target_type, row.target_id);
      if (sources.empty() || targets.empty()) {
        // One row counts once here, whether one end is missing or both.
        ++counts.skipped;
        continue;
      }
      // Properties in name order, so the stored relationship does not depend on hashing.
      std::map<std::string, Value> ordered(std::make_move_iterator(row.properties.begin()),
                                           std::make_move_iterator(row.properties.end()));
      // Built after the endpoint check, so a skipped row costs no property conversion.
      EdgeProperties fields;
      for (auto& [name, value] : ordered)
        fields.emplace_back(InternedKey::from_name(name), std::move(value));
      // Every source is paired with every target: 2 source nodes and 3 target nodes stage 6
      // relationships. `fields` is used again for each pair, so it must not be moved into the
      // call.
      for (std::uint32_t s : sources)
        for (std::uint32_t t : targets) batch.stage(s, t, fields, graph, connection_type);
    }
    // Comes after staging, because the property types are taken from the staged rows, and before
    // finish, so a refusal here keeps this group's batch from being finished. Groups finished
    // earlier stay written.
    if (auto refused = register_connection_type(graph, connection_type, source_type, target_type,
                                                batch.property_types(graph)))
      return std::move(*refused);
    // finish consumes the batch, so nothing may be read from it afterwards.
    ConnectionBatchTotals totals = std::move(batch).finish(graph, connection_type);
    // A group that created nothing leaves these caches in place.
    if (totals.created > 0) graph.invalidate_edge_type_caches();
    counts.created += totals.created;
    counts.updated += totals.merged;
  }
  // Moves once per call that reaches the end, however many groups were written.
  ++graph.change_counter;
  return counts;
}

}  // namespace bulk
}  // namespace tovlex
