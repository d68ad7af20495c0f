/*
 * Builds a table from the rows and upserts it as nodes of one type, turning a refusal at either
 * step into a Failure that carries its message.
 */
#include "okf/build/node_rows.h"

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"

namespace tovlex::okf {

std::optional<Failure> upsert_vault_rows(DirGraph& graph, std::vector<std::string> columns,
                                         std::vector<std::vector<Value>> rows,
                                         std::string_view node_type, std::string_view id_column,
                                         std::optional<std::string_view> title_column,
                                         std::string_view conflict_handling) {
  DataFrameResult frame = DataFrame::from_rows(std::move(columns), std::move(rows));
  // A refused table returns here, before the upsert is called, so the graph has not been touched.
  if (auto* refused = std::get_if<std::string>(&frame)) return Failure{*refused};
  NodeUpsertResult result = bulk::upsert_node_rows(graph, std::get<DataFrame>(frame), node_type,
                                                   id_column, title_column, conflict_handling);
  if (auto* refused = std::get_if<std::string>(&result)) return Failure{*refused};
  return std::nullopt;
}

}  // namespace tovlex::okf
