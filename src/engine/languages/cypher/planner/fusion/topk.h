// RETURN ... ORDER BY ... LIMIT k as one bounded top-k clause.
//
// Only the first k rows of such a tail are ever returned, so the executor can keep a heap of k
// rows and project the RETURN items for those alone instead of projecting and sorting every
// row. The rewrite must not change the answer: the sort keys are evaluated against the rows as
// they come into the RETURN, so a key may only stand for a RETURN item when it provably has that
// item's value, and a key that reads a name the RETURN itself introduces cannot be evaluated
// there at all, which refuses the rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

struct PassContext;

// Whether the expression reads any of `names`, anywhere in its tree (also inside CASE,
// comprehensions, quantifiers and aggregate calls).
bool references_names(const Expression& e, const NameSet& names);

// One sort key per order item, in order: the key stands for the RETURN item the order item
// names (its `return_item`, with a copy of that item's expression) or is the order item's own
// expression; direction and null placement are resolved (unspecified nulls follow the
// direction). Nothing when some key would read a name the RETURN introduces, or when two RETURN
// items share a column name (an order item naming that column would be ambiguous).
std::optional<std::vector<FusedSortKey>> build_fused_sort_keys(const std::vector<OrderItem>& order,
                                                               const std::vector<ReturnItem>& items);

// The count of a SKIP when it is a literal non-negative integer.
std::optional<std::uint64_t> literal_skip(const SkipClause& skip);

// The count of a LIMIT when it is a literal integer of at least 1.
std::optional<std::uint64_t> positive_literal_limit(const LimitClause& limit);

// Removes the clauses at a + 2, a + 1 and a and returns the RETURN that stood at a; the caller
// has checked the shape, so anything else there is a broken invariant.
ReturnClause take_return_clause(std::vector<Clause>& clauses, std::size_t a);

// RETURN (not DISTINCT, no HAVING, no aggregate, window or `*` item) at i, ORDER BY with one
// item at i + 1 and a positive literal LIMIT at i + 2, ranked by a call named `function`: either
// the order item is that call, or it names a RETURN item that is one. The caller guarantees that
// the three positions exist.
struct ScoredOrderLimit {
  Expression score_call;
  // The RETURN item holding the call; the largest value when the ORDER BY holds it itself.
  std::uint64_t score_item_index = 0;
  std::uint64_t limit = 0;
  bool descending = false;
  bool nulls_last = false;
};
std::optional<ScoredOrderLimit> match_scored_order_limit(const std::vector<Clause>& clauses,
                                                         std::size_t i, std::string_view function);

// Looks for `vector_score(...) IS NOT NULL` over the same call as `score_call` in `p`: either the
// whole predicate, or the last conjunct of an AND (only the right-hand side is followed). When
// found, `remainder` holds what is left of the predicate (nothing when the test was all of it).
struct ScoreNotNullStrip {
  bool found = false;
  std::optional<Predicate> remainder;
};
ScoreNotNullStrip strip_score_not_null(const Predicate& p, const Expression& score_call);

// The FusedOrderByTopK substitution for one clause list, without the pass-table plumbing.
// Returns whether anything changed.
bool fuse_order_by_top_k_clauses(std::vector<Clause>& clauses);

}  // namespace tovlex::cypher
