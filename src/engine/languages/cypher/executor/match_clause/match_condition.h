// A WHERE over the row a join would make, judged from the row and one match of the pattern it
// joins, without making the row.
//
// A join of a pattern to a row (a COUNT { } or a later MATCH from a bound node) judges its
// condition on each candidate: the row extended by one match. Copying the row and binding the
// match into it costs more than the condition itself when the condition is a comparison or two.
// Here the condition is split once into what reads the row alone and what reads the match:
// - a part that names no variable of the pattern is computed from the row alone, the first
//   time a candidate of that row needs it, and kept for the row's other candidates (a part
//   that draws random values is computed anew for each, as the plain evaluation does);
// - a property read of a node or relationship the match binds is taken from the match; where
//   the matches are shared between rows (remembered per seed), once per match;
// - the rest (comparisons, arithmetic, AND/OR/XOR/NOT, null tests, string tests and IN) is
//   computed per candidate by the value operations the evaluator uses, in its order: AND and
//   OR stop as soon as the left side decides, both operands of an operator are computed left
//   first. So every candidate gets the answer, and the same first failure, as the condition
//   evaluated on the joined row.
// A condition holding anything else over the pattern's variables (a function of them, a whole
// node, a path, a subquery, a list built from them) is not taken: compile() answers none and
// the caller makes the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/datatypes/value_compare.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

class MatchCondition {
 public:
  // `where` over rows that `elements` (one pattern) extends. The condition and the elements
  // must outlive the result. None where the condition reads the pattern's variables in a way
  // not judged here.
  static std::optional<MatchCondition> compile(const Predicate& where,
                                               const std::vector<PatternElement>& elements);

  // The condition's truth for `row` extended by `match` (one that agrees with the row). The
  // parts read from the row alone are kept while the same row comes again (a row at another
  // address resets them; call forget_row() before a row that may sit where the last one did).
  // `shared`, when given, is the list `match` belongs to, shared between rows: in a statement
  // that writes nothing, the match's own reads are then kept per match while the list lives.
  tovlex::Truth judge(const CypherExecutor& exec, const ResultRow& row, const PatternMatch& match,
                      const std::shared_ptr<const std::vector<PatternMatch>>& shared = nullptr);
  // The same for a match of one hop, given by its far node and its relationship, bound under
  // `far_name` and `edge_name` (either may be null) as the hop's walk binds them.
  tovlex::Truth judge_hop(const CypherExecutor& exec, const ResultRow& row, const std::string* far_name,
                          std::uint32_t far, const std::string* edge_name, const EdgeBinding& edge);
  void forget_row() noexcept { row_ = nullptr; }

  MatchCondition(MatchCondition&&) = default;
  MatchCondition& operator=(MatchCondition&&) = default;

 private:
  MatchCondition() = default;

  enum class Op : std::uint8_t {
    // values
    RowPart, MatchNodeRead, MatchEdgeRead, Constant, Add, Sub, Mul, Div, Mod, Concat, Negate,
    NullTest, NotNullTest, Condition,
    // conditions
    RowCondition, Compare, And, Or, Xor, Not, IsNull, IsNotNull, StartsWith, EndsWith, Contains,
    InList, InSet, InValue, LabelOf,
  };
  struct Step {
    Op op;
    ComparisonOp cmp = ComparisonOp::Equals;
    // Operands: step indices (a list's items run from `a` for `b` entries of `items_`).
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // The place kept for a row part (RowPart, RowCondition) or a match read; kNoPlace when the
    // part is computed each time.
    std::uint32_t place = kNoPlace;
    const Expression* expr = nullptr;
    const Predicate* pred = nullptr;
    const MembershipSet* set = nullptr;
    // A match read: the variable and the property (the label of LabelOf).
    const std::string* variable = nullptr;
    const std::string* property = nullptr;
  };
  static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;

  class Builder;

  const Value& value(std::uint32_t step, const CypherExecutor& exec);
  tovlex::Truth truth(std::uint32_t step, const CypherExecutor& exec);
  const Value& match_read(const Step& s, const CypherExecutor& exec);
  // What the candidate's match binds under `variable`: a node (into `node`), a relationship
  // (into `edge`), something else, or nothing.
  enum class Bound : std::uint8_t { None, Node, Edge, Other };
  Bound bound(const std::string& variable, const CypherExecutor& exec, std::uint32_t& node, EdgeBinding& edge) const;

  std::vector<Step> steps_;
  std::vector<std::uint32_t> items_;
  std::uint32_t root_ = 0;
  // Per step, the value it computed last (the operands of the step above it).
  std::vector<Value> scratch_;
  // The row parts of the current row: values and truths, and whether each is known yet.
  std::vector<Value> row_values_;
  std::vector<tovlex::Truth> row_truths_;
  std::vector<std::uint8_t> row_known_;
  std::uint32_t row_places_ = 0;
  std::uint32_t match_places_ = 0;
  // The candidate being judged.
  const ResultRow* row_ = nullptr;
  // A match of the pattern, or (where null) a hop.
  const PatternMatch* match_ = nullptr;
  const std::string* hop_far_name_ = nullptr;
  std::uint32_t hop_far_ = 0;
  const std::string* hop_edge_name_ = nullptr;
  const EdgeBinding* hop_edge_ = nullptr;
  // The match reads kept per match of a shared list: one entry per list. The list is watched,
  // not kept: once its owner lets it go, the entry is stale (and the address of a list that is
  // watched is never another list's while the entry lives).
  struct SharedReads {
    std::weak_ptr<const std::vector<PatternMatch>> list;
    std::vector<Value> values;
    std::vector<std::uint8_t> known;
  };
  absl::flat_hash_map<const void*, std::unique_ptr<SharedReads>> shared_reads_;
  const void* last_list_ = nullptr;
  SharedReads* last_shared_ = nullptr;
  SharedReads* current_shared_ = nullptr;
  // The entries when stale ones were last dropped.
  std::size_t swept_at_ = 16;
  std::size_t match_index_ = 0;
};

}  // namespace tovlex::cypher
