// Moving WHERE conditions on one relationship into that relationship's edge filter.
//
// A condition that reads only one relationship of a MATCH (its properties, its type, its start
// or end node compared with the neighbouring node) is checked while expansion walks the
// relationship, before any row is built. split_edge_predicate decides which conditions convert;
// the pass attaches what it took and removes a WHERE left with nothing.
//
// The edge filter is three-valued like the WHERE it comes from: a relationship passes only
// when the filter is true, and a missing property makes a comparison unknown, also under NOT.
#pragma once

#include <string_view>
#include <utility>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

// true = true: a WHERE whose every condition moved into edge filters.
Predicate always_true_predicate();
// Any Equals comparison of two Boolean true literals.
bool is_always_true_predicate(const Predicate& p);

// The conjunction of two edge-filter conditions; True drops out, False absorbs, nested ANDs
// are flattened.
EdgeFilterPredicate and_edge_predicates(EdgeFilterPredicate a, EdgeFilterPredicate b);
// The disjunction; False drops out, True absorbs, nested ORs are flattened.
EdgeFilterPredicate or_edge_predicates(EdgeFilterPredicate a, EdgeFilterPredicate b);

// The edge-filter form of a whole condition on relationship `rel`, if it has one. `peer` names
// the neighbouring node that startNode(rel) and endNode(rel) may be compared with (may be
// empty). An unbound parameter gives nothing.
std::optional<EdgeFilterPredicate> edge_predicate_from_predicate(const Predicate& p,
                                                                 std::string_view rel,
                                                                 std::string_view peer,
                                                                 const ParamMap& params);

// Splits `p` conjunct by conjunct: (what converts, what stays). True when nothing converted;
// the always-true placeholder when everything did.
std::pair<EdgeFilterPredicate, Predicate> split_edge_predicate(Predicate p, std::string_view rel,
                                                               std::string_view peer,
                                                               const ParamMap& params);

}  // namespace tovlex::cypher
