// The one road by which the vault build's phases write rows of nodes: a table made from value
// rows, upserted as nodes of one type. A refusal of either step is the phase's failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "okf/failure.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

std::optional<Failure> upsert_vault_rows(DirGraph& graph, std::vector<std::string> columns,
                                         std::vector<std::vector<Value>> rows,
                                         std::string_view node_type, std::string_view id_column,
                                         std::optional<std::string_view> title_column,
                                         std::string_view conflict_handling);

}  // namespace tovlex::okf
