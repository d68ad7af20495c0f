// Rows that only repeat what an OPTIONAL MATCH reads are grouped before it, each group carrying
// how many rows it stands for.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// MATCH ... OPTIONAL MATCH ... <projection that can take a weight per row>: where the matches
// before the OPTIONAL MATCH bind names nothing from it on reads, their rows repeat the nodes and
// relationships it does read, and it would be matched again for every copy (its rows multiplying
// them). Where it walks two hops or more and the rows leave behind at least as many nodes as
// they keep, a grouping WITH <the entities read from the OPTIONAL MATCH on>, count(*) AS a hidden
// row weight goes before it; the projection counts each row by the weight (count(*) becomes
// sum(weight), count(x) the sum of the weights where x is not null). The grouped rows are the
// rows as they came with the later copies of a group left out, and each copy gave the same
// matches as its group's first row, so the projection's groups, their values and their order
// stay as they were. A node read after the matches only through properties that are whole keys
// of the projection (RETURN n.name AS k, ...) is kept as those values instead where they are
// few beside the nodes of its label, so that the rows of nodes sharing them fold too; where the
// projection's aggregates ignore repeats (min, max and DISTINCT ones alone) such a grouping is
// a WITH DISTINCT without a weight. A DISTINCT projection without aggregates is left to the
// DISTINCT pushed up to the match. An OPTIONAL MATCH that the fused aggregate counts as the rows come, or that binds
// nothing read after it (counted per row where it stands), is left as it is. In a statement
// without an OPTIONAL MATCH, a MATCH right after the opening one (and its WHERE) is taken alike;
// grouped, such a MATCH drops the names of the relationships nothing reads (a pattern of one or
// two anonymous hops is walked without the matcher), and one that walks on from a grouped node
// through a new middle node otherwise is split there into its first hop and the rest, two
// patterns of the clause, so that the rest is matched once per middle node rather than once per
// row (see lighten_later_match).
void group_rows_before_optional_match(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
