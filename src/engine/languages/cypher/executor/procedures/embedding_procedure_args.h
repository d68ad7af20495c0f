// Argument readers shared by the node and relationship embedding procedures. Every failure
// throws EngineError (CypherExecution) with a "CALL {procedure}: ..." message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/datatypes/value.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

[[noreturn]] void node_embedding_fail(std::string message);

// A count as Int64 (saturating).
Value node_embedding_count(std::uint64_t n);
// The argument under `key`, or null.
const Value* node_embedding_arg(const ProcedureParams& args, std::string_view key);
// A required List argument.
const ValueList& procedure_list_arg(const ProcedureParams& args, std::string_view key,
                                    std::string_view procedure);
// A list of numbers as 32-bit floats ("'vector' must be a numeric list" otherwise, absent too).
std::vector<float> procedure_vector_arg(const Value* v, std::string_view procedure);
// The optional `metric` argument, which must name one of the four metrics.
std::optional<std::string> checked_metric_arg(const ProcedureParams& args,
                                              std::string_view procedure);
// An optional Int64 above 0 (Null counts as absent).
std::optional<std::uint64_t> positive_int_arg(const ProcedureParams& args, std::string_view key,
                                              std::string_view procedure);

// Puts a copy of the store (type, store name) of `kind` in place of the store itself, so that the
// in-place changes that follow touch only the copy and a statement that fails later gets the
// original back (the replacement is journaled). Nothing when there is no such store.
void journal_embedding_store(DirGraph& graph, EmbeddingKind kind, const std::string& type,
                             const std::string& column);

// The `type` / `types` arguments: none when neither is given, else the named types sorted
// without repeats. `entity` ("node", "relationship") and `tail` finish the empty-list message.
std::optional<std::vector<std::string>> embedding_procedure_type_arg(const ProcedureParams& args,
                                                                     std::string_view name,
                                                                     std::string_view entity,
                                                                     std::string_view tail);

// The generation mode a procedure's `mode` argument names.
EmbedMode embed_mode_of(GenerationMode mode);

}  // namespace tovlex::cypher
