// The read-only schema statements: SHOW INDEXES, SHOW CONSTRAINTS, SHOW FUNCTIONS,
// SHOW PROCEDURES and SHOW ONTOLOGY.
//
// Each one lists what the graph (or a fixed catalogue) holds as a table of its own: the result
// rows carry one projected value per column, so they leave the read pipeline like the rows of
// a RETURN.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {
struct ConstraintStores;
}

namespace tovlex::cypher::schema_ddl {

// Whether `command` only reads (the SHOW forms), so that the read pipeline may run it.
bool is_schema_read(const SchemaCommand& command);

// Lists what `command` asks for. `constraints` are the declarations the write clauses keep
// beside the graph; without them SHOW CONSTRAINTS lists only what the graph's own schema
// declares. A schema change that reaches this function is refused as an internal error.
RowSet run_schema_read(const DirGraph& graph, const SchemaCommand& command,
                       const ConstraintStores* constraints = nullptr);

}  // namespace tovlex::cypher::schema_ddl
