// Parse-time routing of the generic embedding and text-index procedure names.
//
// db.embeddings.* and db.text_index.* stand for a node procedure or a relationship procedure;
// the literal `entity` argument chooses which. The parser rewrites such a CALL into the
// concrete name before the statement is cached, planned, checked for writes or run, so every
// later stage sees only concrete names. The choice cannot wait for a parameter or a row: whether
// a statement writes, and which argument keys it may carry, depend on it.
//
// The accepted argument keys of the concrete store procedures live here too: the router needs
// them to tell a key of the other entity from a plain misspelling, and the procedures check their
// arguments against the same lists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// The argument keys a concrete embedding or text-index procedure accepts, in the order its
// unknown-key message lists them: the nine db.node_embeddings.* and db.relationship_embeddings.*
// procedures and the four db.node_text_index.* and db.relationship_text_index.* procedures
// (lower-case names). Nothing for any other name.
std::optional<std::span<const std::string_view>> store_procedure_accepted_keys(
    std::string_view concrete_name);

// Rewrites a CALL of a generic name (compared after lowered_procedure_name, so capitals and the
// "tovlex." prefix do not hide one) into its node or relationship form, removing the first
// `entity` argument. Any other name is left as written. Returns the message of a refused call:
// an `entity` that is not the string literal 'node' or 'relationship', or a key that only the
// other entity's procedure accepts.
std::optional<std::string> route_procedure_alias(std::string& procedure_name,
                                                 std::vector<CallParameter>& parameters);

}  // namespace tovlex::cypher
