// The state-changing relationship embedding procedures: CALL db.relationship_embeddings.set /
// embed / remove / drop / build_index / refresh_index / drop_index.
//
// A relationship argument must be a relationship this statement bound and that is still the one
// it bound: one deleted, or deleted and re-created under the same index, earlier in the statement
// is refused. Each call answers one row.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
class EmbeddingModel;
}

namespace tovlex::cypher {

// Whether `lowered` names one of the seven state-changing db.relationship_embeddings.* forms.
bool is_relationship_embedding_write_procedure(std::string_view lowered);

// One run of such a procedure. `identity` is the statement's relationship identity state;
// `scope`, when a write scope is active, must hold a recorded endpoint type of the named type;
// `model` is the statement's registered embedding model (null without one).
std::vector<ResultRow> execute_relationship_embedding_procedure(
    DirGraph& graph, std::string_view lowered, const ProcedureParams& args,
    const std::vector<YieldItem>& yield_items, const RelationshipIdentity* identity,
    const WriteScope* scope, EmbeddingModel* model, const WriteLimits& limits);

}  // namespace tovlex::cypher
