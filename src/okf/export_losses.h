// What a vault export cannot write as the graph holds it, named for the report: the parts of a
// graph a vault has no place for, and the relationships a build reads back under another type
// or as one. Also the declaration an export writes so that a build reads its edge tables back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"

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

// The kinds in the value that a build of its note reads back as another kind: a point or a
// duration (it reads their texts, or inside a list or map their maps), and a date or date-time
// inside a list or map (it reads its text). Empty for a value that comes back as it is.
std::set<ValueTag> kinds_read_back_otherwise(const Value& value);

// Per (node type, property): the notes whose value holds kinds a build reads back otherwise,
// the first of them, and those kinds.
struct KindsChanged {
  std::uint64_t notes = 0;
  std::string first;
  std::set<ValueTag> kinds;
};
using KindsChangedMap = std::map<std::pair<std::string, std::string>, KindsChanged>;

// Appends a warning per (node type, property) of the map.
void note_kinds_read_back_otherwise(const KindsChangedMap& changed,
                                    std::vector<std::string>& warnings);

}  // namespace tovlex::okf::vault_export
