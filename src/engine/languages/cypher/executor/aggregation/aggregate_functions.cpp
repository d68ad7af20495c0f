#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <cmath>
#include <limits>
#include <variant>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value_arith.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/executor/expression/built_items.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// The double of a number (UniqueId's 32-bit number, Int64 rounded to the nearest double).
double number_to_double(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    default: return v.as_float64();
  }
}

std::string normalised_name(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n.rfind("tovlex.", 0) == 0) n.erase(0, 7);
  return n;
}

// The key of the IEEE 754 total order: as signed integers these keys sort like the doubles,
// with negative NaNs first, then -inf .. -0.0, 0.0 .. inf, then positive NaNs.
std::int64_t total_order_key(double d) noexcept {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

// ---- names ------------------------------------------------------------------------------------

std::optional<AggregateKind> aggregate_kind_of(std::string_view name) {
  static constexpr std::pair<std::string_view, AggregateKind> kNames[] = {
      {"count", AggregateKind::Count},
      {"sum", AggregateKind::Sum},
      {"avg", AggregateKind::Avg},
      {"mean", AggregateKind::Avg},
      {"average", AggregateKind::Avg},
      {"min", AggregateKind::Min},
      {"max", AggregateKind::Max},
      {"collect", AggregateKind::Collect},
      {"std", AggregateKind::Stdev},
      {"stdev", AggregateKind::Stdev},
      {"variance", AggregateKind::Variance},
      {"var_samp", AggregateKind::Variance},
      {"median", AggregateKind::Median},
      {"mode", AggregateKind::Mode},
      {"percentile_cont", AggregateKind::PercentileCont},
      {"percentile_disc", AggregateKind::PercentileDisc},
      {kSumOfCopiesName, AggregateKind::SumOfCopies},
      {kMeanOfCopiesName, AggregateKind::MeanOfCopies},
  };
  const std::string n = normalised_name(name);
  for (const auto& [text, kind] : kNames) {
    if (n == text) return kind;
  }
  return std::nullopt;
}

// ---- collection budget ----------------------------------------------------------------------

void charge_collection_budget(WorkBudget& budget, std::uint64_t amount, std::string_view label,
                              std::uint64_t count) {
  // A charge that fails is not added: every worker of a parallel step that passes the limit
  // then fails with the total its own charge brings to the items kept so far, as one worker
  // alone would.
  if (count == 0) return;
  const std::uint64_t limit = budget.max_work_units.value_or(kRowSafetyCeiling);
  std::uint64_t current = budget.used.load(std::memory_order_relaxed);
  std::uint64_t kept = 0;
  for (;;) {
    // The values that fit below the limit: all of them in one step, or those before the first
    // value past it, which then fails.
    const std::uint64_t room = current < limit ? limit - current : 0;
    const std::uint64_t fitting = amount == 0 ? count : std::min(count, room / amount);
    kept = current + fitting * amount;
    if (fitting == 0 || budget.used.compare_exchange_weak(current, kept, std::memory_order_relaxed)) {
      if (fitting == count) return;
      break;
    }
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(kept, amount, &total)) {
    fail(count_overflow_message(kUnitCollectionItems, label));
  }
  if (budget.max_work_units) {
    fail(work_budget_consumed_message(total, kUnitCollectionItems, label, *budget.max_work_units));
  }
  fail(safety_ceiling_message(total, kUnitCollectionItems, label));
}

void charge_kept_extreme(WorkBudget& budget, const Value& v, const std::optional<Value>& replaced,
                         bool max) {
  const std::uint64_t held = held_by_this_copy(v);
  if (held == 0) return;
  const std::uint64_t before = replaced ? held_by_this_copy(*replaced) : 0;
  if (held > before) charge_collection_budget(budget, held - before, max ? kMaxBudgetLabel : kMinBudgetLabel);
}

// ---- DistinctValues ---------------------------------------------------------------------------

struct DistinctValues::Set {
  // Keyed hashing: the values come from user data.
  absl::flat_hash_set<Value, ValueHashSip> values;
  // Int64 values apart, compared as integers (an Int64 equals only an Int64 or a unique id of
  // the same number, which joins them here): the common key of count(DISTINCT) needs no
  // Value hash. absl's hash of an integer is seeded per process.
  absl::flat_hash_set<std::int64_t> integers;
  // The integers 0 to 255 apart again, one bit each: a count(DISTINCT) over a small range (levels,
  // sums of them, codes) meets the same few values on most rows.
  std::uint64_t small[4] = {0, 0, 0, 0};
  std::size_t small_count = 0;
};

DistinctValues::DistinctValues() = default;
DistinctValues::~DistinctValues() = default;
DistinctValues::DistinctValues(DistinctValues&&) noexcept = default;
DistinctValues& DistinctValues::operator=(DistinctValues&&) noexcept = default;

bool DistinctValues::first_time(const Value& v) {
  if (!set_) set_ = std::make_unique<Set>();
  if (v.is_int64() || v.is_unique_id()) {
    const std::int64_t x = v.is_int64() ? v.as_int64() : std::int64_t{v.as_unique_id()};
    if (x >= 0 && x < 256) {
      std::uint64_t& word = set_->small[x >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (x & 63);
      if ((word & bit) != 0) return false;
      word |= bit;
      ++set_->small_count;
      return true;
    }
    return set_->integers.insert(x).second;
  }
  if (budget_ == nullptr) return set_->values.insert(v).second;
  // What `v` holds alone, measured before the set's copy shares it.
  const std::uint64_t held = held_by_this_copy(v);
  if (!set_->values.insert(v).second) return false;
  if (held != 0) charge_collection_budget(*budget_, held, kDistinctBudgetLabel);
  return true;
}

std::size_t DistinctValues::size() const noexcept {
  return set_ ? set_->values.size() + set_->integers.size() + set_->small_count : 0;
}

// ---- count ------------------------------------------------------------------------------------

void CountAccumulator::add(const Value& v) {
  if (v.is_null()) return;
  if (!distinct_ || values_.first_time(v)) ++rows_;
}

void CountAccumulator::add_node(std::uint32_t node) {
  if (!distinct_ || nodes_.first_time(Value::int64(node))) ++rows_;
}

void CountAccumulator::add_edge(std::uint32_t edge) {
  if (!distinct_ || edges_.first_time(Value::int64(edge))) ++rows_;
}

Value CountAccumulator::finish() const { return Value::int64(static_cast<std::int64_t>(rows_)); }

// ---- min and max ------------------------------------------------------------------------------

void ExtremeAccumulator::add(const Value& v) {
  if (v.is_null()) return;
  if (!kept_) {
    keep(v);
    return;
  }
  const std::weak_ordering c = compare_values_for_order(v, *kept_);
  if (want_max_ ? c > 0 : c < 0) keep(v);
}

void ExtremeAccumulator::keep(const Value& v) {
  if (budget_ != nullptr) charge_kept_extreme(*budget_, v, kept_, want_max_);
  kept_ = v;
}

// ---- collect ----------------------------------------------------------------------------------

void CollectAccumulator::add(const Value& v) {
  if (v.is_null()) return;
  if (distinct_ && !seen_.first_time(v)) return;
  check_nestable(v);
  // An item costs what it holds: the bytes of a text, the items of a list or map.
  charge_collection_budget(*budget_, v.is_list() || v.is_map() || v.is_string() ? built_items(v) : 1,
                           kCollectBudgetLabel);
  items_.push_back(v);
}

void CollectAccumulator::add(Value&& v) {
  if (v.is_null()) return;
  if (distinct_ && !seen_.first_time(v)) return;
  check_nestable(v);
  charge_collection_budget(*budget_, v.is_list() || v.is_map() || v.is_string() ? built_items(v) : 1,
                           kCollectBudgetLabel);
  items_.push_back(std::move(v));
}

void CollectAccumulator::append(std::span<CollectAccumulator* const> later) {
  TOVLEX_CHECK(!distinct_, "collect lists joined under DISTINCT");
  std::size_t total = items_.size();
  for (const CollectAccumulator* list : later) {
    TOVLEX_CHECK(!list->distinct_, "collect lists joined under DISTINCT");
    total += list->items_.size();
  }
  // An empty list takes the first one's items as they are; the list then grows once.
  auto next = later.begin();
  if (items_.empty() && next != later.end()) items_ = std::move((*next++)->items_);
  items_.reserve(total);
  for (; next != later.end(); ++next) {
    for (Value& v : (*next)->items_.span_mut()) items_.push_back(std::move(v));
    (*next)->items_.clear();
  }
}

Value CollectAccumulator::take() {
  return Value::list(std::move(items_));
}

// ---- mode -------------------------------------------------------------------------------------

struct ModeAccumulator::Counts {
  struct Entry {
    Value first;
    std::uint64_t count = 0;
  };
  absl::flat_hash_map<std::string, Entry, SipStringHash, std::equal_to<>> by_text;
};

ModeAccumulator::ModeAccumulator(bool distinct, WorkBudget& budget)
    : distinct_(distinct), budget_(&budget), counts_(std::make_unique<Counts>()) {
  seen_.charge_to(budget);
}
ModeAccumulator::~ModeAccumulator() = default;
ModeAccumulator::ModeAccumulator(ModeAccumulator&&) noexcept = default;
ModeAccumulator& ModeAccumulator::operator=(ModeAccumulator&&) noexcept = default;

void ModeAccumulator::add(const Value& v) {
  if (v.is_null()) return;
  if (distinct_ && !seen_.first_time(v)) return;
  std::string text = debug_text(v);
  auto it = counts_->by_text.find(text);
  if (it == counts_->by_text.end()) {
    // A new value stays to the end with its text: what the row built for it (measured before
    // the kept copy shares it) and the bytes of the text.
    const std::uint64_t held = held_by_this_copy(v) + text.size() / kCollectionItemBytes;
    if (held != 0) charge_collection_budget(*budget_, held, kModeBudgetLabel);
    it = counts_->by_text.try_emplace(std::move(text)).first;
    it->second.first = v;
  }
  ++it->second.count;
}

Value ModeAccumulator::finish() const {
  const std::string* best_text = nullptr;
  const Counts::Entry* best = nullptr;
  for (const auto& [text, entry] : counts_->by_text) {
    if (best == nullptr || entry.count > best->count ||
        (entry.count == best->count && text < *best_text)) {
      best_text = &text;
      best = &entry;
    }
  }
  return best ? best->first : Value::null();
}

// ---- numeric statistics -----------------------------------------------------------------------

void NumericValues::add(const Value& v) {
  if (!v.is_number()) return;
  if (distinct_ && !seen_.first_time(v)) return;
  values_.push_back(number_to_double(v));
}

void sort_total_order(std::vector<double>& values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

double mean_of(const std::vector<double>& values) {
  ExactFloatSum sum;
  for (double x : values) sum.add(x);
  return sum.mean(static_cast<double>(values.size()));
}

// Each difference from the mean and its square (with the square's rounding error kept beside
// it) go into exact sums, so the answer is the same in any order of the values; the sum of the
// differences corrects for the rounding of the mean. The values are scaled first by the power of
// two that brings the largest to [1, 2): exact for every value that stays a normal double, and
// what falls below that is too small to change the answer.
SquaredDeviations squared_deviations_of(const std::vector<double>& values) {
  double largest = 0.0;
  for (double x : values) largest = std::max(largest, std::fabs(x));  // a NaN is passed over
  int scale = 0;
  if (std::isfinite(largest) && largest > 0.0) scale = std::ilogb(largest);
  std::vector<double> scaled_values;
  const std::vector<double>* taken = &values;
  if (scale != 0) {
    scaled_values.reserve(values.size());
    for (double x : values) scaled_values.push_back(std::ldexp(x, -scale));
    taken = &scaled_values;
  }
  const double count = static_cast<double>(taken->size());
  const double mean = mean_of(*taken);
  ExactFloatSum differences;
  ExactFloatSum squares;
  for (double x : *taken) {
    const double d = x - mean;
    const double square = d * d;
    differences.add(d);
    squares.add(square);
    if (std::isfinite(square)) squares.add(std::fma(d, d, -square));
  }
  const double off = differences.value();
  const double spread = squares.value() - off * off / count;
  return {std::isnan(spread) ? spread : std::max(spread, 0.0), scale};
}

double variance_of(const std::vector<double>& values, double divisor) {
  const SquaredDeviations squared = squared_deviations_of(values);
  return std::ldexp(squared.spread / divisor, 2 * squared.scale);
}

double deviation_of(const std::vector<double>& values, double divisor) {
  const SquaredDeviations squared = squared_deviations_of(values);
  return std::ldexp(std::sqrt(squared.spread / divisor), squared.scale);
}

Value sample_variance_of(const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n < 2) return Value::null();
  return Value::float64(variance_of(values, static_cast<double>(n - 1)));
}

Value sample_stdev_of(const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n < 2) return Value::null();
  return Value::float64(deviation_of(values, static_cast<double>(n - 1)));
}

Value median_of(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n == 0) return Value::null();
  sort_total_order(values);
  if (n % 2 == 1) return Value::float64(values[n / 2]);
  return Value::float64((values[n / 2 - 1] + values[n / 2]) * 0.5);
}

Value percentile_cont_of(std::vector<double> values, double p) {
  const std::size_t n = values.size();
  if (n == 0) return Value::null();
  sort_total_order(values);
  if (n == 1) return Value::float64(values[0]);
  const double i = static_cast<double>(n - 1) * p;
  const auto lo = static_cast<std::size_t>(std::floor(i));
  const auto hi = static_cast<std::size_t>(std::ceil(i));
  return Value::float64(values[lo] + (i - static_cast<double>(lo)) * (values[hi] - values[lo]));
}

Value percentile_disc_of(std::vector<double> values, double p) {
  const std::size_t n = values.size();
  if (n == 0) return Value::null();
  sort_total_order(values);
  const double r = std::ceil(static_cast<double>(n) * p);
  // Saturating conversion: negative and NaN give 0, anything past the end is clamped below.
  std::size_t k = 0;
  if (r > 0) k = r >= static_cast<double>(n) ? n : static_cast<std::size_t>(r);
  k = std::clamp<std::size_t>(k, 1, n);
  return Value::float64(values[k - 1]);
}

double percentile_argument(AggregateKind kind, const Value& p) {
  const std::string_view name =
      kind == AggregateKind::PercentileCont ? "percentile_cont" : "percentile_disc";
  if (!p.is_number()) fail(fmt::format("{}(): p must be numeric", name));
  const double x = number_to_double(p);
  if (!(x >= 0.0 && x <= 1.0)) fail(fmt::format("{}(): p must be between 0 and 1", name));
  return x;
}

// ---- AggregateAccumulator ---------------------------------------------------------------------

struct AggregateAccumulator::State {
  using Variant = std::variant<CountAccumulator, SumAccumulator, MeanAccumulator,
                               ExtremeAccumulator, CollectAccumulator, ModeAccumulator,
                               NumericValues>;
  Variant acc;
  double p = 0.0;
};

AggregateAccumulator::AggregateAccumulator(AggregateKind kind, bool distinct, WorkBudget& budget,
                                           double p)
    : kind_(kind) {
  auto make = [&]() -> State::Variant {
    switch (kind) {
      case AggregateKind::Count: return CountAccumulator(distinct, &budget);
      case AggregateKind::Sum: return SumAccumulator(distinct);
      case AggregateKind::Avg: return MeanAccumulator(distinct);
      case AggregateKind::SumOfCopies: return SumAccumulator(false);
      case AggregateKind::MeanOfCopies: return MeanAccumulator(false);
      case AggregateKind::Min: return ExtremeAccumulator(false, &budget);
      case AggregateKind::Max: return ExtremeAccumulator(true, &budget);
      case AggregateKind::Collect: return CollectAccumulator(distinct, budget);
      case AggregateKind::Mode: return ModeAccumulator(distinct, budget);
      default: return NumericValues(distinct);
    }
  };
  state_ = std::make_unique<State>(State{make(), p});
}

AggregateAccumulator::~AggregateAccumulator() = default;
AggregateAccumulator::AggregateAccumulator(AggregateAccumulator&&) noexcept = default;
AggregateAccumulator& AggregateAccumulator::operator=(AggregateAccumulator&&) noexcept = default;

void AggregateAccumulator::add(const Value& v) {
  std::visit([&v](auto& acc) { acc.add(v); }, state_->acc);
}

void AggregateAccumulator::add_copies(const Value& v, std::uint64_t copies) {
  if (auto* sum = std::get_if<SumAccumulator>(&state_->acc)) {
    sum->add_copies(v, copies);
    return;
  }
  auto* mean = std::get_if<MeanAccumulator>(&state_->acc);
  TOVLEX_CHECK(mean != nullptr, "copies of a row offered to an aggregate other than sum or avg");
  mean->add_copies(v, copies);
}

std::uint64_t copies_of_row(const Value& copies) {
  TOVLEX_CHECK(copies.is_int64() && copies.as_int64() >= 0, "the copies of a row are not a count");
  return static_cast<std::uint64_t>(copies.as_int64());
}

void AggregateAccumulator::add_row() {
  auto* count = std::get_if<CountAccumulator>(&state_->acc);
  TOVLEX_CHECK(count != nullptr, "a row without a value offered to an aggregate other than count");
  count->add_row();
}

void AggregateAccumulator::add_node(std::uint32_t node) {
  auto* count = std::get_if<CountAccumulator>(&state_->acc);
  TOVLEX_CHECK(count != nullptr, "a node identity offered to an aggregate other than count");
  count->add_node(node);
}

void AggregateAccumulator::add_edge(std::uint32_t edge) {
  auto* count = std::get_if<CountAccumulator>(&state_->acc);
  TOVLEX_CHECK(count != nullptr, "an edge identity offered to an aggregate other than count");
  count->add_edge(edge);
}

Value AggregateAccumulator::finish() {
  auto& acc = state_->acc;
  if (auto* numeric = std::get_if<NumericValues>(&acc)) {
    const std::vector<double>& values = numeric->values();
    switch (kind_) {
      case AggregateKind::Stdev: return sample_stdev_of(values);
      case AggregateKind::Variance: return sample_variance_of(values);
      case AggregateKind::Median: return median_of(values);
      case AggregateKind::PercentileCont: return percentile_cont_of(values, state_->p);
      case AggregateKind::PercentileDisc: return percentile_disc_of(values, state_->p);
      default: break;
    }
    TOVLEX_CHECK(false, "numeric gathering for an aggregate without a numeric result");
  }
  if (auto* collect = std::get_if<CollectAccumulator>(&acc)) return collect->take();
  return std::visit(
      [](auto& a) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, NumericValues>) {
          return Value::null();  // handled above
        } else {
          return a.finish();
        }
      },
      acc);
}

// ---- one call over a group --------------------------------------------------------------------

Value compute_aggregate_call(AggregateEnvironment& env, const Expression::FunctionCall& call,
                             std::span<const ResultRow* const> rows) {
  const std::optional<AggregateKind> kind = aggregate_kind_of(call.name);
  TOVLEX_CHECK(kind.has_value(), "aggregate computation asked for a function that is not one");
  const auto& args = call.args;
  const bool percentile =
      *kind == AggregateKind::PercentileCont || *kind == AggregateKind::PercentileDisc;
  if (args.empty() && !percentile) fail(fmt::format("{}() requires an argument", call.name));

  double p = 0.0;
  if (percentile) {
    if (args.size() != 2) {
      const std::string_view name =
          *kind == AggregateKind::PercentileCont ? "percentile_cont" : "percentile_disc";
      fail(fmt::format("{}() requires 2 arguments: {}(expr, p)", name, name));
    }
    // p is a constant of the call: read once, and checked even when the group has no values.
    const ResultRow empty;
    const ResultRow& first = rows.empty() ? empty : *rows.front();
    p = percentile_argument(*kind, env.evaluate(args[1], first));
  }

  const Expression& arg = args[0];
  if (*kind == AggregateKind::Count && args.size() == 1 && arg.is<Expression::Star>()) {
    return Value::int64(static_cast<std::int64_t>(rows.size()));
  }

  AggregateAccumulator acc(*kind, call.distinct, env.work_budget(), p);
  if (*kind == AggregateKind::SumOfCopies || *kind == AggregateKind::MeanOfCopies) {
    TOVLEX_CHECK(args.size() == 2, "a sum of copies without its copies");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (is_check_position(i)) env.check_limits();
      const Value v = env.evaluate(arg, *rows[i]);
      acc.add_copies(v, copies_of_row(env.evaluate(args[1], *rows[i])));
    }
    return acc.finish();
  }
  // A bare variable bound to a node or relationship is counted by identity, without building
  // its value where that is not needed.
  const Expression::Variable* variable =
      *kind == AggregateKind::Count ? arg.as<Expression::Variable>() : nullptr;

  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_check_position(i)) env.check_limits();
    const ResultRow& row = *rows[i];
    if (variable != nullptr && !call.distinct &&
        (row.node_binding(variable->name) || row.edge_binding(variable->name) != nullptr)) {
      acc.add_row();
      continue;
    }
    const Value v = env.evaluate(arg, row);
    if (variable != nullptr && call.distinct && !v.is_null()) {
      if (const auto node = row.node_binding(variable->name)) {
        acc.add_node(*node);
        continue;
      }
      if (const EdgeBinding* edge = row.edge_binding(variable->name)) {
        acc.add_edge(edge->edge);
        continue;
      }
    }
    acc.add(v);
  }
  return acc.finish();
}

}  // namespace tovlex::cypher
