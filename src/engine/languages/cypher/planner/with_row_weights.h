// Rows a WITH passes on as copies are grouped, each group carrying how many rows it stands for.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// A WITH of node and relationship variables (and of names nothing after it reads) whose rows
// reach, through MATCH, OPTIONAL MATCH and WHERE clauses alone, a projection that can take a
// weight per row (count(*), count(x), min, max, DISTINCT aggregates, sums of row weights, or a
// DISTINCT projection) becomes a grouping: WITH <the variables read after it>, count(*) AS a
// hidden row weight. The projection then counts each row by its weight (count(*) becomes
// sum(weight), count(x) the sum of the weights where x is not null) and sees each group once
// instead of once per copy. Groups keep the order of their first rows, so the projection's
// groups, their values and their order stay as they were. The clauses before the WITH then
// feed a counting projection, whose parts the counted-parts pass may weigh in turn; chained
// WITHs multiply their weights. The grouping is made only where it spares work: a MATCH or
// OPTIONAL MATCH between the WITH and the projection, or a part before the WITH that the
// counted-parts pass takes under the grouping and not without it.
// Rows returned one by one under an ORDER BY over every column take the same grouping: the
// copies are made again just before the RETURN (UNWIND range(1, weight)), at most SKIP + LIMIT
// of them under a literal limit; rows that tie on every sort key show the same values, so where
// each copy came from cannot show. Under a limit the top-k then takes each row's weight in
// place of its copies (FusedOrderByTopK with a row weight).
void weigh_rows_through_with(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
