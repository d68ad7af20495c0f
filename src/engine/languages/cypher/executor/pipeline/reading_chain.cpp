#include "engine/languages/cypher/executor/pipeline/reading_chain.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"
#include "engine/languages/cypher/executor/chunked_array.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/built_items.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/fused/fused_aggregates.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/optional_match.h"
#include "engine/languages/cypher/executor/match_clause/with_clause.h"
#include "engine/languages/cypher/executor/expression/node_check_memo.h"
#include "engine/languages/cypher/executor/match_clause/where_clause.h"
#include "engine/languages/cypher/executor/match_clause/where_fast_paths.h"
#include "engine/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "engine/languages/cypher/executor/pipeline/ordering.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/pipeline/streamed_with.h"
#include "engine/languages/cypher/executor/fused/weighted_top_k.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"

namespace tovlex::cypher::pipeline {
namespace {

// A RETURN DISTINCT whose items are evaluated row by row (no aggregate, window, `*` or HAVING)
// and are not all bare variables (those are deduplicated by their nodes before any value is
// made).
bool streamable_distinct(const Clause& clause) {
  const auto* r = clause.as<Clause::Return>();
  if (r == nullptr || !r->clause.distinct || r->clause.having || r->clause.items.empty()) {
    return false;
  }
  bool all_variables = true;
  for (const ReturnItem& item : r->clause.items) {
    if (item.expression.is<Expression::Star>() ||
        item.expression.is<Expression::WindowFunction>() ||
        executor::expression_contains_aggregate(item.expression)) {
      return false;
    }
    all_variables = all_variables && item.expression.is<Expression::Variable>();
  }
  return !all_variables;
}

// A WITH DISTINCT whose items are evaluated row by row (no aggregate, window or `*`).
bool streamable_distinct_with(const Clause& clause) {
  const auto* w = clause.as<Clause::With>();
  if (w == nullptr || !w->clause.distinct || w->clause.items.empty()) return false;
  return std::none_of(w->clause.items.begin(), w->clause.items.end(), [](const ReturnItem& item) {
    return item.expression.is<Expression::Star>() ||
           item.expression.is<Expression::WindowFunction>() ||
           executor::expression_contains_aggregate(item.expression);
  });
}

// An OPTIONAL MATCH that may take its rows one by one: it joins rows (no shortest path) and has
// no hint of a road of its own.
bool streamable_optional(const Clause& clause) {
  const auto* o = clause.as<Clause::OptionalMatch>();
  return o != nullptr && !o->clause.patterns.empty() && optional_match_joins_rows(o->clause) &&
         !o->clause.limit_hint && !o->clause.distinct_node_hint && !o->clause.distinct_limit_hint;
}

// A WHERE the chain may judge row by row: the WHERE step judges it so too, each row alone and in
// order, when no index prefilter and no spatial or distance road of its own takes part of it. A
// failure of it is then met on the same row; the chain stops the WHERE and the steps after it
// there, and one of an earlier clause, which the built rows would meet first, still comes first.
bool streamable_where(const CypherExecutor& exec, const Clause& clause) {
  const auto* w = clause.as<Clause::Where>();
  if (w == nullptr) return false;
  const Predicate& where = w->clause.predicate;
  if (joinable_where_filter(where)) return true;
  std::vector<EqualityCondition> equalities;
  collect_equality_conditions(where, equalities);
  std::vector<InListCondition> lists;
  collect_in_list_conditions(where, lists);
  if (!equalities.empty() || !lists.empty()) return false;
  const std::optional<Predicate> folded = fold_constant_predicate(exec, where);
  return !folded || (!match_spatial_contains(*folded) && !match_distance_filter(*folded));
}

bool binds_name(const ResultRow& row, const std::string& name) {
  return row.node_binding(name).has_value() || row.edge_binding(name) != nullptr ||
         row.path_binding(name) != nullptr || row.projected_value(name) != nullptr;
}

// What the lead hands on: every row with its weight, consecutive rows alike in `needed` (sorted)
// allowed to come as one when `needed` is given.
using LeadRun = std::function<void(const std::vector<std::string>* needed,
                                   const WeightedRowVisitor& visit)>;

// The chain runs its lead once: each row is let go once it is visited, so what a consumer keeps
// of the rows (copies of the distinct ones, say) takes the place they held.
LeadRun lead_of_rows(CypherExecutor& exec, std::shared_ptr<RowSet> rows) {
  auto ran = std::make_shared<bool>(false);
  return [&exec, rows, ran](const std::vector<std::string>*, const WeightedRowVisitor& visit) {
    TOVLEX_CHECK(!*ran, "the rows of a chain's lead are handed on once");
    *ran = true;
    std::uint64_t step = 0;
    for (ResultRow& row : rows->rows) {
      check_loop_limits(exec, step++);
      visit(row, 1);
      row = ResultRow();
    }
  };
}

LeadRun lead_of_stream(std::shared_ptr<RowStream> stream) {
  return [stream](const std::vector<std::string>* needed, const WeightedRowVisitor& visit) {
    if (needed != nullptr && stream->weighted_visit) {
      stream->weighted_visit(*needed, visit);
    } else if (stream->visit) {
      stream->visit([&](const ResultRow& row) { visit(row, 1); });
    } else {
      while (std::optional<ResultRow> row = stream->next()) visit(*row, 1);
    }
  };
}

// Thrown by a consumer that has all the rows it reads: the chain stops making rows.
struct EnoughRows {};

// One step after the lead: a WHERE, an OPTIONAL MATCH or an UNWIND.
struct Step {
  std::optional<Predicate> filter;
  const UnwindClause* unwind = nullptr;
  // A MATCH joined to each incoming row in turn.
  const MatchClause* match = nullptr;
  // The filter's parts that read one node, answered once per node; made at the first row, once
  // the steps hold still.
  std::optional<NodeCheckMemo> memo;
  const MatchClause* optional = nullptr;
  std::unique_ptr<OptionalRowJoin> join;
  // What the step reads of its incoming rows, and the variables its patterns name.
  NameSet reads;
  std::vector<std::string> pattern_names;
  // The pattern names a later step or the consumer reads: while the incoming row binds them all,
  // the step's rows differ only in what nothing reads, and are counted instead of made.
  std::vector<std::string> read_later;
  std::uint64_t produced = 0;
  // Whether the step calls something volatile (rand() in its condition, say): each of equal
  // incoming rows then draws its own value, and is taken alone.
  bool draws = false;
};

class Chain {
 public:
  Chain(CypherExecutor& exec, LeadRun lead) : exec_(exec), lead_(std::move(lead)) {}
  CypherExecutor& exec() const { return exec_; }

  // The stream of the lead, where the chain has one (a MATCH).
  void set_lead_stream(std::shared_ptr<RowStream> stream) { lead_stream_ = std::move(stream); }
  // The lead's visit in any order, where the chain has no step of its own to keep in order.
  const std::function<void(const std::vector<std::string>&, const WeightedRowVisitor&)>* unordered_lead() const {
    if (!steps_.empty() || lead_stream_ == nullptr || !lead_stream_->unordered_visit) return nullptr;
    return &lead_stream_->unordered_visit;
  }
  const RowStream* keyed_lead() const {
    return steps_.empty() && lead_stream_ != nullptr && lead_stream_->keyed_visit ? lead_stream_.get() : nullptr;
  }

  void add_where(const Predicate& where) {
    Step step;
    std::optional<Predicate> folded = fold_constant_predicate(exec_, where);
    step.filter = folded ? std::move(*folded) : where;
    step.draws = predicate_calls_volatile(where);
    collect_predicate_variables(where, step.reads);
    steps_.push_back(std::move(step));
  }

  void add_optional(const Clause& optional) {
    const MatchClause& clause = optional.as<Clause::OptionalMatch>()->clause;
    Step step;
    step.optional = &clause;
    NameSet names;
    collect_pattern_variables(clause.patterns, names);
    for (const PathAssignment& a : clause.path_assignments) names.insert(a.variable);
    step.reads = names;
    collect_clause_read_variables(optional, step.reads);
    if (clause.where_clause) collect_predicate_variables(clause.where_clause->predicate, step.reads);
    step.pattern_names.assign(names.begin(), names.end());
    step.draws = clauses_may_vary(std::vector<Clause>{optional}, 0, 1);
    steps_.push_back(std::move(step));
  }

  void add_unwind(const Clause& unwind) {
    Step step;
    step.unwind = &unwind.as<Clause::Unwind>()->clause;
    collect_expression_variables(step.unwind->expression, step.reads);
    step.pattern_names.push_back(step.unwind->alias);
    step.draws = clauses_may_vary(std::vector<Clause>{unwind}, 0, 1);
    steps_.push_back(std::move(step));
  }

  void add_match(const Clause& later) {
    Step step;
    step.match = &later.as<Clause::Match>()->clause;
    collect_clause_read_variables(later, step.reads);
    NameSet names;
    collect_pattern_variables(step.match->patterns, names);
    for (const PathAssignment& a : step.match->path_assignments) names.insert(a.variable);
    step.reads.insert(names.begin(), names.end());
    step.pattern_names.assign(names.begin(), names.end());
    step.draws = clauses_may_vary(std::vector<Clause>{later}, 0, 1);
    steps_.push_back(std::move(step));
  }

  // Runs the chain, handing the consumer's rows to `visit`; `needed` as for the lead (null: every
  // row comes alone).
  void run(const std::vector<std::string>* needed, const WeightedRowVisitor& visit) {
    visit_ = &visit;
    weighted_ = needed != nullptr;
    // What each step's rows must keep telling apart: what the consumer and every later step read.
    NameSet later;
    if (needed != nullptr) later.insert(needed->begin(), needed->end());
    for (std::size_t k = steps_.size(); k-- > 0;) {
      Step& step = steps_[k];
      step.read_later.clear();
      for (const std::string& name : step.pattern_names) {
        if (!weighted_ || later.contains(name)) step.read_later.push_back(name);
      }
      later.insert(step.reads.begin(), step.reads.end());
      if (step.optional != nullptr && !step.join) {
        step.join = std::make_unique<OptionalRowJoin>(exec_, *step.optional);
      }
    }
    const std::vector<std::string> lead_needed(later.begin(), later.end());
    failed_at_ = std::numeric_limits<std::size_t>::max();
    failure_ = nullptr;
    lead_(weighted_ ? &lead_needed : nullptr,
          [&](const ResultRow& row, std::uint64_t weight) { pass(0, row, weight); });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Hands a row to step `k` (the consumer past the last step). A failure there stops that step
  // and those after it; the earlier ones run on, so that one of theirs, which the ordinary road
  // meets first, is the one thrown.
  void pass(std::size_t k, const ResultRow& row, std::uint64_t weight) {
    if (k >= failed_at_) return;
    try {
      if (k == steps_.size()) {
        (*visit_)(row, weight);
      } else {
        take(k, row, weight);
      }
    } catch (const EnoughRows&) {
      throw;
    } catch (...) {
      if (k < failed_at_) {
        failed_at_ = k;
        failure_ = std::current_exception();
      }
    }
  }

  void take(std::size_t k, const ResultRow& row, std::uint64_t weight) {
    Step& step = steps_[k];
    if (step.draws && weight > 1) {
      for (std::uint64_t copy = 0; copy < weight && k < failed_at_; ++copy) take(k, row, 1);
      return;
    }
    if (step.unwind != nullptr) {
      unwind(k, step, row, weight);
      return;
    }
    if (step.match != nullptr) {
      // The rows the MATCH makes of this row, in the order the join over all rows makes them;
      // each of `weight` equal rows makes the same ones.
      RowSet one;
      one.rows.push_back(row);
      RowStream joined = stream_match_join(exec_, *step.match, std::move(one));
      auto on = [&](const ResultRow& out) {
        check_loop_limits(exec_, step.produced++);
        if (k < failed_at_) pass(k + 1, out, weight);
      };
      if (joined.visit) {
        joined.visit(on);
      } else {
        while (std::optional<ResultRow> out = joined.next()) on(*out);
      }
      return;
    }
    if (step.filter) {
      if (!step.memo) step.memo.emplace(exec_, *step.filter);
      const Truth truth = step.memo->judge(exec_, *step.filter, row);
      if (truth.has_value() && *truth) pass(k + 1, row, weight);
      return;
    }
    const std::uint64_t before = step.produced;
    // Rows told apart by nothing read later (and carrying no binding anything reads) are counted.
    const bool counted = weighted_ && std::all_of(step.read_later.begin(), step.read_later.end(),
                                     [&](const std::string& name) { return binds_name(row, name); });
    if (counted) {
      const std::uint64_t peak = step.join->count(row, step.produced);
      const std::uint64_t made = step.produced - before;
      repeat(step, before, made, peak, weight);
      std::uint64_t weighed = 0;
      if (__builtin_mul_overflow(weight, made, &weighed)) {
        charge_row_budget(budget_of(exec_), kRowSafetyCeiling, 1, "OPTIONAL MATCH");
      }
      if (weighed > 0) pass(k + 1, row, weighed);
      return;
    }
    if (weight == 1) {
      step.join->visit(row, step.produced, [&](ResultRow& out) { pass(k + 1, out, 1); });
      return;
    }
    // Each of the equal incoming rows makes the same rows, in turn.
    std::vector<ResultRow> made_rows;
    const std::uint64_t peak = step.join->extend(
        row, step.produced, [&](ResultRow& out) { made_rows.push_back(std::move(out)); });
    repeat(step, before, made_rows.size(), peak, weight);
    for (std::uint64_t copy = 0; copy < weight; ++copy) {
      for (const ResultRow& out : made_rows) pass(k + 1, out, 1);
    }
  }

  // One row per element of the unwound value, as the UNWIND step makes them, each handed on as
  // it is made (one row in turn, the alias bound to each element). Where nothing later reads
  // the alias, the elements of one row only count: the row goes on once, weighing them all.
  void unwind(std::size_t k, Step& step, const ResultRow& row, std::uint64_t weight) {
    const UnwindClause& clause = *step.unwind;
    Value value = exec_.evaluate_expression(clause.expression, row);
    if (value.is_null()) return;
    std::vector<std::string_view> pieces;
    std::size_t n = 1;
    if (value.is_list()) {
      n = value.as_list().size();
    } else if (value.is_string() && looks_like_list_text(value.as_str())) {
      pieces = split_list_text(value.as_str());
      n = pieces.size();
    }
    if (n == 0) return;
    charge_work_units(budget_of(exec_), n, "UNWIND");
    if (weighted_ && step.read_later.empty()) {
      std::uint64_t weighed = 0;
      if (__builtin_mul_overflow(weight, std::uint64_t{n}, &weighed)) {
        charge_row_budget(budget_of(exec_), kRowSafetyCeiling, 1, "UNWIND");
      }
      check_loop_limits(exec_, step.produced++);
      pass(k + 1, row, weighed);
      return;
    }
    ResultRow scratch = row;
    for (std::size_t i = 0; i < n && k < failed_at_; ++i) {
      check_loop_limits(exec_, step.produced++);
      if (value.is_list()) {
        scratch.bind_value(clause.alias, value.as_list()[i]);
      } else if (!pieces.empty()) {
        scratch.bind_value(clause.alias, list_text_element(pieces[i]));
      } else {
        scratch.bind_value(clause.alias, value);
      }
      pass(k + 1, scratch, weight);
    }
  }

  // Counts the rows `weight - 1` more equal incoming rows make after the one extended (which
  // made `made` rows, holding at most `peak` at once, from `before`), failing where the
  // ordinary road's count would.
  void repeat(Step& step, std::uint64_t before, std::uint64_t made, std::uint64_t peak,
              std::uint64_t weight) {
    if (weight <= 1) return;
    std::uint64_t more = 0;
    std::uint64_t top = 0;
    if (__builtin_mul_overflow(weight - 1, made, &more) ||
        __builtin_add_overflow(before, more, &top) || __builtin_add_overflow(top, peak, &top) ||
        top > kRowSafetyCeiling) {
      charge_row_budget(budget_of(exec_), kRowSafetyCeiling, 1, "OPTIONAL MATCH");
    }
    step.produced += more;
  }

  CypherExecutor& exec_;
  LeadRun lead_;
  std::shared_ptr<RowStream> lead_stream_;
  std::vector<Step> steps_;
  const WeightedRowVisitor* visit_ = nullptr;
  bool weighted_ = false;
  std::size_t failed_at_ = std::numeric_limits<std::size_t>::max();
  std::exception_ptr failure_;
};

// The chain as a stream for the streaming aggregation (which visits it once).
RowStream stream_of(std::shared_ptr<Chain> chain) {
  RowStream out;
  out.weighted_visit = [chain](const std::vector<std::string>& needed,
                               const WeightedRowVisitor& visit) { chain->run(&needed, visit); };
  if (chain->unordered_lead() != nullptr) {
    out.unordered_visit = [chain](const std::vector<std::string>& needed, const WeightedRowVisitor& visit) {
      (*chain->unordered_lead())(needed, visit);
    };
  }
  if (chain->keyed_lead() != nullptr) {
    out.keyed_visit = [chain](const std::vector<std::string>& needed, const std::vector<std::string>& keys,
                              const WeightedRowVisitor& visit) { chain->keyed_lead()->keyed_visit(needed, keys, visit); };
  }
  out.visit = [chain](const RowVisitor& visit) {
    chain->run(nullptr, [&](const ResultRow& row, std::uint64_t) { visit(row); });
  };
  out.next = [chain, rows = std::optional<std::vector<ResultRow>>(),
              next = std::size_t{0}]() mutable -> std::optional<ResultRow> {
    if (!rows) {
      rows.emplace();
      chain->run(nullptr, [&](const ResultRow& row, std::uint64_t) {
        charge_row_budget(budget_of(chain->exec()), rows->size(), 1, "streaming pipeline");
        rows->push_back(row);
      });
    }
    if (next >= rows->size()) return std::nullopt;
    return std::move((*rows)[next++]);
  };
  return out;
}

std::vector<std::string> sorted_names(const NameSet& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// `needed`, by which the chain may hand on equal rows as one, or none where the consumer (the
// clause that reads the chain's rows) calls something volatile: rand() in an item or a sort key
// draws a value of its own for each row, so rows alike in every name still differ there.
const std::vector<std::string>* runs_alike_in(const std::vector<std::string>& needed, const Clause& consumer) {
  return clauses_may_vary(std::vector<Clause>{consumer}, 0, 1) ? nullptr : &needed;
}

StreamedReads fold_into_top_k(CypherExecutor& exec, const std::vector<Clause>& clauses,
                              const Clause::FusedOrderByTopK& top, Chain& chain, std::size_t at) {
  NameSet read;
  for (const ReturnItem& item : top.return_clause.items) {
    collect_expression_variables(item.expression, read);
  }
  for (const FusedSortKey& key : top.sort_keys) collect_expression_variables(key.expression, read);
  if (top.row_weight) {
    collect_expression_variables(*top.row_weight, read);
    const std::vector<std::string> needed = sorted_names(read);
    WeightedTopKProjection heap(exec, top.return_clause.items, top.sort_keys, top.limit);
    chain.run(runs_alike_in(needed, Clause(top)), [&](const ResultRow& row, std::uint64_t weight) {
      const std::uint64_t own = row_weight_of(exec, *top.row_weight, row);
      const std::uint64_t both = own != 0 && weight > top.limit / own ? top.limit : own * weight;
      heap.offer(row, both);
    });
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    if (heap.offered() > 0) record_exact_orderings(exec, top.sort_keys);
    return StreamedReads{std::move(heap).finish(), at};
  }
  TopKProjection heap(exec, top.return_clause.items, top.sort_keys, top.limit);
  const std::vector<std::string> needed = sorted_names(read);
  // Equal rows past the limit cannot change what the heap keeps.
  chain.run(runs_alike_in(needed, Clause(top)), [&](const ResultRow& row, std::uint64_t weight) {
    const std::uint64_t offers = std::min<std::uint64_t>(weight, top.limit);
    for (std::uint64_t k = 0; k < offers; ++k) heap.offer(row);
  });
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (heap.offered() > 0) record_exact_orderings(exec, top.sort_keys);
  // A SKIP of a literal count right after the top-k (whose limit counts the skipped rows too)
  // is done here: the rows it drops are never projected.
  if (const std::optional<std::uint64_t> skip = literal_skip_after(clauses, at)) {
    return StreamedReads{std::move(heap).finish(*skip), at + 1};
  }
  return StreamedReads{std::move(heap).finish(), at};
}

// The first row of each distinct list of the items' values, as they come, each item evaluated on
// every row as the projection would (a failing one fails the step). With `nodes_by_node`, an
// item that is a variable bound to a node is told apart by the node (the equality of node
// values) without its value being made. The RETURN or WITH at `at` then runs over the kept rows,
// which keep the order of the first ones. The values of each new list are kept until the last
// row, so what they hold that no other copy shares (a text built for the row) is charged as the
// projection charges the rows it keeps.
StreamedReads fold_into_first_of_each(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                                      bool nodes_by_node, Chain& chain, std::size_t at) {
  std::vector<Expression> folded;
  folded.reserve(items.size());
  NameSet read;
  for (const ReturnItem& item : items) {
    folded.push_back(fold_constant_expression(exec, item.expression));
    collect_expression_variables(item.expression, read);
  }
  const std::vector<std::string> needed = sorted_names(read);
  const CypherExecutor& reader = exec;
  // The keys seen lie one after another in one chunked array (key i at [starts[i],
  // starts[i + 1])), and the set holds key positions: no list per key, and nothing moved as the
  // keys grow. A row's key is written at the end, and taken back when an equal one is there.
  // With `nodes_by_node` each item of a key also has its kind (kinds[i * items + k]): a value,
  // a node by its index, or a relationship by its index and ends. The same entity is then the
  // same key, and a value never equals an entity.
  enum : std::uint8_t { kValue = 0, kNode = 1, kRelationship = 2 };
  const std::size_t n_items = folded.size();
  ChunkedArray<Value> keys;
  ChunkedArray<std::uint8_t> kinds;
  ChunkedArray<std::uint32_t> starts;
  starts.push_back(0);
  struct KeyParts {
    const ChunkedArray<Value>* keys;
    const ChunkedArray<std::uint8_t>* kinds;
    const ChunkedArray<std::uint32_t>* starts;
    std::size_t n_items;
    bool kinded;
  };
  const KeyParts parts{&keys, &kinds, &starts, n_items, nodes_by_node};
  struct KeyHash {
    const KeyParts* p;
    std::size_t operator()(std::uint32_t i) const noexcept {
      FxHasher h;
      if (p->kinded) {
        for (std::size_t k = 0; k < p->n_items; ++k) h.write_u64((*p->kinds)[i * p->n_items + k]);
      }
      for (std::uint32_t j = (*p->starts)[i]; j < (*p->starts)[i + 1]; ++j) (*p->keys)[j].hash_fx(h);
      return static_cast<std::size_t>(h.finish());
    }
  };
  struct KeyEq {
    const KeyParts* p;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept {
      const std::uint32_t x = (*p->starts)[a];
      const std::uint32_t y = (*p->starts)[b];
      const std::uint32_t n = (*p->starts)[a + 1] - x;
      if ((*p->starts)[b + 1] - y != n) return false;
      if (p->kinded) {
        for (std::size_t k = 0; k < p->n_items; ++k) {
          if ((*p->kinds)[a * p->n_items + k] != (*p->kinds)[b * p->n_items + k]) return false;
        }
      }
      for (std::uint32_t j = 0; j < n; ++j) {
        if (!((*p->keys)[x + j] == (*p->keys)[y + j])) return false;
      }
      return true;
    }
  };
  absl::flat_hash_set<std::uint32_t, KeyHash, KeyEq> seen(0, KeyHash{&parts}, KeyEq{&parts});
  // The kept rows grow by chunks too, and are moved once into the rows handed on.
  ChunkedArray<ResultRow> kept_rows;
  KeptItems held;
  ReturnClause consumer;
  consumer.items = items;
  chain.run(runs_alike_in(needed, Clause(Clause::Return{std::move(consumer)})), [&](const ResultRow& row, std::uint64_t) {
    ChunkedArray<Value>& key = keys;
    const std::size_t key_start = keys.size();
    for (std::size_t k = 0; k < folded.size(); ++k) {
      if (!nodes_by_node) {
        key.push_back(reader.evaluate_expression(folded[k], row));
        continue;
      }
      const auto* v = items[k].expression.as<Expression::Variable>();
      std::optional<std::uint32_t> node;
      const EdgeBinding* edge = nullptr;
      if (v != nullptr && row.projected_value(v->name) == nullptr) {
        node = row.node_binding(v->name);
        if (!node) edge = row.edge_binding(v->name);
      }
      if (edge != nullptr) {
        kinds.push_back(kRelationship);
        key.push_back(Value::int64(edge->edge));
        key.push_back(Value::int64(edge->source));
        key.push_back(Value::int64(edge->target));
      } else if (node) {
        kinds.push_back(kNode);
        key.push_back(Value::int64(*node));
      } else {
        kinds.push_back(kValue);
        key.push_back(reader.evaluate_expression(folded[k], row));
      }
    }
    TOVLEX_CHECK(keys.size() <= std::numeric_limits<std::uint32_t>::max(),
                 "too many distinct rows");
    const auto at = static_cast<std::uint32_t>(starts.size() - 1);
    starts.push_back(static_cast<std::uint32_t>(keys.size()));
    if (seen.contains(at)) {
      keys.truncate(key_start);
      if (nodes_by_node) kinds.truncate(kinds.size() - n_items);
      starts.pop_back();
      return;
    }
    std::uint64_t own = 0;
    for (std::size_t j = key_start; j < keys.size(); ++j) own += held_by_this_copy(keys[j]);
    if (own != 0) held.charge(budget_of(exec), own, "projection");
    seen.insert(at);
    charge_row_budget(budget_of(exec), kept_rows.size(), 1, "streaming pipeline");
    kept_rows.push_back(row);
  });
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  // The keys are let go before the rows move: the two are never held twice.
  seen = decltype(seen)(0, KeyHash{&parts}, KeyEq{&parts});
  keys.clear();
  kinds.clear();
  starts.clear();
  RowSet kept;
  kept_rows.move_into(kept.rows);
  return StreamedReads{std::move(kept), at - 1};
}

// The OPTIONAL MATCH count aggregate over the chain's rows as they come, rows alike in what it
// reads (the pattern's names, what its conditions and the items read) coming as one.
StreamedReads fold_into_optional_count(CypherExecutor& exec,
                                       const Clause::FusedOptionalMatchAggregate& fused,
                                       Chain& chain, std::size_t at) {
  fused_aggregate_precheck(exec, kFusedOptionalMatchAggregateStage);
  OptionalCountAggregate fold(exec, fused);
  NameSet read;
  collect_pattern_variables(fused.match_clause.patterns, read);
  collect_clause_read_variables(Clause(Clause::OptionalMatch{fused.match_clause}), read);
  for (const ReturnItem& item : fused.with_clause.items) {
    collect_expression_variables(item.expression, read);
  }
  if (fused.with_clause.where_clause) {
    collect_predicate_variables(fused.with_clause.where_clause->predicate, read);
  }
  const std::vector<std::string> needed = sorted_names(read);
  chain.run(runs_alike_in(needed, Clause(fused)), [&](const ResultRow& row, std::uint64_t weight) { fold.add(row, weight); });
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  return StreamedReads{std::move(fold).finish(), at};
}

// A WITH whose WHERE keeps some of the rows, its items evaluated row by row (no DISTINCT,
// aggregate, window or `*`), where the streamed order of evaluation fails as the ordinary road
// does: the projection evaluates every row's items before the WHERE judges any row, so at most
// one of the two may fail.
bool streamable_filtering_with(const CypherExecutor& exec, const Clause& clause) {
  const auto* w = clause.as<Clause::With>();
  if (!exec.streaming || w == nullptr || w->clause.distinct || !w->clause.where_clause ||
      w->clause.items.empty()) {
    return false;
  }
  bool items_may_fail = false;
  for (const ReturnItem& item : w->clause.items) {
    if (item.expression.is<Expression::Star>() || item.expression.is<Expression::WindowFunction>() ||
        executor::expression_contains_aggregate(item.expression)) {
      return false;
    }
    items_may_fail = items_may_fail || expression_may_fail(item.expression);
  }
  return !items_may_fail || !predicate_may_fail(w->clause.where_clause->predicate);
}

// What a row binds to `names`, as values that are equal exactly when the bindings are (a node
// by its index, a relationship by its index and ends, anything else by its value); false when a
// name is bound to a path, which is not told apart here.
bool binding_key(const ResultRow& row, const std::vector<std::string>& names, std::vector<Value>& key) {
  key.clear();
  for (const std::string& name : names) {
    if (const Value* v = row.projected_value(name)) {
      key.push_back(Value::int64(0));
      key.push_back(*v);
    } else if (std::optional<std::uint32_t> node = row.node_binding(name)) {
      key.push_back(Value::int64(1));
      key.push_back(Value::int64(*node));
    } else if (const EdgeBinding* edge = row.edge_binding(name)) {
      key.push_back(Value::int64(2));
      key.push_back(Value::int64(edge->edge));
      key.push_back(Value::int64(edge->source));
      key.push_back(Value::int64(edge->target));
    } else if (row.path_binding(name) != nullptr) {
      return false;
    } else {
      key.push_back(Value::int64(3));
    }
  }
  return true;
}

// The WITH at `at` over the chain's rows as they come: each row is judged by the WHERE on its
// projected values, and only a row it keeps is projected as the ordinary road projects it and
// held, with its weight. The rows kept count against the row ceiling as they come (a row
// weighing `n` as `n` rows), and are made as that many copies once all have passed it; the rows
// the join streams past do not count. Consecutive rows alike in what the clause reads give the same
// row (nothing it calls is volatile then), so each run of them is judged once. A clause that
// calls something volatile runs as the ordinary road does, on each row alone.
class FilteringWith {
 public:
  FilteringWith(CypherExecutor& exec, const Clause& tail)
      : exec_(exec),
        with_(tail.as<Clause::With>()->clause),
        label_(executor::clause_operator_label(tail)),
        where_(folded_where(exec, with_.where_clause->predicate)) {
    NameSet read;
    for (const ReturnItem& item : with_.items) collect_expression_variables(item.expression, read);
    collect_predicate_variables(with_.where_clause->predicate, read);
    needed_ = sorted_names(read);
    alike_ = runs_alike_in(needed_, tail);
    for (const ReturnItem& item : with_.items) {
      folded_.push_back(fold_constant_expression(exec, item.expression));
      aliases_.push_back(item.alias ? *item.alias : expression_to_text(item.expression));
    }
    renames_ = with_rename_list(with_.items);
    kept_ = execute_with(exec, with_, RowSet{});
  }

  const std::vector<std::string>* alike() const { return alike_; }

  static Predicate folded_where(const CypherExecutor& exec, const Predicate& where) {
    std::optional<Predicate> folded = fold_constant_predicate(exec, where);
    return folded ? std::move(*folded) : where;
  }

  void take(const ResultRow& row, std::uint64_t weight) {
    const bool keyed = alike_ != nullptr && binding_key(row, needed_, key_);
    if (!(keyed && last_known_ && key_ == last_key_)) {
      last_kept_.reset();
      if (alike_ == nullptr || judged_true(row)) {
        RowSet one;
        one.rows.push_back(row);
        RowSet out = execute_with(exec_, with_, std::move(one));
        if (!out.rows.empty()) {
          last_kept_ = std::move(out.rows.front());
          charge_held(*last_kept_);
        }
        fresh_run_ = true;
      }
      last_known_ = keyed;
      if (keyed) std::swap(last_key_, key_);
    }
    if (!last_kept_) return;
    charge_row_budget(budget_of(exec_), total_, weight, label_);
    total_ += weight;
    if (!fresh_run_ && !runs_.empty()) {
      runs_.back().second += weight;
      return;
    }
    runs_.emplace_back(*last_kept_, weight);
    fresh_run_ = false;
  }

  RowSet finish() && {
    kept_.rows.reserve(total_);
    for (auto& [row, weight] : runs_) {
      for (std::uint64_t k = 1; k < weight; ++k) kept_.rows.push_back(row);
      kept_.rows.push_back(std::move(row));
    }
    return std::move(kept_);
  }

 private:
  // The rows kept are all held until the last one: what a kept row's values hold that no other
  // copy shares (a text built for it) is charged as the projection charges the rows it keeps.
  // The copies of a run share what the first holds.
  void charge_held(const ResultRow& row) {
    std::uint64_t own = 0;
    for (const auto& binding : row.projected) own += held_by_this_copy(binding.value);
    if (own != 0) held_.charge(budget_of(exec_), own, "projection");
  }

  // The WHERE on the row's projection: a variable the row binds to an entity passed on as its
  // binding, every other item as its value.
  bool judged_true(const ResultRow& row) {
    scratch_.nodes = row.nodes;
    scratch_.edges = row.edges;
    scratch_.paths = row.paths;
    scratch_.projected.clear();
    for (std::size_t i = 0; i < folded_.size(); ++i) {
      const auto* v = folded_[i].as<Expression::Variable>();
      if (v != nullptr && row.projected_value(v->name) == nullptr &&
          (row.node_binding(v->name) || row.edge_binding(v->name) != nullptr || row.path_binding(v->name) != nullptr)) {
        continue;
      }
      set_named_value(scratch_.projected, aliases_[i], exec_.evaluate_expression(folded_[i], row));
    }
    rescope_bindings(scratch_, renames_);
    const Truth truth = exec_.evaluate_predicate(where_, scratch_);
    return truth.has_value() && *truth;
  }

  CypherExecutor& exec_;
  const WithClause& with_;
  std::string label_;
  Predicate where_;
  std::vector<std::string> needed_;
  const std::vector<std::string>* alike_ = nullptr;
  std::vector<Expression> folded_;
  std::vector<std::string> aliases_;
  RenameList renames_;
  RowSet kept_;
  ResultRow scratch_;
  std::vector<Value> key_;
  std::vector<Value> last_key_;
  bool last_known_ = false;
  std::optional<ResultRow> last_kept_;
  // The rows kept, each with its weight; whether last_kept_ is not yet among them.
  std::vector<std::pair<ResultRow, std::uint64_t>> runs_;
  bool fresh_run_ = false;
  std::uint64_t total_ = 0;
  KeptItems held_;
};

StreamedReads fold_into_filtering_with(CypherExecutor& exec, const Clause& tail, Chain& chain, std::size_t at) {
  FilteringWith with(exec, tail);
  chain.run(with.alike(), [&](const ResultRow& row, std::uint64_t weight) { with.take(row, weight); });
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  return StreamedReads{std::move(with).finish(), at};
}

// How many rows a RETURN or WITH at `at` that projects each row alone (no DISTINCT, aggregate,
// window, HAVING or WHERE of its own) reads of its incoming rows, when a literal SKIP and LIMIT
// right after it read only its first ones: the skipped and the kept rows.
std::optional<std::uint64_t> rows_read_by_limit(const std::vector<Clause>& clauses, std::size_t at) {
  const std::vector<ReturnItem>* items = nullptr;
  if (const auto* r = clauses[at].as<Clause::Return>()) {
    if (r->clause.distinct || r->clause.having) return std::nullopt;
    items = &r->clause.items;
  } else if (const auto* w = clauses[at].as<Clause::With>()) {
    if (w->clause.distinct || w->clause.where_clause) return std::nullopt;
    items = &w->clause.items;
  } else {
    return std::nullopt;
  }
  for (const ReturnItem& item : *items) {
    if (item.expression.is<Expression::WindowFunction>() ||
        executor::expression_contains_aggregate(item.expression)) {
      return std::nullopt;
    }
  }
  return rows_read_after_order_by(clauses, at);
}

// The first `keep` rows of the chain, in its order; the chain stops making rows once it has
// them. The projection at `at` then runs over them as over the rows built whole, whose first
// ones they are.
StreamedReads fold_into_first_rows(CypherExecutor& exec, Chain& chain, std::uint64_t keep,
                                   std::vector<std::string> columns, std::size_t at) {
  RowSet kept;
  kept.columns = std::move(columns);
  if (keep > 0) {
    try {
      chain.run(nullptr, [&](const ResultRow& row, std::uint64_t) {
        charge_row_budget(budget_of(exec), kept.rows.size(), 1, "streaming pipeline");
        kept.rows.push_back(row);
        if (kept.rows.size() >= keep) throw EnoughRows{};
      });
    } catch (const EnoughRows&) {
    }
  }
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  return StreamedReads{std::move(kept), at - 1};
}

}  // namespace

std::optional<StreamedReads> stream_reading_chain(CypherExecutor& exec,
                                                  const std::vector<Clause>& clauses,
                                                  std::size_t i, RowSet& rows,
                                                  const std::vector<bool>& consumed) {
  if (has_work_budget(exec) || i + 1 >= clauses.size()) return std::nullopt;
  // The lead: what it takes, and the clause after it.
  const MatchClause* join = nullptr;
  const MatchClause* fresh = nullptr;
  // The WHERE after a first MATCH of one pattern that the MATCH after it joins: judged on each
  // match as the first MATCH makes its rows, as the ordinary road judges it there.
  const Predicate* fresh_where = nullptr;
  std::size_t j = i + 1;
  if (!rows.rows.empty()) {
    if (const auto* m = clauses[i].as<Clause::Match>()) {
      if (!match_join_streams(exec, m->clause, rows)) return std::nullopt;
      join = &m->clause;
    } else if (!streamable_optional(clauses[i]) && !clauses[i].is<Clause::Unwind>()) {
      return std::nullopt;
    } else {
      j = i;
    }
  } else {
    const auto* m = clauses[i].as<Clause::Match>();
    if (i != 0 || m == nullptr) return std::nullopt;
    fresh = &m->clause;
    const auto* where = clauses[1].as<Clause::Where>();
    const auto* after_where = where != nullptr && clauses.size() > 2 ? clauses[2].as<Clause::Match>() : nullptr;
    if (const auto* next = clauses[1].as<Clause::Match>();
        next != nullptr && fresh_match_join_streams(exec, *fresh, next->clause)) {
      join = &next->clause;
      j = 2;
    } else if (after_where != nullptr && fresh->patterns.size() == 1 &&
               fresh_match_join_streams(exec, *fresh, after_where->clause)) {
      fresh_where = &where->clause.predicate;
      join = &after_where->clause;
      j = 3;
    } else if (!fresh_match_streams(exec, *fresh)) {
      return std::nullopt;
    }
  }
  // The steps, up to the consuming one.
  std::vector<std::size_t> steps;
  RowSet one_row;
  one_row.rows.emplace_back();
  auto later_match = [&](const Clause& c) {
    const auto* m = c.as<Clause::Match>();
    return m != nullptr && match_join_streams(exec, m->clause, one_row);
  };
  while (j < clauses.size() && (streamable_optional(clauses[j]) || streamable_where(exec, clauses[j]) ||
                                clauses[j].is<Clause::Unwind>() || later_match(clauses[j]))) {
    steps.push_back(j++);
  }
  // A MATCH step joins one row at a time, each with a join of its own: taken where a LIMIT or a
  // top-k above it reads only some rows. Otherwise the chain ends before the first one, which
  // joins the rows made up to it as a lead.
  if (j < clauses.size()) {
    const auto* top_k = clauses[j].as<Clause::FusedOrderByTopK>();
    const bool few = (top_k != nullptr && top_k->limit > 0 && !top_k->row_weight) ||
                     rows_read_by_limit(clauses, j).has_value();
    if (!few) {
      for (std::size_t s = 0; s < steps.size(); ++s) {
        if (!clauses[steps[s]].is<Clause::Match>()) continue;
        j = steps[s];
        steps.resize(s);
        break;
      }
    }
  }
  if (j >= clauses.size()) return std::nullopt;
  for (std::size_t k = i + 1; k <= j; ++k) {
    if (consumed[k]) return std::nullopt;
  }
  const Clause& tail = clauses[j];
  const auto* top = tail.as<Clause::FusedOrderByTopK>();
  if (top != nullptr && top->limit == 0) top = nullptr;
  const bool distinct = streamable_distinct(tail);
  // A first MATCH of one pattern alone into a WITH DISTINCT keeps its own roads (distinct
  // nodes, node scans).
  const bool distinct_with = streamable_distinct_with(tail) &&
                             (fresh == nullptr || join != nullptr || !steps.empty() ||
                              fresh->patterns.size() > 1);
  const bool projects = tail.is<Clause::Return>() || tail.is<Clause::With>();
  // A filtering WITH right after a lead that makes its rows (not rows already made).
  const bool filters = streamable_filtering_with(exec, tail) && (fresh != nullptr || join != nullptr);
  // The OPTIONAL MATCH count aggregate takes a chain that makes its rows (not rows already made).
  const auto* counted = tail.as<Clause::FusedOptionalMatchAggregate>();
  if (counted != nullptr && fresh == nullptr && join == nullptr && steps.empty()) counted = nullptr;
  if (top == nullptr && !distinct && !distinct_with && !projects && counted == nullptr) {
    return std::nullopt;
  }

  // A first MATCH joined by the next has its rows kept by their values before anything else
  // runs; the first MATCH is done whatever follows.
  std::shared_ptr<CompactRows> first_rows;
  // The clauses done once the first MATCH's rows are made.
  const std::size_t lead_done = fresh_where != nullptr ? i + 1 : i;
  if (fresh != nullptr && join != nullptr) {
    std::optional<Predicate> folded;
    if (fresh_where != nullptr) folded = fold_constant_predicate(exec, *fresh_where);
    first_rows = std::make_shared<CompactRows>(fresh_compact_rows(exec, *fresh, folded ? &*folded : nullptr));
    if (first_rows->size() == 0) {
      // No rows to join: the rest sees none, as on the ordinary road.
      return StreamedReads{RowSet{}, lead_done};
    }
  }
  // A WHERE right after a MATCH lead is judged by the join itself, on each match before it is
  // bound into a row.
  const Predicate* lead_filter = nullptr;
  if ((fresh != nullptr || join != nullptr) && !steps.empty()) {
    if (const auto* w = clauses[steps.front()].as<Clause::Where>();
        w != nullptr && joinable_where_filter(w->clause.predicate)) {
      lead_filter = &w->clause.predicate;
    }
  }
  auto make_chain = [&]() {
    std::shared_ptr<RowStream> stream;
    if (first_rows) {
      stream = std::make_shared<RowStream>(stream_compact_join(exec, *join, std::move(*first_rows), lead_filter));
    } else if (fresh != nullptr) {
      stream = std::make_shared<RowStream>(lead_filter != nullptr
                                               ? stream_match_join(exec, *fresh, RowSet{}, lead_filter)
                                               : stream_fresh_match(exec, *fresh));
    } else if (join != nullptr) {
      stream = std::make_shared<RowStream>(stream_match_join(exec, *join, std::move(rows), lead_filter));
    }
    auto chain = std::make_shared<Chain>(
        exec, stream ? lead_of_stream(stream) : lead_of_rows(exec, std::make_shared<RowSet>(std::move(rows))));
    chain->set_lead_stream(stream);
    for (std::size_t k : steps) {
      if (lead_filter != nullptr && k == steps.front()) continue;
      if (const auto* w = clauses[k].as<Clause::Where>()) {
        chain->add_where(w->clause.predicate);
      } else if (clauses[k].is<Clause::Unwind>()) {
        chain->add_unwind(clauses[k]);
      } else if (clauses[k].is<Clause::Match>()) {
        chain->add_match(clauses[k]);
      } else {
        chain->add_optional(clauses[k]);
      }
    }
    return chain;
  };

  if (projects) {
    std::vector<std::string> carry;
    if (tail.is<Clause::Return>()) carry = order_by_variables_after(clauses, j);
    // A first MATCH alone into a DISTINCT projection keeps its road of distinct nodes.
    const bool distinct_properties = fresh == nullptr || join != nullptr || !steps.empty();
    std::optional<StreamingHandoff> handoff = try_streaming_aggregation_of(
        exec, clauses, j, [&]() { return stream_of(make_chain()); }, nullptr,
        carry.empty() ? nullptr : &carry, distinct_properties);
    if (!handoff && streams_its_values(clauses, j)) {
      // A WITH of values into a grouping: the grouping reads the values as they are made.
      std::vector<std::string> after;
      if (clauses[j + 1].is<Clause::Return>()) after = order_by_variables_after(clauses, j + 1);
      handoff = aggregate_streamed_values(exec, clauses, j, [&]() { return stream_of(make_chain()); },
                                          after.empty() ? nullptr : &after);
    }
    if (handoff) {
      charge_row_budget(budget_of(exec), 0, handoff->rows.rows.size(), "streaming pipeline");
      return StreamedReads{std::move(handoff->rows), j + handoff->clauses_taken - 1};
    }
  }
  if (projects) {
    if (const std::optional<std::uint64_t> keep = rows_read_by_limit(clauses, j)) {
      std::vector<std::string> columns = rows.columns;
      std::shared_ptr<Chain> chain = make_chain();
      return fold_into_first_rows(exec, *chain, *keep, std::move(columns), j);
    }
  }
  if (top != nullptr) {
    std::shared_ptr<Chain> chain = make_chain();
    return fold_into_top_k(exec, clauses, *top, *chain, j);
  }
  if (distinct) {
    std::shared_ptr<Chain> chain = make_chain();
    return fold_into_first_of_each(exec, tail.as<Clause::Return>()->clause.items, false, *chain, j);
  }
  if (distinct_with) {
    std::shared_ptr<Chain> chain = make_chain();
    return fold_into_first_of_each(exec, tail.as<Clause::With>()->clause.items, true, *chain, j);
  }
  if (counted != nullptr) {
    std::shared_ptr<Chain> chain = make_chain();
    return fold_into_optional_count(exec, *counted, *chain, j);
  }
  if (filters) {
    std::shared_ptr<Chain> chain = make_chain();
    return fold_into_filtering_with(exec, tail, *chain, j);
  }
  if (first_rows) {
    // Not taken: the first MATCH's rows go on as the ordinary road's.
    RowSet out;
    out.rows = first_rows->release();
    charge_row_budget(budget_of(exec), 0, out.rows.size(),
                      executor::clause_operator_label(clauses[i]));
    return StreamedReads{std::move(out), lead_done};
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher::pipeline
