// The edge row upsert: relationships of one type from rows of endpoint ids.
//
// Each row names its source by (source type, id) and its target by (target type, id); its other
// columns are the relationship's properties. Endpoints are found through the per-type id indexes;
// an id that no node carries becomes a provisional stub node (property "_provisional" = true)
// that a later node load of the same (type, id) turns into a real node. A row whose pair already
// has a relationship of the type merges into it under the conflict policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_record.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/bulk/reports.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// The relationship's property columns: every column but the two id columns and the named title
// columns (a title field excludes its name whether or not the frame has such a column).
std::vector<PropertyColumn> edge_property_columns(const DataFrame& frame,
                                                  std::string_view source_id_field,
                                                  std::string_view target_id_field,
                                                  std::optional<std::string_view> source_title,
                                                  std::optional<std::string_view> target_title);

// The properties one row gives its relationship: the present, non-Null cells of the columns.
EdgeProperties edge_row_properties(const DataFrame& frame, std::span<const PropertyColumn> columns,
                                   std::size_t row);

// Loads the rows as relationships of `connection_type`. `assume_new_edges` absent: rows are
// added without looking for stored relationships exactly when the connection type is new to the
// graph. A refused call returns its message; row problems go into the report's errors. The
// graph's version is left to the caller's write prologue (prepare_graph_for_write).
ConnectionUpsertResult add_connections(DirGraph& graph, DataFrame data,
                                       std::string_view connection_type,
                                       std::string_view source_type,
                                       std::string_view source_id_field,
                                       std::string_view target_type,
                                       std::string_view target_id_field,
                                       std::optional<std::string_view> source_title_field,
                                       std::optional<std::string_view> target_title_field,
                                       std::optional<std::string_view> conflict_handling,
                                       std::optional<bool> assume_new_edges);

// Creates one provisional node of `node_type` per id (ids already present are left alone) and
// returns the number created, or the message of the node load that refused them.
std::variant<std::uint64_t, std::string> create_provisional_endpoints(DirGraph& graph,
                                                                      std::string_view node_type,
                                                                      std::span<const Value> ids);

// The skip summaries for rows with a Null source or target id, appended to `errors`.
void null_id_messages(std::vector<std::string>& errors, std::uint64_t null_sources,
                      std::string_view source_id_field, std::uint64_t null_targets,
                      std::string_view target_id_field);

// Fails with "Source type '{}' does not exist in graph" / "Target type ..." for an unknown
// endpoint type, else records the connection type with its endpoint and property types.
std::optional<std::string> register_connection_type(
    DirGraph& graph, std::string_view connection_type, std::string_view source_type,
    std::string_view target_type, const std::map<std::string, std::string>& property_types);

// "Source ID column '{}' not found in DataFrame. Available columns: [...]" (or Target).
std::string missing_column(std::string_view side, std::string_view field, const DataFrame& frame);

// Interns every name an edge load can write (the types, the stub and provenance names, the frame's
// columns) before anything changes; a hash collision is thrown as the interner's typed error.
void intern_edge_load_names(DirGraph& graph, const DataFrame& data,
                            std::string_view connection_type, std::string_view source_type,
                            std::string_view target_type);

}  // namespace bulk

}  // namespace tovlex
