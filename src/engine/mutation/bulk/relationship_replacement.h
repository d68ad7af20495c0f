// Relationship replacement: each source node named by the input ends with exactly the
// relationships of the type that the input gives it.
//
// The call removes every relationship of the type leaving a named source node and then loads the
// rows like add_connections. It is all or nothing: when the load fails, the removed relationships
// (and any stub nodes made for the load) are put back, so a failed replacement loses nothing.
#pragma once

#include <optional>
#include <string_view>

#include "engine/datatypes/data_frame.h"
#include "engine/mutation/bulk/reports.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// Arguments as for add_connections, without assume_new_edges. The report is add_connections'
// ("add_connections"), its stubs_vivified counting the stubs made for missing endpoints; the
// removed relationships are counted nowhere.
ConnectionUpsertResult replace_edge_rows(DirGraph& graph, DataFrame data,
                                         std::string_view connection_type,
                                         std::string_view source_type,
                                         std::string_view source_id_field,
                                         std::string_view target_type,
                                         std::string_view target_id_field,
                                         std::optional<std::string_view> source_title_field,
                                         std::optional<std::string_view> target_title_field,
                                         std::optional<std::string_view> conflict_handling);

}  // namespace bulk

}  // namespace tovlex
