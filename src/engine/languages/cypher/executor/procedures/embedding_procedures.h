// The state-changing node embedding procedures: CALL db.node_embeddings.set / embed / remove /
// drop / build_index / refresh_index / drop_index.
//
// Each call answers one row. Every argument is checked before anything changes; the store is
// then changed through copy-on-write, so a statement that fails later puts it back.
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

// Whether `lowered` names one of the seven state-changing db.node_embeddings.* forms.
bool is_node_embedding_write_procedure(std::string_view lowered);

// One run of such a procedure: its one row (the yielded columns only). `scope`, when a write
// scope is active, must hold the named node types. `model` is the statement's registered
// embedding model (null without one); only embed calls it.
std::vector<ResultRow> execute_node_embedding_procedure(DirGraph& graph, std::string_view lowered,
                                                        const ProcedureParams& args,
                                                        const std::vector<YieldItem>& yield_items,
                                                        const WriteScope* scope,
                                                        EmbeddingModel* model);

class CypherExecutor;

// The read-only forms, which the CALL clause runs itself: whether `lowered` is
// db.node_embeddings.list / query or db.relationship_embeddings.list / query.
bool is_embedding_listing_procedure(std::string_view lowered);

// The rows of one of those forms: the store listing, or the merged top-k of a query vector over
// one or several whole stores (a query text has been embedded into `vector` before execution).
std::vector<ResultRow> run_embedding_listing_procedure(const CypherExecutor& exec,
                                                       std::string_view lowered,
                                                       const ProcedureParams& args,
                                                       const std::vector<YieldItem>& yield_items);

}  // namespace tovlex::cypher
