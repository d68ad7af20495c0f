// The names given to constraints at creation, as far as their constraints still stand.
//
// A name outlives its constraint when the declaration goes another way than DROP CONSTRAINT
// (a schema replaced without the required property, say). Such names are left out where the
// registry is written, so a later constraint on the same target never takes an old name over.
#pragma once

#include <map>
#include <string>

#include "engine/formats/records/schema_records.h"

namespace tovlex {

class DirGraph;

// Whether the constraint a registry entry names is declared on the graph now.
bool named_constraint_installed(const DirGraph& graph, const NamedConstraint& entry);

// The registry entries whose constraints are declared now, by name.
std::map<std::string, NamedConstraint> named_constraints_installed(const DirGraph& graph);

}  // namespace tovlex
