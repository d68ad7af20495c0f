// Moving work across a WITH boundary.
//
// A WITH decides which variables later clauses see. The passes built on these functions move a
// WITH's WHERE in front of it, fold a WITH that only names expressions for the final RETURN
// into that RETURN, and turn WITH ... ORDER BY ... LIMIT ... RETURN into RETURN ... ORDER BY ...
// LIMIT, the shape the top-k fusions recognise. A rewrite that cannot be made faithfully
// reports nothing, and the pass then leaves the statement as it was.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Output name -> the expression a later reference to it stands for.
using AliasMap = std::map<std::string, Expression, std::less<>>;

// A copy of `e` with every reference to a key of `aliases` replaced by its expression; nothing
// when that cannot be done faithfully (a property read on an alias of a non-variable, or a kind
// that binds names of its own such as CASE, comprehensions and subqueries).
std::optional<Expression> substitute_expression_aliases(const Expression& e,
                                                        const AliasMap& aliases);

// Whether a WITH item's expression may be moved into a later clause. `allow_count_subquery` is
// false on mapped storage, where a COUNT { } re-read per row costs too much.
bool is_foldable_projection_expression(const Expression& e, bool allow_count_subquery);

bool predicate_contains_aggregate(const Predicate& p);

// The alias map of the renaming WITH at `index`, or nothing when it cannot be folded.
std::optional<AliasMap> with_alias_substitutions(const std::vector<Clause>& clauses,
                                                 std::size_t index, bool allow_count_subquery);

// The RETURN / ORDER BY / SKIP / LIMIT tail rewritten through the map, or nothing.
std::optional<std::vector<Clause>> substitute_projection_tail(const std::vector<Clause>& tail,
                                                              const AliasMap& aliases);

}  // namespace tovlex::cypher
