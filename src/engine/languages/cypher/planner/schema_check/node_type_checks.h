// Plan-time checks of the node types and inline property keys of a statement's patterns.
//
// Labels of MATCH node patterns must be known to the graph while its schema is locked; the keys
// of the inline property maps of MATCH, EXISTS, CREATE and MERGE node patterns must be known to
// the node type (or declared by its schema) whatever the lock. A refusal lists the valid names
// and suggests a close one. The checks never change the statement.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

// Walks the clauses in order; throws the first SchemaError.
void check_query_node_types(const CypherQuery& query, const PlanningGraphView& graph);

// Match mode: the node elements of a MATCH, OPTIONAL MATCH or EXISTS pattern.
void check_node_types_known(const PlanningGraphView& graph, const std::vector<PatternElement>& elements);
// Create mode: the node elements of a CREATE or MERGE pattern.
void check_node_types_known(const PlanningGraphView& graph, const std::vector<CreateElement>& elements);

// Throws SchemaError (UnknownProperty) unless the key may be used with the node type.
void check_property_known(std::string_view type_name, std::string_view key,
                          const PlanningGraphView& graph);

bool schema_declares_property(std::string_view key, std::string_view type_name,
                              const PlanningGraphView& graph);

}  // namespace tovlex::cypher
