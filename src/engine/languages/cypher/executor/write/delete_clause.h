// DELETE and DETACH DELETE.
//
// The clause first gathers, over all rows, the nodes and relationships its variables name,
// checking the write scope and the relationships' statement identities as it goes; then it
// enforces the plain-DELETE rule (a node goes only together with all its relationships) or, for
// DETACH DELETE, adds every relationship of the doomed nodes. Every refusal comes before the
// first removal, so a failed DELETE changes nothing. The rows pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The name a refusal gives a node: its "name" property, else its title, as text; "index {}"
// when it has neither; "unknown" when the node no longer resolves.
std::string node_display_name(const DirGraph& graph, std::uint32_t node);

// A relationship value checked against the statement's identities and the storage slot it
// names: "Relationship value '{}' was not bound by this statement", "Relationship '{}' is stale
// after its storage slot was reused", "Relationship '{}' no longer occupies the storage slot it
// names".
EdgeBinding resolve_relationship_value(const DirGraph& graph, std::string_view variable,
                                       const RelValue& rel, const RelationshipIdentity* identity);

// Runs one DELETE clause over the rows; the caller holds the statement's identity state.
void execute_delete(DirGraph& graph, const DeleteClause& clause, const std::vector<ResultRow>& rows,
                    MutationStats& stats, const WriteContext& ctx);

}  // namespace tovlex::cypher
