// EXISTS { } and COUNT { } answer alike for every row that binds the variables they name alike.
// Within one read-only statement each subquery's answers are remembered per such binding, so a
// subquery over rows that repeat their correlated nodes thousands of times runs once per node.
// A miss runs the subquery as before (deadline, cancel flag and budget included); an answer is
// remembered only when the evaluation succeeded. A subquery whose WHERE reads the row beside the
// patterns' own names (`n2 <> n4` beside `n3.name = 'x'`) first asks the patterns' own part alone,
// itself remembered per binding of the fewer names it reads: where that has no match, neither
// has the subquery, which is then not run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class CypherExecutor;
struct PatternMatch;

// The answer of `site` for `row`: the one remembered for the statement, or `evaluate()` (then
// remembered). Callable from any query thread; `evaluate` runs without a lock held.
bool remembered_exists(const CypherExecutor& exec, const Predicate::Exists& site,
                       const ResultRow& row, FunctionRef<bool()> evaluate);
Value remembered_count(const CypherExecutor& exec, const Expression::CountSubquery& site,
                       const ResultRow& row, FunctionRef<Value()> evaluate);

// The matches of pattern `index` of `site` seeded from `row`, where the statement keeps a memo:
// those remembered for how `row` binds the names the pattern reads (its variables and what its
// maps read), or `match()`'s, remembered while the site keeps fewer than a cap of matches. What
// the subquery's WHERE reads beside them is judged by the caller for each row. Null without a
// memo or for a subquery that draws random values: the caller then matches as before.
std::shared_ptr<const std::vector<PatternMatch>> remembered_matches(
    const CypherExecutor& exec, const Expression::CountSubquery& site, std::size_t index, const ResultRow& row,
    FunctionRef<std::vector<PatternMatch>()> match);

// What `make` derives from `site` alone for the statement `exec` runs (how it is matched, say,
// which may depend on what the statement's graph holds): made once per statement and subquery
// where the statement keeps a memo, and at every call otherwise.
std::shared_ptr<const void> remembered_derived(const CypherExecutor& exec, const Expression::CountSubquery& site,
                                               FunctionRef<std::shared_ptr<const void>()> make);

// Whether the statement `exec` runs keeps a memo: what remembered_derived makes then lasts for
// the whole statement, over a graph that does not change under it.
bool statement_keeps_memo(const CypherExecutor& exec);

// COUNT subqueries of one expression, its copies of one subquery told: made once, read by each
// SameRowAnswers over them.
struct SameRowSites {
  std::vector<const Expression::CountSubquery*> sites;
  // Per site, the answers' list it shares with its equal copies.
  std::vector<std::size_t> group;
  std::size_t groups = 0;

  // The sites of `sites` (see collect_steady_counts) where two are copies of one; none otherwise.
  static SameRowSites of(std::vector<const Expression::CountSubquery*> sites);
  bool empty() const noexcept { return sites.empty(); }
};

// While alive, the answers of the COUNT subqueries of `sites` for the rows of `rows` are kept for
// this thread beside the statement's memo: copies of one subquery read for one row (a weight an
// aggregate reads twice, several aggregates weighed alike) then ask the memo once per row. The
// subqueries and rows must outlive the scope unchanged; any other subquery or row (one an
// expression builds for a moment) is answered as before. Scopes nest.
class SameRowAnswers {
 public:
  SameRowAnswers(const SameRowSites& sites, std::span<const ResultRow* const> rows);
  ~SameRowAnswers();
  SameRowAnswers(const SameRowAnswers&) = delete;
  SameRowAnswers& operator=(const SameRowAnswers&) = delete;

  // The answer kept for `site` and `row`, or null; keep() keeps one (the memo's, for `memo`).
  const Value* find(const void* memo, const Expression::CountSubquery& site, const ResultRow& row);
  void keep(const void* memo, const Expression::CountSubquery& site, const ResultRow& row, const Value& answer);

  // The innermost scope of this thread, or null.
  static SameRowAnswers* current() noexcept;

 private:
  // The position of `row` among rows_ (looked for near the last one found), or nothing.
  std::optional<std::size_t> position_of(const ResultRow& row);
  // The answers' list of `site`, or nothing.
  std::optional<std::size_t> site_of(const Expression::CountSubquery& site) const;

  const SameRowSites& sites_;
  std::span<const ResultRow* const> rows_;
  std::vector<std::vector<std::optional<Value>>> answers_;
  const void* memo_ = nullptr;
  std::size_t cursor_ = 0;
  SameRowAnswers* outer_ = nullptr;
};

// The COUNT subqueries inside `e` whose answer for one row is the same at every evaluation
// (nothing in them draws a random value), appended to `out` once each.
void collect_steady_counts(const Expression& e, std::vector<const Expression::CountSubquery*>& out);

}  // namespace tovlex::cypher
