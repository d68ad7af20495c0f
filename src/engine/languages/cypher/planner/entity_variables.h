// The variables of a statement that can only hold a node (or a relationship) of the graph the
// statement reads.
//
// A name qualifies when, everywhere in the statement (UNION branches, CALL { } bodies and
// EXISTS { } / COUNT { } patterns included), it is bound only as the variable of a node pattern
// (or only as the variable of a single, fixed-length relationship pattern), and is otherwise at
// most passed on unchanged by WITH n / RETURN n. Wherever such a name is read it holds a node
// (relationship) the statement matched, or Null. Any other binding anywhere disqualifies the
// name: WITH ... AS or RETURN ... AS, UNWIND, a path, a variable-length relationship, a list
// comprehension, quantifier or reduce, and the names a planned fused clause gives its columns.
//
// A statement that writes, calls a procedure, reads a CSV file or holds a clause the walk does
// not know has no such variables: its nodes may be made or changed by the statement itself.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

using EntityVariables = std::map<std::string, BoundEntity, std::less<>>;

EntityVariables statement_entity_variables(const CypherQuery& query);

}  // namespace tovlex::cypher
