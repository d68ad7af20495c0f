// What a vault export cannot write as the graph holds it, named for the report: the parts of a
// graph a vault has no place for, and the relationships a build reads back under another type
// or as one. Also the declaration an export writes so that a build reads its edge tables back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "okf/export_note.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::okf::vault_export {

// Appends a warning per node type with time series (naming its channels) and per vector store.
void note_left_behind(const DirGraph& graph, std::vector<std::string>& warnings);

// Appends a warning per relationship type whose list key a build reads as another type, and
// one for the relationships a build reads back as one (a list or a table names each target of
// a type once).
void note_relationship_lists(const std::vector<ExportNote>& notes, const OutEdges& out_edges,
                             const EdgeTableMap& tables, std::vector<std::string>& warnings);

// The `.tovlex/vault.yaml` that makes a build read the edge tables back as relationships of
// their types; none when no table is written.
std::optional<std::string> edge_table_declaration(const EdgeTableMap& tables,
                                                  const OutEdges& out_edges);

// The warning for the relationships written as edge tables: a build reads them back with their
// table's `section` and `row`, and their other properties as texts.
void note_edge_table_rows(const OutEdges& out_edges, const EdgeTableMap& tables,
                          std::vector<std::string>& warnings);

// Appends a warning per node type and front-matter key under which the notes write integers
// beside floats: a build reads such a key's integers as floats.
void note_integers_beside_floats(const std::vector<ExportNote>& notes,
                                 std::vector<std::string>& warnings);

}  // namespace tovlex::okf::vault_export
