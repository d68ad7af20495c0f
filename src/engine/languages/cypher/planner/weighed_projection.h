// Projections whose aggregates can count rows by a weight each row carries instead of by copies
// of the row: what the counted parts and the groupings put before a WITH share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// Rows returned one by one, sorted on every column: a row's copies can be made again where the
// rows are returned, as rows that tie on every sort key show the same values wherever they came
// from. `most` bounds how many copies of one row may show (SKIP + LIMIT, under literal ones).
struct RowCopies {
  std::optional<std::int64_t> most;
};

struct WeighedProjection {
  // Whether the number of copies of a row changes what the projection gives.
  bool weights_matter = false;
  // Whether a row of weight 0 changes nothing either: one group of counts alone, of arguments
  // that cannot fail.
  bool zero_weight_harmless = false;
  // Set when the projection returns rows one by one: the copies are made again before it.
  std::optional<RowCopies> copies;
};

// The projection at clauses[j] when it can take a weight per row: a RETURN or WITH grouping with
// count(*), count(x), min, max, DISTINCT aggregates, sums of row weights and sums and means of
// values that cannot fail alone, or a DISTINCT projection. A WITH's count(*) or count(v) that nothing after it reads does not see the copies.
std::optional<WeighedProjection> weighed_projection_at(const std::vector<Clause>& clauses, std::size_t j);

// The same, or a RETURN of rows one by one under an ORDER BY over every column, whose rows'
// copies are made again just before it.
std::optional<WeighedProjection> weighed_rows_at(const std::vector<Clause>& clauses, std::size_t j);

// Makes the projection at clauses[j] take `weight` per row: its counts count by it
// (weigh_projection_counts), or, for rows returned one by one, an UNWIND before it makes each
// row's copies again (no more than can show), which a top-k then takes as the row's weight.
void weigh_projection(std::vector<Clause>& clauses, std::size_t j, const WeighedProjection& projection,
                      const Expression& weight);

// Makes the aggregates of the projection's items count `weight` per row: count(*) becomes
// sum(weight), count(x) the sum of the weights of the rows where x is not null, sum(w) of a row
// weight sum(w * weight), sum(x) and avg(x) a sum or mean of copies of x (kSumOfCopiesName,
// kMeanOfCopiesName), whose copies multiply by the weight again. An unaliased item keeps its
// column name.
void weigh_projection_counts(std::vector<ReturnItem>& items, const Expression& weight);

// Whether clauses [from, to) call something whose value changes from one evaluation to the
// next (rand(), timestamp(), ...): copies of a row would not all see the same.
bool clauses_may_vary(const std::vector<Clause>& clauses, std::size_t from, std::size_t to);

// Whether the call is a sum of row weights as weigh_projection_counts writes them: whole
// numbers, whose total does not depend on the order of the rows.
bool sums_row_weights(const Expression::FunctionCall& f);

// sum(x) or avg(x) (mean, average) of a value that cannot fail, DISTINCT or not: its exact sum is
// the same in any order of the rows.
bool sums_exactly(const Expression::FunctionCall& f);

// The same without DISTINCT: as a sum of copies it takes each row once, with its weight, where
// the rows one by one would take it as often.
bool is_copyable_sum(const Expression::FunctionCall& f);

// Whether the call is a sum or mean of copies as weigh_projection_counts writes them.
bool is_sum_of_copies(const Expression::FunctionCall& f);

// The items of a RETURN or WITH clause.
std::vector<ReturnItem>& projection_items(Clause& projection);

// The hidden column in which a grouping WITH carries the number of rows of each group.
std::string row_weight_name(std::size_t n);
bool is_row_weight_name(std::string_view name);

// The hidden name an UNWIND of a row's copies binds (UNWIND range(1, weight) AS <name>), which
// nothing reads: a top-k after it may take the weight instead of the copies.
std::string row_copy_name(std::size_t n);
bool is_row_copy_name(std::string_view name);

// What a clause reads, the variables of its patterns included.
void add_clause_reads(const Clause& c, NameSet& out);

// Follows over clause `c` the names that hold a node or a relationship (a list of them for a
// variable-length one): a pattern binds them, a WITH passes on those it projects unchanged, and
// any other clause that binds one of them makes it something else. Equal such values are the
// same entity, so a group of them stands for its copies exactly.
void follow_entity_names(const Clause& c, NameSet& entities);

}  // namespace tovlex::cypher
