// Installing a declared schema on a graph, and clearing it.
//
// Installation merges the parsed schema into the installed one (or replaces it), registers the
// table-property shapes its type texts declare, withdraws the uniqueness keys of the previous
// schema and enforces those of the new one, and folds the NOT NULL constraints that schema DDL
// declared into it. When a new key cannot be enforced over the existing data, everything goes
// back as it was and the violation is thrown.
#pragma once

#include <string_view>
#include <vector>

#include "engine/formats/records/schema_records.h"

namespace tovlex {

class DirGraph;

namespace schema {

// The graph must be writable (prepare_graph_for_write, which also takes the version step).
// Throws EngineError: Schema for a bad shape text (nothing changed),
// ConstraintCreationFailed for a key the data violates (the previous schema and its keys back).
void install(DirGraph& graph, const SchemaDefinition& incoming, bool replace);

// Installs an empty schema in replace mode, then empties the slot unless DDL NOT NULL
// constraints left declarations in it. Never fails.
void clear(DirGraph& graph);

// Withdraws the enforcement of a uniqueness key, unless schema DDL declared the same key.
void retire_unique_key(DirGraph& graph, std::string_view node_type,
                       const std::vector<std::string>& properties);

}  // namespace schema

}  // namespace tovlex
