// Pattern parts that only multiply the rows an aggregation counts are counted, not enumerated.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// Before a projection that groups with count(*), count(x), min, max and DISTINCT aggregates
// alone (or a DISTINCT projection without aggregates, or rows returned one by one under a sort
// over every column), walks back over the MATCH, OPTIONAL MATCH and WHERE clauses that feed
// it. A part whose own variables nothing after it reads gives each row only copies of itself:
//  - a later MATCH or OPTIONAL MATCH as a whole, a comma-separated pattern of a MATCH, the
//    hops at the end of a MATCH's chain beyond the last node read, or the hops at its start
//    before the first node read (these filtering by labels alone);
//  - with the conditions of the MATCH's WHERE that read its own variables;
//  - one match never repeats a relationship: two parts of one MATCH whose relationships may be
//    the same stay together, and a part's one-hop relationship that may be one the rest of the
//    MATCH binds in one hop is told apart from it (r <> s where it is tested; where it is
//    counted, its matches less those that walk s: count_told_apart); a part of one hop told
//    apart only from relationships at the node where it meets the rest, walked before it, is
//    counted where more matching follows (once per node and relationship);
//  - a pattern walked against the way it was written (its start moved to the far end of a
//    walk that filters there) may be walked back that way, the head becoming a tail, where
//    its far node is not found from a value;
//  - a part takes no condition that may fail where it would be evaluated on other rows (the
//    rules above), and an OPTIONAL MATCH whose conditions may fail is still counted where it
//    stood;
//  - a head, or a part told apart from the rest, changes the order of the match's rows: it is
//    taken only where that order cannot show (a sort over every column, or one group), and
//    where the DISTINCT projections and groupings after it fold only values with one form
//    (nodes, texts, counts: not numbers such as 0.0 and -0.0, whose first form would show);
//  - walked from a node the row binds (a part that binds no node of its own, or that only a
//    scan could reach, stays in the match);
//  - a part whose conditions read another node of the row besides the one where it meets the
//    rest is checked for about every row of the rest: taken only where its matches per row
//    (from the counted relationships, else from the nodes of the labels it joins) pay for a
//    subquery each, or for a walk of several hops;
//  - a walk of more than two hops whose matches would be counted is taken where the count
//    pays: as a head (the rest of the match would be walked again for each of its walks),
//    where the rows before it repeat the node it starts from (two hops or more bound right
//    before it), or where another match follows it; a head is one of two hops or more, or one
//    walk of several hops.
// Such a part is taken out of the match. A MATCH part keeps a row where some match exists
// (EXISTS { part }); its number of matches (COUNT { part }, answered once per binding of what it
// reads) becomes the row's weight, an OPTIONAL MATCH part's weight being at least 1. count(*)
// becomes the sum of the weights, count(x) the sum of the weights of the rows where x is not
// null; min, max and DISTINCT aggregates read the same values as before, and a projection that
// ignores repeats needs no weight at all (an OPTIONAL MATCH part is then simply dropped); rows
// returned one by one are made again as many times as their weight (at most SKIP + LIMIT
// times), a head then taken only where the sort ties no values of two forms; there only parts
// of several matches per row are taken. The groups, their values and their order stay as they were.
void weigh_count_only_parts(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
