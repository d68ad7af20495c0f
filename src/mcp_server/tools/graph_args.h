// The argument records of the graph server's fixed tools, their readers and their input schemas.
//
// A reader takes the call's arguments object (absent reads as an empty object), matches members
// by exact key, skips members the record does not name, takes null as absent for the fields that
// admit it and stops at the first violation with its message ("missing field `query`",
// "invalid type: integer `5`, expected a string", ...). No partial record comes out. A JSON
// object reaches the reader already parsed, where a repeated key has kept its last value, so a
// duplicate member never reaches a reader.
//
// The schemas are JSON Schema draft 2020-12 objects written out by hand in the generator's
// conventions: definitions under "$defs", nullable fields admitted with "null" and left out of
// `required`, unsigned integers with a `format` and `minimum` 0. The two Cypher records are
// published without their root title (built once per process); the others with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/server/tool_args.h"

namespace tovlex::mcp_server {

using Json = nlohmann::json;
using quillet::ArgumentError;

struct ReadCypherArgs {
  std::string query;
  std::optional<Json> params;  // a JSON object when present
  std::optional<std::uint64_t> timeout_ms;
};

struct CypherArgs {
  std::string query;
  std::optional<Json> params;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::vector<std::string>> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
};

// `true`/`false` (Enabled) or a list of topic names (Topics).
struct DetailSelection {
  std::variant<bool, std::vector<std::string>> value;
};

struct OverviewArgs {
  std::optional<std::vector<std::string>> types;
  std::optional<DetailSelection> connections;
  std::optional<DetailSelection> cypher;
};

enum class StorageArg : std::uint8_t { Memory, Mapped, Disk };

struct LoadGraphArgs {
  std::string path;
};

struct CreateGraphArgs {
  std::string path;
  std::optional<StorageArg> storage;
};

struct SaveGraphArgs {
  std::optional<bool> force;
};

struct SaveGraphAsArgs {
  std::string path;
};

struct ReloadGraphArgs {
  bool discard_unsaved = false;
};

struct RebuildGraphArgs {};

inline constexpr std::string_view kDetailSelectionMismatch =
    "data did not match any variant of untagged enum DetailSelection";

// The readers; each throws ArgumentError with the bare reader message.
ReadCypherArgs read_read_cypher_args(const std::optional<Json>& arguments);
CypherArgs read_cypher_args(const std::optional<Json>& arguments);
OverviewArgs read_overview_args(const std::optional<Json>& arguments);
LoadGraphArgs read_load_graph_args(const std::optional<Json>& arguments);
CreateGraphArgs read_create_graph_args(const std::optional<Json>& arguments);
SaveGraphArgs read_save_graph_args(const std::optional<Json>& arguments);
SaveGraphAsArgs read_save_graph_as_args(const std::optional<Json>& arguments);
ReloadGraphArgs read_reload_graph_args(const std::optional<Json>& arguments);
RebuildGraphArgs read_rebuild_graph_args(const std::optional<Json>& arguments);
// A boolean first, then a list of strings; anything else fails with kDetailSelectionMismatch.
DetailSelection read_detail_selection(const Json& value);

// The published input schema of `cypher_query`: CypherArgs on a write-enabled server, else
// ReadCypherArgs; no root title or description. Built once per process, the same object on
// every call.
std::shared_ptr<const Json> cypher_query_input_schema(bool writable);

// The input schema of another record, by name ("OverviewArgs", "LoadGraphArgs",
// "CreateGraphArgs", "SaveGraphArgs", "SaveGraphAsArgs", "ReloadGraphArgs",
// "RebuildGraphArgs"), with its title and description; built afresh on each call. The Cypher
// records' full schemas ("ReadCypherArgs", "CypherArgs", with their titles) are here too.
Json graph_args_schema(std::string_view record);

}  // namespace tovlex::mcp_server
