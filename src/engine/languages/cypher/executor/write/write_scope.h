// Write scope checks: a role-scoped whitelist of node types a write statement may change.
//
// A node write is judged by the node's stored type, never by a label written in the pattern; a
// relationship write is allowed when at least one endpoint's stored type is in the list. No
// scope means no restriction (and no type name is ever looked up); an empty scope refuses every
// write. The checks only read and throw EngineError::cypher_execution on a violation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The node's stored type name; empty when the index names no live node.
std::string node_type_name(const DirGraph& graph, std::uint32_t node);

// The scope's names sorted bytewise and joined with ", ".
std::string write_scope_listing(const absl::flat_hash_set<std::string>& scope);

// Nothing when no scope is active or `type` is in it, else "write scope violation: node type
// '{}' is not in the allowed write set ({})".
void write_scope_check(const WriteScope* scope, std::string_view type);

// A declaration on a relationship type (constraint or index DDL): nothing when no scope is
// active or the type's recorded metadata lists a source or target node type inside the scope,
// else "write scope violation: relationship type '{}' has no endpoint type in the allowed write
// set ({})". A type with no metadata has no endpoint in any scope.
void check_relationship_type_write_scope(const DirGraph& graph, const WriteScope* scope,
                                         std::string_view relationship_type);

// Nothing when no scope is active or the source's (else the target's) stored type is in it,
// else "write scope violation: relationship '{}' connects '{}' to '{}' and neither endpoint type
// is in the allowed write set ({})".
void check_relationship_write_scope(const DirGraph& graph, const WriteScope* scope,
                                    std::string_view relationship_type, std::uint32_t source,
                                    std::uint32_t target);

// check_relationship_write_scope with the relationship's stored type (empty for a vacant slot)
// and the binding's endpoints.
void check_edge_write_scope(const DirGraph& graph, const WriteScope* scope,
                            const EdgeBinding& binding);

}  // namespace tovlex::cypher
