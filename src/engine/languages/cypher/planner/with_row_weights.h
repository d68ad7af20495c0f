// Rows a WITH passes on as copies are grouped, each group carrying how many rows it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// each copy came from cannot show.
void weigh_rows_through_with(CypherQuery& q, const PassContext& ctx);

// Rows returned one by one, sorted on every column: the copies of a row can be made again where
// the rows are returned, as rows that tie on every sort key show the same values wherever they
// came from. Nothing when the projection at clauses[j] is not such a RETURN; else how many
// copies of a row may show (SKIP + LIMIT under a literal limit), if that is bounded.
struct Copies {
  std::optional<std::int64_t> most;
};
std::optional<Copies> returned_copies(const std::vector<Clause>& clauses, std::size_t j);

// UNWIND range(1, `weight`, or at most `most`) AS `name`: the copies of each row again.
Clause copies_of(const Expression& weight, std::optional<std::int64_t> most, const std::string& name);

// Whether clauses [from, to) call something whose value changes from one evaluation to the next
// (copies of a row would not all see the same).
bool may_vary(const std::vector<Clause>& clauses, std::size_t from, std::size_t to);

}  // namespace tovlex::cypher
