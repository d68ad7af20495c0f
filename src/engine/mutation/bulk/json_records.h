// Graphs from a records document: one JSON object that lists node groups (records of one node
// type) and connection groups (records of one connection type), with a policy for connections
// whose endpoint node does not exist.
//
//   {"nodes": [{"type": "Person", "id_field": "pid", "records": [{"pid": 1, "name": "Ann"}]}],
//    "connections": [{"type": "KNOWS", "source_type": "Person", "source_id_field": "from",
//                     "target_type": "Person", "target_id_field": "to",
//                     "records": [{"from": 1, "to": 2, "since": 2020}]}],
//    "on_missing_endpoint": "vivify" | "drop" | "error"}
//
// Objects are read with their keys in byte order (a repeated key keeps its last value), so
// "first unknown key" and the column order of a group follow that order. The whole document is
// checked for shape before anything is written; under "error" the document is also applied to a
// working copy that replaces the graph only when every group succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

namespace json_records {

enum class EndpointPolicy : std::uint8_t { Vivify, Drop, Error };

// One connection of a group, ready for upsert_records_edges.
struct ConnectionRow {
  std::string connection_type;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  std::unordered_map<std::string, Value> properties;
};

// What resolve_edge_endpoints needs of the group, besides the frame.
struct EdgeGroupSpec {
  std::string connection_type;
  std::string source_type;
  std::string source_id_field;
  std::string target_type;
  std::string target_id_field;
  std::size_t group_index = 0;
  EndpointPolicy policy = EndpointPolicy::Vivify;
};

// Nothing when every key of `object` is accepted; else the message for the first key (in key
// order) that is not: "{context}: unknown key '{key}'. Did you mean '{name}'?" or, with no close
// name, "{context}: unknown key '{key}'. Accepted keys: 'a', 'b'."
std::optional<std::string> check_known_keys(const nlohmann::json& object,
                                            std::span<const std::string_view> accepted,
                                            std::string_view context);

// The rows of one frame of a connection group (one target type), in row order. Under "error"
// each row's source, then target, must name an existing node; the first that does not ends the
// call with its message.
std::variant<std::vector<ConnectionRow>, std::string> resolve_edge_endpoints(
    const DirGraph& graph, const DataFrame& frame, const EdgeGroupSpec& group);

// The node of `node_type` whose id is `id`, or the message for a null or unknown id.
std::variant<std::uint32_t, std::string> check_endpoint_exists(
    const DirGraph& graph, std::string_view node_type, std::string_view id_field, const Value& id,
    std::size_t group_index, std::size_t record_index, std::string_view side);

// Applies the document's groups to `graph` under `policy` (the walk of from_records).
std::optional<std::string> apply_records(DirGraph& graph, const nlohmann::json& document,
                                         EndpointPolicy policy,
                                         std::vector<std::string>* warnings = nullptr);

}  // namespace json_records

// Applies a records document to the graph in `slot`. Nothing on success, else the message. A
// document of the wrong shape changes nothing; under "error" no failure changes anything. The
// warnings of a load of user rows (records merged into an earlier record's node or
// relationship, records without an id, records dropped for a missing endpoint) go to
// `warnings` when given.
std::optional<std::string> from_records(Arc<DirGraph>& slot, const nlohmann::json& document,
                                        std::vector<std::string>* warnings = nullptr);

namespace bulk {

struct RecordsEdgeCounts {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  bool operator==(const RecordsEdgeCounts&) const = default;
};

// Writes the rows as relationships, grouped by (source type, target type, connection type) in
// byte order; a row whose source or target node is missing is skipped and counted, never
// created. Groups written before a failure stay written.
std::variant<RecordsEdgeCounts, std::string> upsert_records_edges(
    DirGraph& graph, std::vector<json_records::ConnectionRow> rows);

}  // namespace bulk
}  // namespace tovlex
