// Small read-only services over a graph's indexes and constraint declarations, shared by schema
// DDL, the write clauses, the procedures and the Python index methods; and the conversion of a
// constraint violation into the engine's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/util/error.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Whether (relationship type, property) carries a relationship NOT NULL declaration. A node
// NOT NULL declaration of the same pair does not count.
bool has_rel_not_null(const DirGraph& graph, std::string_view type, std::string_view property);

// Whether equality lookups on the property are served by an index: an in-memory index kept
// under the property (or, for an id or title alias, under the name that index is kept by).
// Properties that resolve to the structural node_type, label, name or type never are.
bool is_property_indexed(const DirGraph& graph, std::string_view type, std::string_view property);

// Why an index just built on (type, property) will not serve lookups, or none when it does (or
// when no index exists at all).
std::optional<std::string> index_effectiveness_warning(const DirGraph& graph, std::string_view type,
                                                       std::string_view property);

// The engine's error for a constraint violation record: the violation's text, as a failed
// constraint creation when the record describes existing data a declaration found, else as a
// constraint violation of one write.
EngineError constraint_violation_error(ConstraintViolationRecord record);

}  // namespace tovlex::cypher
