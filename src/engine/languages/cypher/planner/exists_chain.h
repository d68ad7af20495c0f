// An EXISTS { } of one chain of hops, tested hop by hop.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// EXISTS { (a)-[r]-(b)-[s]-(c) WHERE w } written as one EXISTS per hop, each holding the next:
//   EXISTS { (a)-[r]-(b) WHERE <w's conjuncts ready at b> AND
//            EXISTS { (b)-[s]-(c) WHERE s <> r AND <the rest> } }
// Each conjunct is judged at the first hop after which all it reads is bound, and each
// relationship is told apart from the earlier ones of types it may share (one match of the
// chain uses a relationship once). The answer is the same: a match of the chain is a match of
// each hop from the one before, and the first match found answers each test, where the whole
// chain would be matched before any of w is judged. Only for a chain of two hops or more of
// plain relationships (no variable length, no map, no type parameter, none repeated or bound in
// `bound`) under a condition that can neither fail nor draw at random, which the caller
// ensures. `names` numbers the names given to unnamed elements. None where it does not apply.
std::optional<Predicate> exists_hop_by_hop(const Pattern& chain, const Predicate& where, const NameSet& bound,
                                           std::size_t& names);

}  // namespace tovlex::cypher
