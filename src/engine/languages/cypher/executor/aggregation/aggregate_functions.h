// The aggregate functions of Cypher: what count, sum, avg, min, max, collect, stdev, variance,
// median, mode and the percentiles compute over the rows of one group.
//
// Each function is an accumulator fed with values that the caller has already evaluated, one
// row at a time and in the group's row order, and finished once. Materialised aggregation,
// aggregates inside larger expressions and streaming aggregation all feed the same
// accumulators, so every path computes the same results. `compute_aggregate_call` runs one
// call over a group's rows through a narrow AggregateEnvironment (evaluation, the deadline and
// cancel check, the work budget) and holds the rules that depend on the call's shape: count(*),
// counting bare node and relationship variables by identity, and the one-time percentile
// argument.
//
// Common rules: Null values are skipped by every aggregate; with DISTINCT a value already seen
// (by Value equality: Int64 1 and Float64 1.0 are two values, NaN equals NaN) is skipped, and
// numeric aggregates let only numbers reach that test; min and max ignore DISTINCT. Values of
// other types given to numeric aggregates are skipped, not errors. Failures throw
// EngineError::cypher_execution with the message the query reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/number_sum.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

enum class AggregateKind : std::uint8_t {
  Count,
  Sum,
  Avg,  // avg, mean, average
  Min,
  Max,
  Collect,
  Stdev,     // stdev, std: sample standard deviation
  Variance,  // variance, var_samp: sample variance
  Median,
  Mode,
  PercentileCont,
  PercentileDisc,
  // sum and avg over rows that each stand for copies of one row (kSumOfCopiesName,
  // kMeanOfCopiesName): two arguments, the value and its copies.
  SumOfCopies,
  MeanOfCopies,
};

// The copies a row stands for, as the second argument of SumOfCopies and MeanOfCopies holds them.
std::uint64_t copies_of_row(const Value& copies);

// The kind of an aggregate name; names are compared after lower-casing and dropping a
// "tovlex." prefix, as is_aggregate_function_name does. Nothing for other names.
std::optional<AggregateKind> aggregate_kind_of(std::string_view name);

inline constexpr std::string_view kCollectBudgetLabel = "collect()";
inline constexpr std::string_view kDistinctBudgetLabel = "an aggregate's DISTINCT";
inline constexpr std::string_view kModeBudgetLabel = "mode()";
inline constexpr std::string_view kMinBudgetLabel = "min()";
inline constexpr std::string_view kMaxBudgetLabel = "max()";

// Adds `amount` items to the query's shared collection counter and fails when the new total
// passes max_work_units, or the safety ceiling when none is set, or overflows (a failing charge
// is not added). The counter only grows: it counts every item any stage and worker of the query
// materialised.
//
// With a `count`, charges that many values of `amount` items each, as that many charges one
// after another would, but in one step when all of them fit: a block of values charged at once
// does not have the workers of a parallel scan wait on the counter for every value. When some
// value passes the limit the ones before it are kept and the failure is that of the first value
// past it, the same whichever blocks the values came in.
void charge_collection_budget(WorkBudget& budget, std::uint64_t amount, std::string_view label,
                              std::uint64_t count = 1);

// A min() or max() keeping `v` in place of `replaced` (none for the first value): what `v` holds
// that no other copy shares beyond what the value replaced held, charged as collect() charges
// its items. Both are measured before the kept copy shares `v`.
void charge_kept_extreme(WorkBudget& budget, const Value& v, const std::optional<Value>& replaced,
                         bool max);

// ---- accumulators ---------------------------------------------------------------------------

// The distinct test of one aggregate: a value passes the first time it is offered.
class DistinctValues {
 public:
  DistinctValues();
  ~DistinctValues();
  DistinctValues(DistinctValues&&) noexcept;
  DistinctValues& operator=(DistinctValues&&) noexcept;
  // True when `v` was not seen before (it is remembered).
  bool first_time(const Value& v);
  std::size_t size() const noexcept;
  // From now on a value remembered is charged to `budget`'s collection items by what it holds
  // that no other copy shares (a text built for its row): the set holds every one of them.
  void charge_to(WorkBudget& budget) noexcept { budget_ = &budget; }

 private:
  struct Set;
  std::unique_ptr<Set> set_;
  WorkBudget* budget_ = nullptr;
};

// count: rows for count(*), else non-null values. With DISTINCT, nodes and relationships
// offered by identity count once per node or relationship, other values once per value.
class CountAccumulator {
 public:
  // With `budget`, the distinct values remembered are charged to it (DistinctValues::charge_to).
  explicit CountAccumulator(bool distinct, WorkBudget* budget = nullptr) : distinct_(distinct) {
    if (budget != nullptr) values_.charge_to(*budget);
  }
  // A row that counts without a value: count(*) (DISTINCT has no effect on it).
  void add_row() noexcept { ++rows_; }
  void add(const Value& v);
  // A bare variable bound to a node or a relationship on the row.
  void add_node(std::uint32_t node);
  void add_edge(std::uint32_t edge);
  Value finish() const;

 private:
  bool distinct_;
  std::uint64_t rows_ = 0;
  DistinctValues values_;
  DistinctValues nodes_;
  DistinctValues edges_;
};

// sum (kMean false): Int64 while every number was an Int64 (exactly, failing when the result
// leaves the 64-bit range), else Float64 of the exact sum rounded once; Int64 0 when no number came.
// avg, mean, average (kMean true): that exact sum, rounded once, over the count; Null without any.
// Both are the same in any order of the rows.
template <bool kMean>
class NumberAccumulator {
 public:
  explicit NumberAccumulator(bool distinct) : distinct_(distinct) {}
  void add(const Value& v) {
    if (!v.is_number()) return;
    if (distinct_ && !seen_.first_time(v)) return;
    numbers_.add(v);
  }
  // `v` as `copies` rows of it (never under DISTINCT).
  void add_copies(const Value& v, std::uint64_t copies) { numbers_.add_copies(v, copies); }
  Value finish() const { return kMean ? numbers_.mean() : numbers_.sum(); }

 private:
  bool distinct_;
  NumberSum numbers_;
  DistinctValues seen_;
};

using SumAccumulator = NumberAccumulator<false>;
using MeanAccumulator = NumberAccumulator<true>;

// min and max under the query order (ORDER BY); on a tie the earlier value stays. The value
// kept is held to the end of the step, one for each group: what it holds that no other copy
// shares (a text built for its row) is charged to `budget`'s collection items, only by what a
// new value holds beyond the one it replaces.
class ExtremeAccumulator {
 public:
  ExtremeAccumulator(bool want_max, WorkBudget* budget) : want_max_(want_max), budget_(budget) {}
  void add(const Value& v);
  Value finish() const { return kept_ ? *kept_ : Value::null(); }

 private:
  void keep(const Value& v);

  bool want_max_;
  WorkBudget* budget_;
  std::optional<Value> kept_;
};

// collect: the non-null values in row order; each one is charged to the collection budget.
class CollectAccumulator {
 public:
  CollectAccumulator(bool distinct, WorkBudget& budget) : distinct_(distinct), budget_(&budget) {}
  void add(const Value& v);
  // The same for a value the caller gives up: it is moved into the list.
  void add(Value&& v);
  // A non-null number or unique id whose item the caller has charged already (a scan that
  // charges a block of them at once); never under DISTINCT.
  void add_charged(Value&& v) { items_.push_back(std::move(v)); }
  std::size_t size() const noexcept { return items_.size(); }
  // Appends the lists of `later`, which folded the rows after this one's, in their order (all
  // without DISTINCT; they are left empty); their items were charged when they took them. The
  // list grows once.
  void append(std::span<CollectAccumulator* const> later);
  Value finish() const { return Value::list(items_); }
  // Hands the list over without copying it.
  Value take();

 private:
  bool distinct_;
  WorkBudget* budget_;
  // Kept as the list value's own elements: the finished list takes them as they are.
  ValueList items_;
  DistinctValues seen_;
};

// mode: the most frequent non-null value. Values are counted under their debug text (Int64(5),
// String("a")); the first value seen with a text is the one reported; equal counts go to the
// smallest text byte by byte, so the answer never depends on hash order. Every value it meets
// the first time is kept with its text, and both are charged to `budget`'s collection items as
// count(DISTINCT) charges what it remembers.
class ModeAccumulator {
 public:
  ModeAccumulator(bool distinct, WorkBudget& budget);
  ~ModeAccumulator();
  ModeAccumulator(ModeAccumulator&&) noexcept;
  ModeAccumulator& operator=(ModeAccumulator&&) noexcept;
  void add(const Value& v);
  Value finish() const;

 private:
  struct Counts;
  bool distinct_;
  WorkBudget* budget_;
  DistinctValues seen_;
  std::unique_ptr<Counts> counts_;
};

// The numbers of a group as doubles in row order (Int64 and UniqueId converted), behind
// stdev, variance, median and the percentiles.
class NumericValues {
 public:
  explicit NumericValues(bool distinct) : distinct_(distinct) {}
  void add(const Value& v);
  const std::vector<double>& values() const noexcept { return values_; }

 private:
  bool distinct_;
  std::vector<double> values_;
  DistinctValues seen_;
};

// Results over gathered numbers (the vector is sorted in place where needed). Sample forms:
// fewer than two values give Null.
// The mean of `values` (not empty) as avg() takes it: their exact sum, rounded once, over the
// count; the same in any order.
double mean_of(const std::vector<double>& values);
// The sum of the squared differences of `values` (not empty) from their mean, summed exactly:
// the same in any order, and right for values of any magnitude. It is `spread` times
// 2^(2 * scale): the values are taken scaled by a power of two near their largest magnitude, so
// that no difference or square overflows or vanishes on the way.
struct SquaredDeviations {
  double spread = 0.0;
  int scale = 0;
};
SquaredDeviations squared_deviations_of(const std::vector<double>& values);
// The variance (squared deviations over `divisor`, above zero) and its square root, the standard
// deviation: +inf only where the answer passes the largest double, NaN only from a NaN or an
// infinity among the values.
double variance_of(const std::vector<double>& values, double divisor);
double deviation_of(const std::vector<double>& values, double divisor);
Value sample_variance_of(const std::vector<double>& values);
Value sample_stdev_of(const std::vector<double>& values);
Value median_of(std::vector<double> values);
// `p` must already be checked (0 <= p <= 1).
Value percentile_cont_of(std::vector<double> values, double p);
Value percentile_disc_of(std::vector<double> values, double p);
// Ascending by the IEEE 754 total order: -NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN.
void sort_total_order(std::vector<double>& values);

// The p argument of a percentile, checked: a number in [0, 1]. Throws the function's
// "p must be numeric" or "p must be between 0 and 1" failure.
double percentile_argument(AggregateKind kind, const Value& p);

// Any aggregate behind one interface: the accumulator of `kind`.
class AggregateAccumulator {
 public:
  // `p` is the checked percentile argument (ignored by other kinds).
  AggregateAccumulator(AggregateKind kind, bool distinct, WorkBudget& budget, double p = 0.0);
  ~AggregateAccumulator();
  AggregateAccumulator(AggregateAccumulator&&) noexcept;
  AggregateAccumulator& operator=(AggregateAccumulator&&) noexcept;

  AggregateKind kind() const noexcept { return kind_; }
  void add(const Value& v);
  // SumOfCopies and MeanOfCopies only: `v` as `copies` rows of it.
  void add_copies(const Value& v, std::uint64_t copies);
  // count only (other kinds never receive them).
  void add_row();
  void add_node(std::uint32_t node);
  void add_edge(std::uint32_t edge);
  Value finish();

 private:
  struct State;
  AggregateKind kind_;
  std::unique_ptr<State> state_;
};

// ---- one call over a group --------------------------------------------------------------------

// What computing an aggregate call needs from the executor.
class AggregateEnvironment {
 public:
  virtual ~AggregateEnvironment() = default;
  // The value of `expr` on `row`; throws the evaluator's failure unchanged.
  virtual Value evaluate(const Expression& expr, const ResultRow& row) = 0;
  // Throws the timeout or cancel failure once either has fired.
  virtual void check_limits() = 0;
  // The query's shared budget (collection items).
  virtual WorkBudget& work_budget() = 0;
};

// The value of the aggregate `call` (its name must be an aggregate name) over the group's rows
// in order. The argument is evaluated on each row; limits are checked before row 0 and every
// 4096th row. The percentile argument p is evaluated once, on the first row (on an empty row
// for an empty group), and checked before anything else.
Value compute_aggregate_call(AggregateEnvironment& env, const Expression::FunctionCall& call,
                             std::span<const ResultRow* const> rows);

}  // namespace tovlex::cypher
