// The test CREATE runs while the graph's schema is locked: new nodes and relationships must fit
// the node types, connection types and property types the graph already knows, together with
// the declared schema. Only reads; a misfit throws EngineError::cypher_execution with a text
// that begins "Schema violation: ".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// A new node of `type` with `properties` (identity and title-alias entries already taken out),
// in the order CREATE holds them.
void validate_locked_node(const DirGraph& graph, std::string_view type,
                          const std::vector<std::pair<std::string, Value>>& properties);

// One property written on an existing node of `type`: an unknown name (none of id, title, name,
// type; a Null value is never refused) or a value of the wrong recorded type is refused.
void validate_locked_property(const DirGraph& graph, std::string_view type,
                              std::string_view name, const Value& value);

// A new relationship of `connection_type` between nodes of the given stored types.
void validate_locked_relationship(const DirGraph& graph, std::string_view connection_type,
                                  std::string_view source_type, std::string_view target_type);

}  // namespace tovlex::cypher
