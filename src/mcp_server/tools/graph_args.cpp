/*
 * Turns the JSON arguments of graph tool calls into typed records, and builds the JSON Schemas
 * that describe those same records to clients. On the reading side `record_object` settles which
 * object to read, then one helper per field type returns the value, returns nothing, or throws
 * `ArgumentError`. On the schema side `graph_args_schema` picks a record by name and assembles it
 * from small builders and the description constants. No code ties the two sides together, so a
 * field added, renamed or made nullable in a reader needs the same change in its schema. The only
 * state kept between calls is the pair of constant Cypher schemas in `cypher_query_input_schema`.
 */
#include "mcp_server/tools/graph_args.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/error.h"
#include "quillet/retained.h"

namespace tovlex::mcp_server {

namespace graph_args_internal {
namespace {

constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

constexpr std::string_view kQueryDescription =
    "Cypher query string. Append `FORMAT CSV` for CSV-encoded output.";
constexpr std::string_view kParamsDescription =
    "Values for the `$name` placeholders in `query`, as a JSON object —\n`{\"flag\": \"NO\", "
    "\"min\": 3}`. Both spellings bind from here: the inline\nproperty map (`MATCH (v:Vessel "
    "{flag: $flag})`) and the `WHERE` clause\n(`WHERE v.flag = $flag`). A parameter named in "
    "the query but absent\nhere is an error, never an empty result. Accepts strings, numbers,\n"
    "booleans, null, and arrays/objects of those; a value is bound as data,\nso it can never be "
    "read as Cypher syntax.";
// The 180000 here is only text: the reader hands on an omitted timeout as no value and `0` as
// zero, so whoever applies the deadline has to tell the two apart and agree with this number.
constexpr std::string_view kTimeoutDescription =
    "Deadline for this query, in milliseconds. Omit for the server default\nof 180000 (three "
    "minutes); pass `0` to run without a deadline. The\ndefault exists because a tool call has "
    "no cancel channel and one\nrunaway read blocks every later call on this server, so a query "
    "that\nneeds longer must say so explicitly.";
// The text gives an empty list and an omitted one different meanings, which holds only while
// `optional_string_list` keeps them distinct.
constexpr std::string_view kWriteScopeDescription =
    "Role-scoped write whitelist (write-enabled servers only) — so an agent\ncan plan in its own "
    "types (`[\"Plan\",\"Task\"]`) without touching\nresearch-owned ones. When set, every "
    "**node** write (`CREATE`, `MERGE`,\n`SET`, `REMOVE`, `DELETE`, `DETACH DELETE`, node-type "
    "index/constraint\nDDL) is judged by the node's *stored* type — a pattern label cannot\nwiden "
    "the scope — and a **relationship** write (edge `CREATE`,\n`DELETE r`, `SET r.p`, `REMOVE "
    "r.p`) is allowed only when at least one\nendpoint's stored type is in the list. Deleting a "
    "node in scope removes\nits relationships whatever they point at. An empty list denies "
    "every\nmutation. Ignored on read-only servers. When the server's operator has\npinned a "
    "write scope (`--write-scope` / `extensions.write_scope`), this\nlist is **intersected** with "
    "it: it can narrow the pinned scope, never\nwiden it, and omitting it leaves the pinned "
    "scope in force.";
constexpr std::string_view kGitShaDescription =
    "Freshness provenance for this write (write-enabled servers only): the git\ncommit SHA the "
    "agent is working against, stamped as `updated_at`'s\ncompanion on writes to "
    "`auto_timestamp` node/edge types — so a node can\nrecord \"describes the code as of sha X\". "
    "Optional; ignored on reads.";
constexpr std::string_view kModifiedByDescription =
    "Optional actor id stamped alongside `git_sha` (e.g. the agent/session\nname). Same gating "
    "as `git_sha`.";
constexpr std::string_view kTypesDescription =
    "Drill into specific node types (e.g. `[\"Person\", \"Document\"]`).";
constexpr std::string_view kConnectionsDescription =
    "`true` for all connection types; or `[\"CALLS\"]` for a deep-dive.";
constexpr std::string_view kCypherDescription =
    "`true` for the Cypher language reference; or `[\"MATCH\",\"WHERE\"]`.";
constexpr std::string_view kLoadPathDescription =
    "Path to a `.tvx` file (or disk-graph directory) to load as the new\nactive graph, replacing "
    "the current one. Unsaved in-memory changes to\nthe previous graph are discarded — call "
    "`save_graph` first to keep them.";
constexpr std::string_view kCreatePathDescription =
    "Path the new empty graph is bound to (its `save_graph` target).";
// The default is stated in words only; `read_create_graph_args` leaves `storage` unset when it is
// omitted and does not fill in `Memory`.
constexpr std::string_view kStorageDescription =
    "Storage mode: `memory` (default), `mapped`, or `disk`.";
constexpr std::string_view kForceDescription =
    "Rewrite the file even when this server has nothing unsaved — e.g. to\nre-encode it with "
    "the running library version. Without it a save with\nnothing to write returns \"Nothing to "
    "save\" and leaves the file alone,\nso peers serving the same graph are not made to re-read "
    "it.";
constexpr std::string_view kSaveAsPathDescription =
    "Path to save the active graph to; also becomes the new `save_graph`\ntarget.";
constexpr std::string_view kDiscardUnsavedDescription =
    "Set `true` to throw away this server's unsaved in-memory changes and\nserve the file as it "
    "is on disk. Without it, a reload that would\ndiscard unsaved changes is refused instead — "
    "call `save_graph` first to\nkeep them, or `save_graph_as` to keep them somewhere else. There "
    "is no\nmerge: the in-memory version and the file are alternatives.";
// This goes on the schema's root, since the record has no property that could carry it.
constexpr std::string_view kRebuildDescription =
    "`rebuild_graph` takes no arguments — the root, the dialect and the\n`.tovlex/vault.yaml` "
    "are all boot facts, and the whole point of the tool is\nthat an agent cannot aim it "
    "somewhere else.";

// ---- readers --------------------------------------------------------------------------------

[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  // Never returning matters to callers: `optional_u64` ends in this call with no return after it.
  throw ArgumentError(
      fmt::format("invalid type: {}, expected {}", quillet::describe_found(v), expected));
}

// The members of a record's arguments: absent is an empty object, anything but an object is
// refused as the record.
const Json& record_object(const std::optional<Json>& arguments, std::string_view record,
                          const Json& empty) {
  // The result refers either to the caller's `empty` or into `arguments`, so both must outlive its
  // use. An explicit JSON null is not absent: the optional is then engaged, and the next check
  // refuses it.
  if (!arguments) return empty;
  if (!arguments->is_object()) invalid_type(*arguments, fmt::format("struct {}", record));
  return *arguments;
}

// The pointer leads into `object` and copies nothing; it is good only while that object lives
// unchanged. A member holding null is still found, which `optional_member` relies on to treat it
// separately.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member that admits null: absent and null both give nothing.
const Json* optional_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Null counts as present here, so `{"query": null}` fails as an invalid type, not as a missing
// field. An empty string passes.
std::string required_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) throw ArgumentError(fmt::format("missing field `{}`", key));
  if (!v->is_string()) invalid_type(*v, "a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const Json* v = optional_member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) invalid_type(*v, "a string");
  return v->get<std::string>();
}

// Only JSON booleans pass; `1` and `"true"` are refused. A given `false` stays distinct from an
// omitted flag.
std::optional<bool> optional_flag(const Json& object, std::string_view key) {
  const Json* v = optional_member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) invalid_type(*v, "a boolean");
  return v->get<bool>();
}

std::optional<std::uint64_t> optional_u64(const Json& object, std::string_view key) {
  const Json* v = optional_member(object, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned test has to come first because `is_number_integer` is true for unsigned values
  // too. 18446744073709551615 is returned here; read as `int64_t` below it would turn negative and
  // be refused.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Reached by integers stored as signed: -5 is refused as an invalid value, while a non-negative
  // one, as code rather than the parser may build, is converted. Floating-point numbers, even 3.0,
  // fall through to the type error.
  if (v->is_number_integer()) {
    if (v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    throw ArgumentError(
        fmt::format("invalid value: {}, expected u64", quillet::describe_found(*v)));
  }
  invalid_type(*v, "u64");
}

// All or nothing: `["a", 5]` throws at the 5 and the "a" already collected is dropped. Order and
// duplicates are kept.
std::vector<std::string> string_list(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) invalid_type(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `[]` gives an engaged, empty list, whereas null or a missing key gives nothing; callers must not
// treat the two alike.
std::optional<std::vector<std::string>> optional_string_list(const Json& object,
                                                             std::string_view key) {
  const Json* v = optional_member(object, key);
  if (v == nullptr) return std::nullopt;
  return string_list(*v);
}

// Only the outer shape is checked; the values inside are copied as they are, whatever their types.
std::optional<Json> optional_map(const Json& object, std::string_view key) {
  const Json* v = optional_member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) invalid_type(*v, "a map");
  return *v;
}

// A mismatch is reported with the fixed `kDetailSelectionMismatch` text, so the message does not
// say which field was wrong.
std::optional<DetailSelection> optional_detail(const Json& object, std::string_view key) {
  const Json* v = optional_member(object, key);
  if (v == nullptr) return std::nullopt;
  return read_detail_selection(*v);
}

// ---- schemas --------------------------------------------------------------------------------

Json described(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// The double braces make an object with one member; `Json{"type", "string"}` would be an array of
// two strings.
Json string_schema() { return Json{{"type", "string"}}; }
// For "boolean" this yields `{"type": ["boolean", "null"]}`, the counterpart of a reader that goes
// through `optional_member`.
Json nullable(std::string_view type) { return Json{{"type", Json::array({type, "null"})}}; }
Json nullable_string_list() {
  return Json{{"items", {{"type", "string"}}}, {"type", Json::array({"array", "null"})}};
}
// The reference resolves from the document root, so the caller must put `definition` under the
// root's `$defs`. Null is admitted by a second `anyOf` branch, which leaves the shared definition
// itself free of null.
Json nullable_ref(std::string_view definition) {
  return Json{{"anyOf", Json::array({Json{{"$ref", fmt::format("#/$defs/{}", definition)}},
                                     Json{{"type", "null"}}})}};
}

// Empty `properties` and `required` are left out altogether, not written as empty values.
// `additionalProperties` is not set at this level, so unknown members are valid, just as the
// readers skip them.
Json record_schema(std::string_view title, Json properties, std::vector<std::string> required) {
  Json schema = {{"$schema", kSchemaDialect}, {"title", title}, {"type", "object"}};
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// The last three members appear only when `writable` is true, and they are the ones
// `read_cypher_args` reads beyond `read_query_fields`. The order of assignment does not show in
// the output, since this JSON type sorts its keys.
Json cypher_properties(bool writable) {
  Json p = Json::object();
  p["query"] = described(string_schema(), kQueryDescription);
  p["params"] = described(Json{{"additionalProperties", true}, {"type", Json::array({"object", "null"})}},
                          kParamsDescription);
  p["timeout_ms"] = described(
      Json{{"format", "uint64"}, {"minimum", 0}, {"type", Json::array({"integer", "null"})}},
      kTimeoutDescription);
  if (writable) {
    p["write_scope"] = described(nullable_string_list(), kWriteScopeDescription);
    p["git_sha"] = described(nullable("string"), kGitShaDescription);
    p["modified_by"] = described(nullable("string"), kModifiedByDescription);
  }
  return p;
}

// Mirrors the two shapes `read_detail_selection` takes. Null is missing on purpose of the
// definition: `nullable_ref` adds it where the type is used.
Json detail_selection_schema() {
  return Json{{"anyOf", Json::array({Json{{"type", "boolean"}},
                                     Json{{"items", {{"type", "string"}}}, {"type", "array"}}})}};
}

// These spellings must match the comparisons in `read_create_graph_args` exactly, or a value the
// schema admits would be refused by the reader.
Json storage_arg_schema() {
  return Json{{"enum", Json::array({"memory", "mapped", "disk"})}, {"type", "string"}};
}

}  // namespace
}  // namespace graph_args_internal

using namespace graph_args_internal;

// ---- readers --------------------------------------------------------------------------------

DetailSelection read_detail_selection(const Json& value) {
  // An explicit `false` is stored as a value, so in an optional field it remains different from an
  // omitted one.
  if (value.is_boolean()) return DetailSelection{value.get<bool>()};
  if (value.is_array()) {
    std::vector<std::string> topics;
    topics.reserve(value.size());
    for (const Json& item : value) {
      // One item that is not a string rejects the whole list, with the same message as a value of
      // a wholly different shape. An empty array passes and gives an empty topic list.
      if (!item.is_string()) throw ArgumentError(std::string(kDetailSelectionMismatch));
      topics.push_back(item.get<std::string>());
    }
    return DetailSelection{std::move(topics)};
  }
  throw ArgumentError(std::string(kDetailSelectionMismatch));
}

// The three fields both Cypher records have.
template <class Args>
void read_query_fields(const Json& o, Args& out) {
  // The order decides which error is seen: `{"params": 5}` reports the missing `query`, not the
  // bad `params`.
  out.query = required_text(o, "query");
  out.params = optional_map(o, "params");
  out.timeout_ms = optional_u64(o, "timeout_ms");
}

// Members such as `write_scope` are not looked at here, so sending them in a read-only call
// neither fails nor has an effect on the record.
ReadCypherArgs read_read_cypher_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  ReadCypherArgs out;
  read_query_fields(record_object(arguments, "ReadCypherArgs", empty), out);
  return out;
}

CypherArgs read_cypher_args(const std::optional<Json>& arguments) {
  // This must be a named local: `o` may refer to it, and a temporary passed in the call would be
  // destroyed before the fields are read.
  const Json empty = Json::object();
  const Json& o = record_object(arguments, "CypherArgs", empty);
  CypherArgs out;
  read_query_fields(o, out);
  out.write_scope = optional_string_list(o, "write_scope");
  out.git_sha = optional_text(o, "git_sha");
  out.modified_by = optional_text(o, "modified_by");
  return out;
}

OverviewArgs read_overview_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  const Json& o = record_object(arguments, "OverviewArgs", empty);
  // Braced initialisers run left to right, so `types` is checked first, then `connections`, then
  // `cypher`; the order must also follow the field order of `OverviewArgs`.
  return OverviewArgs{optional_string_list(o, "types"), optional_detail(o, "connections"),
                      optional_detail(o, "cypher")};
}

// Only presence and type are checked: an empty path, or one that names no file, is returned as
// given.
LoadGraphArgs read_load_graph_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  return LoadGraphArgs{required_text(record_object(arguments, "LoadGraphArgs", empty), "path")};
}

CreateGraphArgs read_create_graph_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  const Json& o = record_object(arguments, "CreateGraphArgs", empty);
  CreateGraphArgs out;
  out.path = required_text(o, "path");
  // An absent or null `storage` skips the block and leaves the field unset. The match is
  // case-sensitive, so "Disk" ends in the unknown-variant error.
  if (const Json* v = optional_member(o, "storage")) {
    if (!v->is_string()) invalid_type(*v, "string or map");
    const std::string s = v->get<std::string>();
    if (s == "memory") {
      out.storage = StorageArg::Memory;
    } else if (s == "mapped") {
      out.storage = StorageArg::Mapped;
    } else if (s == "disk") {
      out.storage = StorageArg::Disk;
    } else {
      throw ArgumentError(fmt::format(
          "unknown variant `{}`, expected one of `memory`, `mapped`, `disk`", s));
    }
  }
  return out;
}

// The flag stays optional in the record, so omitted and `false` can still be told apart by the
// caller.
SaveGraphArgs read_save_graph_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  return SaveGraphArgs{optional_flag(record_object(arguments, "SaveGraphArgs", empty), "force")};
}

SaveGraphAsArgs read_save_graph_as_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  return SaveGraphAsArgs{required_text(record_object(arguments, "SaveGraphAsArgs", empty), "path")};
}

ReloadGraphArgs read_reload_graph_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  const Json& o = record_object(arguments, "ReloadGraphArgs", empty);
  ReloadGraphArgs out;
  // Uses `member` rather than `optional_member`, so an explicit null is refused as not a boolean;
  // only a missing key keeps the default `false`. The schema agrees, giving this field the plain
  // type "boolean".
  if (const Json* v = member(o, "discard_unsaved")) {
    if (!v->is_boolean()) invalid_type(*v, "a boolean");
    out.discard_unsaved = v->get<bool>();
  }
  return out;
}

// The call to `record_object` is kept for its check alone: arguments that are not an object are
// refused, while members of an object are ignored.
RebuildGraphArgs read_rebuild_graph_args(const std::optional<Json>& arguments) {
  const Json empty = Json::object();
  (void)record_object(arguments, "RebuildGraphArgs", empty);
  return RebuildGraphArgs{};
}

// ---- schemas --------------------------------------------------------------------------------

Json graph_args_schema(std::string_view record) {
  // Names are compared exactly, and one that matches no branch reaches `throw_internal` at the
  // end. The Cypher pair shares this branch, with the comparison inside the call switching on the
  // write fields.
  if (record == "ReadCypherArgs" || record == "CypherArgs") {
    return record_schema(record, cypher_properties(record == "CypherArgs"), {"query"});
  }
  if (record == "OverviewArgs") {
    Json p = Json::object();
    p["types"] = described(nullable_string_list(), kTypesDescription);
    p["connections"] = described(nullable_ref("DetailSelection"), kConnectionsDescription);
    p["cypher"] = described(nullable_ref("DetailSelection"), kCypherDescription);
    Json s = record_schema(record, std::move(p), {});
    // Definitions are added at the root, where the `#/$defs/` references look for them; this
    // single entry serves both `connections` and `cypher`.
    s["$defs"] = Json{{"DetailSelection", detail_selection_schema()}};
    return s;
  }
  if (record == "LoadGraphArgs") {
    return record_schema(record, Json{{"path", described(string_schema(), kLoadPathDescription)}},
                         {"path"});
  }
  if (record == "CreateGraphArgs") {
    Json p = Json::object();
    p["path"] = described(string_schema(), kCreatePathDescription);
    p["storage"] = described(nullable_ref("StorageArg"), kStorageDescription);
    Json s = record_schema(record, std::move(p), {"path"});
    s["$defs"] = Json{{"StorageArg", storage_arg_schema()}};
    return s;
  }
  if (record == "SaveGraphArgs") {
    return record_schema(record, Json{{"force", described(nullable("boolean"), kForceDescription)}},
                         {});
  }
  if (record == "SaveGraphAsArgs") {
    return record_schema(
        record, Json{{"path", described(string_schema(), kSaveAsPathDescription)}}, {"path"});
  }
  if (record == "ReloadGraphArgs") {
    // The stated default repeats the initialiser in `ReloadGraphArgs`, so the two have to change
    // together.
    Json discard = described(Json{{"default", false}, {"type", "boolean"}}, kDiscardUnsavedDescription);
    return record_schema(record, Json{{"discard_unsaved", std::move(discard)}}, {});
  }
  if (record == "RebuildGraphArgs") {
    // With no properties and nothing required, the schema holds just its dialect, title and type
    // until the description is added below.
    Json s = record_schema(record, Json::object(), {});
    s["description"] = kRebuildDescription;
    return s;
  }
  ::tovlex::throw_internal(__FILE__, __LINE__, fmt::format("no graph tool record named {}", record));
}

// The first call builds both variants, whatever `writable` is, and initialisation of the local
// statics is thread-safe. Callers share the results, which is why they point to const JSON.
std::shared_ptr<const Json> cypher_query_input_schema(bool writable) {
  // The published form drops the record's title (and a description, were there one): the
  // tool's own description speaks for it.
  static const auto build = [](std::string_view record) {
    Json s = graph_args_schema(record);
    TOVLEX_CHECK(s.value("type", Json()) == "object", "cypher_query input schema is an object");
    s.erase("title");
    // Only root keys are removed, so each parameter under `properties` keeps its description.
    // Erasing an absent key does nothing, so this line is harmless for the Cypher records, which
    // have no root description.
    s.erase("description");
    return std::make_shared<const Json>(std::move(s));
  };
  static const std::shared_ptr<const Json> read_only = build("ReadCypherArgs");
  static const std::shared_ptr<const Json> write_enabled = build("CypherArgs");
  return writable ? write_enabled : read_only;
}

}  // namespace tovlex::mcp_server
