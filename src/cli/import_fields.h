// The statement `.import` runs and the key fields it gives the node type: the columns chosen by
// --id and --title become the node's id and title, as a load by add_nodes makes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::cli {

struct ImportFields {
  // The column --id names, if any.
  std::optional<std::string> id_column;
  // The column --title names, if any.
  std::optional<std::string> title_column;
};

// Why the import cannot give its columns to the type as asked, or nothing: a column named "id"
// or "title" beside another column chosen for it (one of the two would be lost), or a type whose
// nodes already take their id or title from another column. Said before anything is written.
std::optional<std::string> import_fields_refusal(const DirGraph& graph, std::string_view node_type,
                                                 const std::vector<std::string>& header,
                                                 const ImportFields& fields);

// The statement that creates one node per row of $rows, every name in it quoted.
std::string import_statement(std::string_view node_type, const std::vector<std::string>& header,
                             const ImportFields& fields);

// After a successful import: the type reads its id and title under the chosen columns' names
// (a SET of the title column changes the title).
void declare_import_fields(DirGraph& graph, std::string_view node_type,
                           const ImportFields& fields);

}  // namespace tovlex::cli
