// What a logged constraint declaration that recovery cannot put back is told as: the
// declaration in its Cypher form and the elements of the recovered data that break it.
//
// Recovery never refuses a graph over such a declaration: the live graph accepted every write
// the log holds, so the open keeps them all, leaves the declaration out and warns with this.
#pragma once

#include <string>

#include "engine/graph/storage/wal_record.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::wal_replay {

// "CREATE CONSTRAINT name FOR (n:P) REQUIRE n.k IS UNIQUE" and the like.
std::string constraint_declaration_text(const wal::ConstraintChange& r);

// " The 2 node(s) of type 'P' that break it have the ids 1, 2." for a node declaration the
// graph's nodes break; empty when none does (or for a relationship declaration).
std::string unreinstated_rows_text(const DirGraph& g, const wal::ConstraintChange& r);

// The warning for a declaration `why` refused over the recovered graph `g`: the declaration,
// the reason, the nodes (by id, the first ten, then a count) or the count of relationships that
// break it, and what to do.
std::string unreinstated_constraint_warning(const DirGraph& g, const wal::ConstraintChange& r,
                                            const std::string& why);

}  // namespace tovlex::wal_replay
