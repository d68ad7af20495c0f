#include "engine/languages/cypher/executor/fused/fused_scan_aggregate.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/number_cells.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/comparison_swap.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_expressions.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/typed_id_cells.h"
#include "engine/languages/cypher/executor/fused/typed_pattern_conditions.h"
#include "engine/languages/cypher/executor/fused/typed_scan_runs.h"
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/util/error.h"
#include "engine/util/alloc.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

using ScanValueSet = absl::flat_hash_set<Value, ValueHashFx>;

// What an aggregate item computes.
enum class ScanAggKind : std::uint8_t { Count, CountDistinct, Sum, Avg, Min, Max, Collect };

// The running state of one aggregate item in one group; each kind uses its own fields.
struct ScanAggSlot {
  // Count: values that were not Null.
  std::int64_t count = 0;
  // Min, Max: Null until a value came (nulls are never folded in).
  Value extreme;
  // Sum, Avg: the numbers (Int64, Float64, UniqueId), made at the first one (their exact sums
  // would more than double the size of every group's slots).
  std::unique_ptr<NumberSum> numbers;
  std::unique_ptr<ScanValueSet> distinct;
  // Collect: the group's own list, appended to in place; made with the group.
  std::unique_ptr<CollectAccumulator> list;
};

NumberSum& slot_numbers(ScanAggSlot& s) {
  if (!s.numbers) s.numbers = std::make_unique<NumberSum>();
  return *s.numbers;
}

// Whether `v` comes before (kMin) or after `best` in the query order: integers and floats other
// than NaN beside values of their own kind compared as they are, everything else in full.
template <bool kMin>
bool better_extreme(const Value& v, const Value& best) noexcept {
  if (v.is_int64() && best.is_int64())
    return kMin ? v.as_int64() < best.as_int64() : v.as_int64() > best.as_int64();
  if (v.is_float64() && best.is_float64() && !std::isnan(v.as_float64()) &&
      !std::isnan(best.as_float64()))
    return kMin ? v.as_float64() < best.as_float64() : v.as_float64() > best.as_float64();
  return kMin ? compare_values_for_order(v, best) < 0 : compare_values_for_order(v, best) > 0;
}

// Folds one value in, as the aggregate functions do: nulls skipped, sums and means over numbers
// only, min and max in the query order keeping the first of equals.
void accumulate_scan_value(ScanAggSlot& s, Value&& v, ScanAggKind kind) {
  if (v.is_null()) return;
  switch (kind) {
    case ScanAggKind::CountDistinct: s.distinct->insert(std::move(v)); return;
    case ScanAggKind::Collect: s.list->add(std::move(v)); return;
    case ScanAggKind::Count: ++s.count; return;
    case ScanAggKind::Sum:
    case ScanAggKind::Avg:
      if (v.is_number()) slot_numbers(s).add(v);
      return;
    case ScanAggKind::Min:
      if (s.extreme.is_null() || better_extreme<true>(v, s.extreme)) s.extreme = std::move(v);
      return;
    case ScanAggKind::Max:
      if (s.extreme.is_null() || better_extreme<false>(v, s.extreme)) s.extreme = std::move(v);
      return;
  }
}

// Folds the state of a later chunk into an earlier one's; collect lists are joined apart
// (merge_scan_chunks joins each group's lists at once).
void merge_scan_slot(ScanAggSlot& into, ScanAggSlot&& from, ScanAggKind kind) {
  into.count += from.count;
  if (from.numbers) {
    if (into.numbers) {
      into.numbers->merge(*from.numbers);
    } else {
      into.numbers = std::move(from.numbers);
    }
  }
  if (!from.extreme.is_null()) {
    const bool replace =
        into.extreme.is_null() ||
        (kind == ScanAggKind::Min && compare_values_for_order(from.extreme, into.extreme) < 0) ||
        (kind == ScanAggKind::Max && compare_values_for_order(from.extreme, into.extreme) > 0);
    if (replace) into.extreme = std::move(from.extreme);
  }
  if (from.distinct) {
    if (!into.distinct) into.distinct = std::make_unique<ScanValueSet>();
    for (const Value& v : *from.distinct) into.distinct->insert(v);
  }
}

std::size_t hash_scan_key(const Value* key, std::size_t n) noexcept {
  FxHasher h;
  h.write_u64(n);
  for (std::size_t i = 0; i < n; ++i) key[i].hash_fx(h);
  return static_cast<std::size_t>(h.finish());
}

// Per-group runs of `width` elements in blocks of kGroupsPerBlock groups: a group's run stays
// contiguous and in place while groups are added, so growing never moves a key or an
// accumulator.
template <class T>
class GroupBlocks {
 public:
  static constexpr std::size_t kGroupsPerBlock = 256;
  explicit GroupBlocks(std::size_t width) : width_(width) {}
  T* at(std::size_t g) noexcept {
    return blocks_[g / kGroupsPerBlock].data() + (g % kGroupsPerBlock) * width_;
  }
  const T* at(std::size_t g) const noexcept {
    return blocks_[g / kGroupsPerBlock].data() + (g % kGroupsPerBlock) * width_;
  }
  // The run of group g, which must be the next group.
  T* add(std::size_t g) {
    if (g % kGroupsPerBlock == 0) blocks_.emplace_back(kGroupsPerBlock * width_);
    return at(g);
  }

 private:
  std::size_t width_;
  // From mimalloc, which keeps freed pages for the next query instead of handing them back.
  std::vector<MiVector<T>> blocks_;
};

// Groups in order of creation: key values and accumulators in per-group runs, found through an
// open-addressing table of group positions that compares the stored keys, so a lookup never
// builds a key of its own. Each cell holds 32 bits of the key's hash beside the group position
// (plus one; 0 marks an empty cell), so a probe reads another group's key only when those bits
// agree, and the place a lookup starts at can be fetched ahead of it.
class ScanGroups {
 public:
  ScanGroups(std::size_t key_width, const std::vector<ScanAggKind>& kinds,
             std::size_t expected_groups, WorkBudget& budget)
      : key_width_(key_width), kinds_(kinds), budget_(&budget), keys_(key_width), slots_(kinds.size()) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected_groups) capacity *= 2;
    cells_.assign(capacity, 0);
    mask_ = capacity - 1;
    hashes_.reserve(expected_groups);
    first_nodes_.reserve(expected_groups);
  }
  ScanGroups(const ScanGroups&) = delete;
  ScanGroups& operator=(const ScanGroups&) = delete;

  std::size_t size() const noexcept { return first_nodes_.size(); }
  const Value* key(std::size_t g) const noexcept { return keys_.at(g); }
  Value* key_mut(std::size_t g) noexcept { return keys_.at(g); }
  ScanAggSlot* slots(std::size_t g) noexcept { return slots_.at(g); }
  std::uint32_t first_node(std::size_t g) const noexcept { return first_nodes_[g]; }

  std::size_t hash_key(const Value* key) const noexcept { return hash_scan_key(key, key_width_); }
  std::size_t stored_hash(std::size_t g) const noexcept { return hashes_[g]; }
  // The position of the group with this key (whose hash is `hash`), or none.
  std::optional<std::size_t> find(const Value* key, std::size_t hash) const {
    const std::size_t cell = probe(key, hash);
    if (cells_[cell] == 0) return std::nullopt;
    return group_of(cells_[cell]);
  }
  // Starts fetching the cell where a lookup of this hash begins.
  void prefetch(std::size_t hash) const noexcept { __builtin_prefetch(&cells_[home(hash)]); }
  // A new group holding copies (or, when `take`, the values) of `key`, first seen at `node`;
  // no group has this key yet.
  std::size_t append(Value* key, std::size_t hash, std::uint32_t node, bool take) {
    return enter(probe(key, hash), key, hash, node, take);
  }
  // The group with this key, made from the values of `key` (first seen at `node`) when there is
  // none: one probe of the table either way.
  std::size_t find_or_take(Value* key, std::size_t hash, std::uint32_t node) {
    const std::size_t cell = probe(key, hash);
    if (cells_[cell] != 0) return group_of(cells_[cell]);
    return enter(cell, key, hash, node, true);
  }

 private:
  static std::uint64_t mixed(std::size_t hash) noexcept {
    return (static_cast<std::uint64_t>(hash) ^ (static_cast<std::uint64_t>(hash) >> 32)) *
           0x9E3779B97F4A7C15ull;
  }
  std::size_t home(std::size_t hash) const noexcept {
    return static_cast<std::size_t>(mixed(hash) >> 32) & mask_;
  }
  // The bits below those `home` uses, kept in a cell's upper half.
  static std::uint64_t tag(std::size_t hash) noexcept { return mixed(hash) << 32; }
  static std::size_t group_of(std::uint64_t cell) noexcept {
    return static_cast<std::size_t>((cell & 0xFFFFFFFFull) - 1);
  }
  // The cell holding the group with this key, else the empty cell where it would go.
  std::size_t probe(const Value* key, std::size_t hash) const noexcept {
    const std::uint64_t want = tag(hash);
    std::size_t cell = home(hash);
    while (cells_[cell] != 0) {
      const std::uint64_t c = cells_[cell];
      if ((c & 0xFFFFFFFF00000000ull) == want && same_key(keys_.at(group_of(c)), key)) break;
      cell = (cell + 1) & mask_;
    }
    return cell;
  }
  bool same_key(const Value* a, const Value* b) const noexcept {
    for (std::size_t i = 0; i < key_width_; ++i) {
      if (a[i].is_int64() && b[i].is_int64()) {
        if (a[i].as_int64() != b[i].as_int64()) return false;
      } else if (!(a[i] == b[i])) {
        return false;
      }
    }
    return true;
  }
  // Stores a new group and enters it in the empty cell `cell` (a probe's answer for its key).
  std::size_t enter(std::size_t cell, Value* key, std::size_t hash, std::uint32_t node, bool take) {
    const std::size_t g = store_group(key, hash, node, take);
    cells_[cell] = tag(hash) | (static_cast<std::uint64_t>(g) + 1);
    if (2 * size() > cells_.size()) grow();
    return g;
  }
  // Doubles the table, placing every group again from its stored hash.
  void grow() {
    MiVector<std::uint64_t> bigger(2 * cells_.size(), 0);
    cells_.swap(bigger);
    mask_ = cells_.size() - 1;
    for (std::size_t g = 0; g < size(); ++g) {
      std::size_t cell = home(hashes_[g]);
      while (cells_[cell] != 0) cell = (cell + 1) & mask_;
      cells_[cell] = tag(hashes_[g]) | (static_cast<std::uint64_t>(g) + 1);
    }
  }
  // Stores the key and fresh accumulators of the next group, without entering it in the table.
  std::size_t store_group(Value* key, std::size_t hash, std::uint32_t node, bool take) {
    const std::size_t g = size();
    Value* stored = keys_.add(g);
    for (std::size_t k = 0; k < key_width_; ++k) stored[k] = take ? std::move(key[k]) : key[k];
    first_nodes_.push_back(node);
    ScanAggSlot* slots = slots_.add(g);
    for (std::size_t j = 0; j < kinds_.size(); ++j) {
      if (kinds_[j] == ScanAggKind::CountDistinct) slots[j].distinct = std::make_unique<ScanValueSet>();
      if (kinds_[j] == ScanAggKind::Collect) slots[j].list = std::make_unique<CollectAccumulator>(false, *budget_);
    }
    hashes_.push_back(hash);
    return g;
  }

  std::size_t key_width_;
  std::vector<ScanAggKind> kinds_;
  // The statement's collection budget, which collect lists charge.
  WorkBudget* budget_;
  // The hash of each group's key, so that growing the table never reads a key.
  MiVector<std::size_t> hashes_;
  GroupBlocks<Value> keys_;
  MiVector<std::uint32_t> first_nodes_;
  GroupBlocks<ScanAggSlot> slots_;
  MiVector<std::uint64_t> cells_;
  std::size_t mask_ = 0;
};

// Everything the per-node step reads, shared read-only by the chunks of a parallel scan.
struct ScanInputs {
  const CypherExecutor* exec = nullptr;
  std::string variable;
  std::vector<std::string> slots;
  std::vector<ScanExpr> keys;
  // One per aggregate item; absent: the item counts rows.
  std::vector<std::optional<ScanExpr>> args;
  // count(DISTINCT n) of the scan variable: counted by node.
  std::vector<bool> distinct_node;
  // For each argument, the first argument with the same expression (itself when none comes
  // before): avg(n.x) and min(n.x) read n.x once.
  std::vector<std::size_t> same_as;
  std::vector<ScanAggKind> kinds;
  std::optional<ScanPredicate> where;
  // What collect lists charge.
  WorkBudget* budget = nullptr;
};

// Rows whose keys are hashed, and their places in the group table fetched, before the first of
// them is folded in: with one group per row the table outgrows the caches, and a probe that
// waits for its own cache line each row costs more than reading the row.
constexpr std::size_t kScanProbeBatch = 16;

// From this many groups their result rows are built in a parallel region.
constexpr std::size_t kParallelScanAggregateRows = 4096;

// One pass of the per-node step over `nodes`.
std::unique_ptr<ScanGroups> scan_aggregate_chunk(const ScanInputs& in,
                                                 std::span<const std::uint32_t> nodes,
                                                 const parallel::Chunk* chunk) {
  const CypherExecutor& exec = *in.exec;
  const DirGraph& graph = exec.graph();
  ScanContext context(in.slots);
  ResultRow row;
  row.bind_node(in.variable, 0);
  // Without keys there is one group at most; with keys, room for one group per node up to a
  // bound (the table's room is two 8-byte cells a group; keys and accumulators grow as needed).
  const std::size_t expected = in.keys.empty() ? 1 : std::min<std::size_t>(nodes.size(), 1u << 22);
  auto groups = std::make_unique<ScanGroups>(in.keys.size(), in.kinds, expected, *in.budget);
  const std::size_t key_width = in.keys.size();
  const std::size_t arg_count = in.args.size();
  // The pending rows of the batch: node, key hash, key values and argument values of each.
  std::vector<Value> keys(kScanProbeBatch * key_width);
  std::vector<Value> values(kScanProbeBatch * arg_count);
  std::uint32_t pending_nodes[kScanProbeBatch];
  std::size_t pending_hashes[kScanProbeBatch];
  std::size_t pending = 0;

  const auto fold_pending = [&] {
    for (std::size_t b = 0; b < pending; ++b) {
      const std::uint32_t v = pending_nodes[b];
      Value* key = keys.data() + b * key_width;
      Value* vals = values.data() + b * arg_count;
      ScanAggSlot* slots = groups->slots(groups->find_or_take(key, pending_hashes[b], v));
      for (std::size_t j = 0; j < arg_count; ++j) {
        if (in.distinct_node[j]) {
          slots[j].distinct->insert(Value::node_ref(v));
        } else if (in.args[j]) {
          accumulate_scan_value(slots[j], std::move(vals[j]), in.kinds[j]);
        } else if (in.kinds[j] == ScanAggKind::Count) {
          ++slots[j].count;  // a row counted without a value
        } else {
          accumulate_scan_value(slots[j], Value::boolean(true), in.kinds[j]);
        }
      }
    }
    pending = 0;
  };

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (is_check_position(i)) {
      if (chunk != nullptr && chunk->stopped()) break;
      check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    }
    const std::uint32_t v = nodes[i];
    TOVLEX_CHECK(!row.nodes.empty(), "invariant: node_var binding inserted upstream by pattern match");
    row.nodes.front().value = v;
    std::optional<NodeView> view;
    if (context.has_slots()) view = context.fetch(graph, v);
    const ScanEvalInput input{exec, context, view ? &*view : nullptr, row};
    if (in.where && scan_eval_predicate(*in.where, input) != true) continue;
    Value* key = keys.data() + pending * key_width;
    Value* vals = values.data() + pending * arg_count;
    for (std::size_t k = 0; k < key_width; ++k) key[k] = scan_eval_expression(in.keys[k], input);
    for (std::size_t j = 0; j < arg_count; ++j) {
      if (!in.args[j]) continue;
      vals[j] = in.same_as[j] == j ? scan_eval_expression(*in.args[j], input) : vals[in.same_as[j]];
    }
    const std::size_t hash = groups->hash_key(key);
    groups->prefetch(hash);
    pending_nodes[pending] = v;
    pending_hashes[pending] = hash;
    if (++pending == kScanProbeBatch) fold_pending();
  }
  fold_pending();
  return groups;
}

// ---- typed column scans ------------------------------------------------------------------------
//
// Without group keys (or grouped by one number column), a WHERE made of comparisons of Int64 or
// Float64 columns with number constants (joined by AND) and aggregates that count rows or fold
// such columns run over the column arrays themselves: each conjunct narrows a selection of
// candidate positions, block by block, and the aggregates fold the survivors (each into its
// key's group when there is a key). This holds only where a column cell is the
// property's whole answer (number_cells_of): every candidate a live row of one columnar store,
// below the rows the arrays cover, so that a null flag means Null. Anything else keeps the
// per-node path above.

// A number column of the store: its cells and null flags. The ids may also be unique ids
// (UniqueId), which only collect folds.
struct TypedCells {
  TypedColumnKind kind = TypedColumnKind::Int64;
  CellArray<std::int64_t> ints;
  CellArray<double> floats;
  const std::uint8_t* nulls = nullptr;
  CellArray<std::uint32_t> uniques;
};

// One conjunct as a test of a column cell. `mode` Bound compares the cell with the constant by
// `op` (Int64 cells with `int_bound`, Float64 cells with `float_bound`); Never is false for every
// row and NotNull true for every row with a value.
struct TypedConjunct {
  enum class Mode : std::uint8_t { Bound, Never, NotNull };
  Mode mode = Mode::Bound;
  std::uint32_t cells = 0;  // index into the plan's columns
  ComparisonOp op = ComparisonOp::Equals;
  std::int64_t int_bound = 0;
  double float_bound = 0.0;
};

struct TypedScanPlan {
  std::vector<TypedCells> columns;
  std::vector<TypedConjunct> conjuncts;
  // Per aggregate item: the column it folds, or none when it counts rows.
  std::vector<std::optional<std::uint32_t>> args;
  // The column the one group key reads, when there is one; whether the key is that column
  // itself (else it is computed from the cell, once per distinct cell).
  std::optional<std::uint32_t> key;
  bool key_is_column = true;
  // The store every candidate must be a live row of, below `row_limit` (the shortest column).
  const ColumnStore* store = nullptr;
  InternedKey type;
  std::uint32_t row_limit = 0;
  // The node records of an in-memory graph, read without a call per node; null otherwise.
  const NodeGraph* records = nullptr;
  // A disk graph's node slots, read the same way.
  const DiskGraph* disk = nullptr;
  // An aggregate folds the ids of the store's column: every candidate's record must leave its
  // id to the store.
  bool reads_ids = false;
};

// `cell op c` for Int64 cells and a Float64 constant, as integer bounds: exact, no integer is
// rounded to a double.
void int_cells_against_float(TypedConjunct& t, double c) {
  if (std::isnan(c)) {
    t.mode = t.op == ComparisonOp::NotEquals ? TypedConjunct::Mode::NotNull : TypedConjunct::Mode::Never;
    return;
  }
  constexpr double kTwo63 = 9223372036854775808.0;
  if (c >= kTwo63 || c < -kTwo63) {
    // Every integer lies below (or above) the constant.
    const bool below = c >= kTwo63;
    bool holds = false;
    switch (t.op) {
      case ComparisonOp::LessThan:
      case ComparisonOp::LessThanEq: holds = below; break;
      case ComparisonOp::GreaterThan:
      case ComparisonOp::GreaterThanEq: holds = !below; break;
      case ComparisonOp::NotEquals: holds = true; break;
      default: holds = false; break;
    }
    t.mode = holds ? TypedConjunct::Mode::NotNull : TypedConjunct::Mode::Never;
    return;
  }
  const double f = std::floor(c);
  const auto whole = static_cast<std::int64_t>(f);
  if (f == c) {
    t.int_bound = whole;
    return;
  }
  // A fraction: x < c and x <= c mean x <= floor(c); x > c and x >= c mean x > floor(c).
  t.int_bound = whole;
  switch (t.op) {
    case ComparisonOp::LessThan:
    case ComparisonOp::LessThanEq: t.op = ComparisonOp::LessThanEq; break;
    case ComparisonOp::GreaterThan:
    case ComparisonOp::GreaterThanEq: t.op = ComparisonOp::GreaterThan; break;
    case ComparisonOp::Equals: t.mode = TypedConjunct::Mode::Never; break;
    default: t.mode = TypedConjunct::Mode::NotNull; break;
  }
}

// The conjuncts of an AND tree, left to right; false when a part is not a column compared with
// a constant.
bool flatten_typed_conjuncts(const ScanPredicate& p,
                             std::vector<const ScanPredicate*>& out) {
  if (p.kind == ScanPredicate::Kind::And) {
    return flatten_typed_conjuncts(*p.left, out) && flatten_typed_conjuncts(*p.right, out);
  }
  if (p.kind != ScanPredicate::Kind::Compare || !p.lhs || !p.rhs) return false;
  out.push_back(&p);
  return true;
}

// The one column `e` reads when it is built of that column, constants and arithmetic alone (its
// value then follows from the column's cell), else nothing.
std::optional<std::uint32_t> single_column_slot(const ScanExpr& e) {
  struct Reads {
    bool ok = true;
    std::optional<std::uint32_t> slot;
  };
  Reads reads;
  const std::function<void(const ScanExpr&)> walk = [&](const ScanExpr& x) {
    switch (x.kind) {
      case ScanExpr::Kind::Constant: return;
      case ScanExpr::Kind::Column:
        if (reads.slot && *reads.slot != x.slot) reads.ok = false;
        reads.slot = x.slot;
        return;
      case ScanExpr::Kind::Binary:
        walk(*x.left);
        walk(*x.right);
        return;
      case ScanExpr::Kind::Negate: walk(*x.left); return;
      case ScanExpr::Kind::Fallback: reads.ok = false; return;
    }
  };
  walk(e);
  return reads.ok ? reads.slot : std::nullopt;
}

// The typed plan of a scan over candidates of `type`, or nothing when some part needs the
// per-node path. `conditions` are the pattern's property conditions, tested before the WHERE.
std::optional<TypedScanPlan> plan_typed_scan(const ScanInputs& in, const DirGraph& graph,
                                             InternedKey type,
                                             const std::vector<PropertyComparison>& conditions) {
  std::optional<std::uint32_t> key_slot;
  if (in.keys.size() > 1) return std::nullopt;
  if (in.keys.size() == 1) {
    key_slot = single_column_slot(in.keys[0]);
    if (!key_slot) return std::nullopt;
  }
  for (std::size_t j = 0; j < in.kinds.size(); ++j) {
    if (in.distinct_node[j]) return std::nullopt;
    if (in.args[j] && in.args[j]->kind != ScanExpr::Kind::Column) return std::nullopt;
  }
  std::vector<const ScanPredicate*> parts;
  if (in.where && !flatten_typed_conjuncts(*in.where, parts)) return std::nullopt;
  if (in.keys.empty() && parts.empty() && conditions.empty() &&
      std::none_of(in.args.begin(), in.args.end(), [](const auto& a) { return a.has_value(); }))
    return std::nullopt;  // nothing to read from a column: the per-node path is as quick

  // One columnar store, the type's, holds every candidate.
  const GraphBackend& backend = graph.backend;
  const Arc<ColumnStore>* store_ref = backend.column_store_for_type(type);
  if (store_ref == nullptr || !*store_ref) return std::nullopt;
  const ColumnStore& store = **store_ref;
  if (!store.key_map) return std::nullopt;
  TypedScanPlan plan;
  plan.store = &store;
  plan.type = type;
  plan.row_limit = store.row_count;
  const GraphBackend& inner = backend.innermost();
  if (inner.as_memory() != nullptr || inner.as_mapped() != nullptr)
    plan.records = &inner.as_stable_digraph();
  plan.disk = inner.as_disk();

  // Property names to number columns of the store.
  const std::string* found_name = graph.interner.find(type);
  const std::string type_name = found_name != nullptr ? *found_name : std::string();
  std::vector<std::pair<std::string, std::uint32_t>> named_cells;
  const auto cells_named = [&](const std::string& name) -> std::optional<std::uint32_t> {
    for (const auto& [known, cells] : named_cells) {
      if (known == name) return cells;
    }
    const std::string_view resolved = graph.resolve_property_alias(type_name, name);
    if (resolved == "title" || resolved == "id" || resolved == "name" || resolved == "type" ||
        resolved == "label" || resolved == "node_type")
      return std::nullopt;
    const std::optional<NumberCells> found = number_cells_of(store, InternedKey::from_name(resolved));
    if (!found) return std::nullopt;
    TypedCells cells;
    cells.kind = found->kind;
    cells.ints = found->ints();
    cells.floats = found->floats();
    cells.nulls = found->nulls;
    plan.row_limit = std::min(plan.row_limit, found->rows);
    plan.columns.push_back(cells);
    named_cells.emplace_back(name, static_cast<std::uint32_t>(plan.columns.size() - 1));
    return named_cells.back().second;
  };
  const auto cells_of = [&](std::uint32_t slot) -> std::optional<std::uint32_t> {
    if (slot >= in.slots.size()) return std::nullopt;
    return cells_named(in.slots[slot]);
  };
  // An aggregate's argument may also be the node's id.
  const auto arg_cells_of = [&](std::uint32_t slot) -> std::optional<std::uint32_t> {
    if (slot >= in.slots.size() || graph.resolve_property_alias(type_name, in.slots[slot]) != "id")
      return cells_of(slot);
    const std::optional<NumberCells> found = id_number_cells(store);
    if (!found) return std::nullopt;
    plan.reads_ids = true;
    plan.row_limit = std::min(plan.row_limit, found->rows);
    plan.columns.push_back(
        TypedCells{found->kind, found->ints(), found->floats(), found->nulls, CellArray<std::uint32_t>{found->cells}});
    return static_cast<std::uint32_t>(plan.columns.size() - 1);
  };

  std::vector<PropertyComparison> comparisons = conditions;
  for (const ScanPredicate* p : parts) {
    const ScanExpr* column = p->lhs.get();
    const ScanExpr* constant = p->rhs.get();
    ComparisonOp op = p->compare;
    if (column->kind == ScanExpr::Kind::Constant && constant->kind == ScanExpr::Kind::Column) {
      std::swap(column, constant);
      op = swapped_comparison(op);
    }
    if (column->kind != ScanExpr::Kind::Column || constant->kind != ScanExpr::Kind::Constant ||
        column->slot >= in.slots.size())
      return std::nullopt;
    comparisons.push_back(PropertyComparison{in.slots[column->slot], op, constant->constant});
  }
  for (const PropertyComparison& comparison : comparisons) {
    const ComparisonOp op = comparison.op;
    const Value& c = comparison.constant;
    if (op == ComparisonOp::RegexMatch || !c.is_number() || c.is_unique_id()) return std::nullopt;
    const std::optional<std::uint32_t> cells = cells_named(comparison.property);
    if (!cells) return std::nullopt;
    TypedConjunct t;
    t.cells = *cells;
    t.op = op;
    if (plan.columns[*cells].kind == TypedColumnKind::Int64) {
      if (c.is_int64()) {
        t.int_bound = c.as_int64();
      } else {
        int_cells_against_float(t, c.as_float64());
      }
    } else if (c.is_float64()) {
      t.float_bound = c.as_float64();
    } else {
      // Float64 cells against an integer: exact when the integer is a double.
      const std::int64_t n = c.as_int64();
      constexpr std::int64_t kExact = std::int64_t{1} << 53;
      if (n > kExact || n < -kExact) return std::nullopt;
      t.float_bound = static_cast<double>(n);
    }
    plan.conjuncts.push_back(t);
  }
  for (std::size_t j = 0; j < in.args.size(); ++j) {
    if (!in.args[j]) {
      plan.args.emplace_back(std::nullopt);
      continue;
    }
    const std::optional<std::uint32_t> cells = arg_cells_of(in.args[j]->slot);
    if (!cells) return std::nullopt;
    if (plan.columns[*cells].kind == TypedColumnKind::UniqueId && in.kinds[j] != ScanAggKind::Collect)
      return std::nullopt;
    // Distinct integers are told apart by their bits; floats (NaN, -0.0) keep the per-node path.
    if (in.kinds[j] == ScanAggKind::CountDistinct &&
        plan.columns[*cells].kind != TypedColumnKind::Int64)
      return std::nullopt;
    plan.args.emplace_back(cells);
  }
  if (key_slot) {
    plan.key = cells_of(*key_slot);
    if (!plan.key) return std::nullopt;
    plan.key_is_column = in.keys[0].kind == ScanExpr::Kind::Column;
  }
  return plan;
}

// The store rows of a block's positions: an array of rows read from the node records, or the
// consecutive rows from `base` of a run of nodes whose rows follow each other.
struct DenseRows {
  std::uint32_t base = 0;
  std::uint32_t operator[](std::size_t i) const noexcept {
    return base + static_cast<std::uint32_t>(i);
  }
};

// Keeps the positions of `sel[0, n)` whose cell passes `t`; returns how many are left. With
// `kAll` the selection is every position [0, n) and is written, not read: the first conjunct of
// a block then reads its cells in order.
template <bool kAll, class T, class Rows>
std::size_t typed_filter(const TypedConjunct& t, CellArray<T> cells, const std::uint8_t* nulls,
                         Rows rows, std::uint32_t* sel, std::size_t n, T bound) {
  std::size_t kept = 0;
  const auto run = [&](auto passes) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t at = kAll ? static_cast<std::uint32_t>(i) : sel[i];
      const std::uint32_t r = rows[at];
      sel[kept] = at;
      kept += static_cast<std::size_t>((nulls[r] == 0) & passes(cells[r]));
    }
  };
  switch (t.op) {
    case ComparisonOp::LessThan: run([bound](T x) { return x < bound; }); break;
    case ComparisonOp::LessThanEq: run([bound](T x) { return x <= bound; }); break;
    case ComparisonOp::GreaterThan: run([bound](T x) { return x > bound; }); break;
    case ComparisonOp::GreaterThanEq: run([bound](T x) { return x >= bound; }); break;
    case ComparisonOp::Equals: run([bound](T x) { return x == bound; }); break;
    default: run([bound](T x) { return x != bound; }); break;
  }
  return kept;
}

template <bool kAll, class Rows>
std::size_t typed_filter_mode(const TypedConjunct& t, const TypedCells& c, Rows rows,
                              std::uint32_t* sel, std::size_t n) {
  switch (t.mode) {
    case TypedConjunct::Mode::Never: return 0;
    case TypedConjunct::Mode::NotNull: {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = kAll ? static_cast<std::uint32_t>(i) : sel[i];
        sel[kept] = at;
        kept += static_cast<std::size_t>(c.nulls[rows[at]] == 0);
      }
      return kept;
    }
    case TypedConjunct::Mode::Bound: break;
  }
  return c.kind == TypedColumnKind::Int64
             ? typed_filter<kAll, std::int64_t>(t, c.ints, c.nulls, rows, sel, n, t.int_bound)
             : typed_filter<kAll, double>(t, c.floats, c.nulls, rows, sel, n, t.float_bound);
}

// The running state of one aggregate over a typed chunk; min and max keep the first of equals.
struct TypedFold {
  __int128 int_total = 0;
  std::uint64_t int_count = 0;
  // The floats of a sum or mean, and how many (made at the first).
  std::unique_ptr<FloatRunSum> floats;
  std::uint64_t float_count = 0;
  std::int64_t best_int = 0;
  double best_float = 0.0;
  bool has_best = false;
  // The distinct integers of a count(DISTINCT), made at the first.
  std::unique_ptr<absl::flat_hash_set<std::int64_t>> distinct_ints;
};

// min (kMin) or max of the survivors `sel[0, n)` into `fold`, keeping the first of equals (a
// later value replaces `best` only when strictly better), in the query order. The loops after the
// first value select without a branch on the data: nulls and worse values leave `best`.
template <bool kMin, class T, class Rows>
void typed_extreme(CellArray<T> cells, const std::uint8_t* nulls, Rows rows, const std::uint32_t* sel,
                   std::size_t n, TypedFold& fold) {
  constexpr bool kInts = std::is_same_v<T, std::int64_t>;
  std::size_t i = 0;
  T best{};
  if (fold.has_best) {
    best = kInts ? T(fold.best_int) : T(fold.best_float);
  } else {
    while (i < n && nulls[rows[sel[i]]] != 0) ++i;
    if (i == n) return;
    best = cells[rows[sel[i]]];
    ++i;
  }
  if constexpr (kInts) {
    for (; i < n; ++i) {
      const std::uint32_t r = rows[sel[i]];
      const T x = cells[r];
      best = ((kMin ? x < best : x > best) & (nulls[r] == 0)) ? x : best;
    }
  } else if constexpr (kMin) {
    // NaN orders after every number: it stays the minimum only until the first number.
    for (; i < n && std::isnan(best); ++i) {
      const std::uint32_t r = rows[sel[i]];
      if (nulls[r] == 0 && !std::isnan(cells[r])) best = cells[r];
    }
    // From here a NaN never wins, and a null competes as +inf, which never does either.
    constexpr T kNone = std::numeric_limits<T>::infinity();
    for (; i < n; ++i) {
      const std::uint32_t r = rows[sel[i]];
      const T x = nulls[r] == 0 ? cells[r] : kNone;
      best = x < best ? x : best;
    }
  } else {
    // The first NaN is the maximum for good; before it a null competes as -inf, which never
    // wins.
    constexpr T kNone = -std::numeric_limits<T>::infinity();
    if (!std::isnan(best)) {
      for (; i < n; ++i) {
        const std::uint32_t r = rows[sel[i]];
        const T x = nulls[r] == 0 ? cells[r] : kNone;
        if (std::isnan(x)) [[unlikely]] {
          best = x;
          break;
        }
        best = best < x ? x : best;
      }
    }
  }
  fold.has_best = true;
  if constexpr (kInts) {
    fold.best_int = best;
  } else {
    fold.best_float = best;
  }
}

// Folds the survivors `sel[0, n)` into `slot`, as accumulate_scan_value does one value at a time
// (null cells are passed over).
template <class T, class Rows>
void typed_fold_cells(ScanAggKind kind, CellArray<T> cells, const std::uint8_t* nulls, Rows rows,
                      const std::uint32_t* sel, std::size_t n, ScanAggSlot& slot,
                      TypedFold& fold, WorkBudget& budget) {
  constexpr bool kInts = std::is_same_v<T, std::int64_t>;
  std::int64_t count = 0;
  switch (kind) {
    case ScanAggKind::Count:
      for (std::size_t i = 0; i < n; ++i) count += nulls[rows[sel[i]]] == 0;
      slot.count += count;
      break;
    case ScanAggKind::Sum:
    case ScanAggKind::Avg:
      if constexpr (kInts) {
        // 64-bit steps; a step that would overflow moves the total into the 128-bit one.
        std::int64_t part = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t r = rows[sel[i]];
          const bool present = nulls[r] == 0;
          const std::int64_t x = present ? cells[r] : 0;
          count += present;
          std::int64_t next = 0;
          if (__builtin_add_overflow(part, x, &next)) [[unlikely]] {
            fold.int_total += part;
            next = x;
          }
          part = next;
        }
        fold.int_total += part;
        fold.int_count += static_cast<std::uint64_t>(count);
      } else {
        if (!fold.floats) fold.floats = std::make_unique<FloatRunSum>();
        fold.float_count += fold.floats->add_cells(n, [&](std::size_t i, double& x) {
          const std::uint32_t r = rows[sel[i]];
          if (nulls[r] != 0) return false;
          x = cells[r];
          return true;
        });
      }
      break;
    case ScanAggKind::Min: typed_extreme<true>(cells, nulls, rows, sel, n, fold); break;
    case ScanAggKind::Max: typed_extreme<false>(cells, nulls, rows, sel, n, fold); break;
    case ScanAggKind::CountDistinct:
      if constexpr (kInts) {
        if (!fold.distinct_ints) fold.distinct_ints = std::make_unique<absl::flat_hash_set<std::int64_t>>();
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t r = rows[sel[i]];
          if (nulls[r] == 0) fold.distinct_ints->insert(cells[r]);
        }
      }
      break;
    case ScanAggKind::Collect:
      // The block's items are charged together, before the list grows.
      for (std::size_t i = 0; i < n; ++i) count += nulls[rows[sel[i]]] == 0;
      charge_collection_budget(budget, 1, kCollectBudgetLabel, static_cast<std::uint64_t>(count));
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = rows[sel[i]];
        if (nulls[r] != 0) continue;
        if constexpr (kInts) {
          slot.list->add_charged(Value::int64(cells[r]));
        } else {
          slot.list->add_charged(Value::float64(cells[r]));
        }
      }
      break;
  }
}

template <class Rows>
void typed_fold(ScanAggKind kind, const TypedCells& c, Rows rows, const std::uint32_t* sel,
                std::size_t n, ScanAggSlot& slot, TypedFold& fold, WorkBudget& budget) {
  if (c.kind == TypedColumnKind::UniqueId) {
    TOVLEX_CHECK(kind == ScanAggKind::Collect, "unique id cells are folded by collect alone");
    std::uint64_t present = 0;
    for (std::size_t i = 0; i < n; ++i) present += c.nulls[rows[sel[i]]] == 0;
    charge_collection_budget(budget, 1, kCollectBudgetLabel, present);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows[sel[i]];
      if (c.nulls[r] == 0) slot.list->add_charged(Value::unique_id(c.uniques[r]));
    }
    return;
  }
  if (c.kind == TypedColumnKind::Int64) {
    typed_fold_cells<std::int64_t>(kind, c.ints, c.nulls, rows, sel, n, slot, fold, budget);
  } else {
    typed_fold_cells<double>(kind, c.floats, c.nulls, rows, sel, n, slot, fold, budget);
  }
}

// Ends a chunk's fold: its integer total and its floats into the exact sums, the extreme into the slot.
void finish_typed_fold(ScanAggKind kind, const TypedCells& c, ScanAggSlot& slot, TypedFold& fold) {
  if (kind == ScanAggKind::Sum || kind == ScanAggKind::Avg) {
    if (fold.int_count != 0) slot_numbers(slot).add_integers(fold.int_total, fold.int_count);
    if (fold.float_count != 0) slot_numbers(slot).add_float_run(*fold.floats, fold.float_count);
  }
  if (kind == ScanAggKind::CountDistinct && fold.distinct_ints) {
    for (const std::int64_t x : *fold.distinct_ints) slot.distinct->insert(Value::int64(x));
  }
  if ((kind == ScanAggKind::Min || kind == ScanAggKind::Max) && fold.has_best) {
    accumulate_scan_value(slot, c.kind == TypedColumnKind::Int64 ? Value::int64(fold.best_int)
                                                                 : Value::float64(fold.best_float),
                          kind);
  }
}

// Positions tested together: a block's selection and cells stay in the first-level cache.
constexpr std::size_t kTypedBlock = 1024;

// The store rows of the candidates [at, at + n) into `rows`; false when one of them is not a live
// row of the plan's store (the typed scan then gives way to the per-node path).
bool typed_block_rows(const TypedScanPlan& plan, const GraphBackend& backend,
                      const std::uint32_t* candidates, std::size_t n, std::uint32_t* rows) {
  const ColumnStore& store = *plan.store;
  if (plan.disk != nullptr) {
    // A node with a record of its own in the overlay is left to the per-node path.
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<NodeSlot> slot = plan.disk->plain_node_slot(candidates[i]);
      if (!slot || slot->node_type != plan.type) return false;
      if (slot->row >= plan.row_limit || store.is_tombstoned(slot->row)) return false;
      rows[i] = slot->row;
    }
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const NodeData* record = plan.records != nullptr ? plan.records->node_weight(candidates[i])
                                                     : backend.node_record(candidates[i]);
    if (record == nullptr || record->node_type != plan.type || !record->is_columnar()) return false;
    if (plan.reads_ids && !record->id.is_null()) return false;
    const std::uint32_t row = record->row();
    if (row >= plan.row_limit || store.is_tombstoned(row)) return false;
    rows[i] = row;
  }
  return true;
}

// ---- row runs ----
//
// A type's nodes loaded together have consecutive node indexes and consecutive store rows. The
// candidates of a label are then a few runs, each a range of nodes whose rows follow each other,
// and a typed scan reads the column arrays in order without reading any node record. The first
// typed scan, which reads every candidate's record for its row, notes the runs on the way; they
// are kept for later read-only statements over the same unchanged graph (see
// RetrievalAnswerCache).

struct TypedRowRuns {
  // Whether the runs stand for the candidates: every candidate is a live row of the type's
  // store and the runs are long enough to pay (otherwise the records are read per block).
  bool dense = false;
  InternedKey type;
  std::uint64_t store_id = 0;
  std::uint32_t candidates = 0;
  std::uint32_t row_end = 0;  // one past the highest row of a run
  std::vector<TypedScanRun> runs;
  // Whether every candidate's record was seen to leave its id to the store.
  bool ids_in_store = false;
};

// The fewest candidates of a chunk of a parallel scan over runs.
constexpr std::size_t kTypedRunsChunk = 65536;

// Runs shorter than this on average leave the record reads in place.
constexpr std::size_t kTypedMinRunLength = 32;

// The runs of a chunk's candidates, found as the scan over the records reads their rows.
class TypedRunsBuilder {
 public:
  explicit TypedRunsBuilder(std::size_t most_runs) : most_runs_(most_runs) {}
  void add(std::size_t position, std::uint32_t node, std::uint32_t row) {
    if (!fits_) return;
    if (extends_last_run(runs_, node, row)) return;
    if (runs_.size() == most_runs_) {
      fits_ = false;
      runs_.clear();
      return;
    }
    runs_.push_back(TypedScanRun{static_cast<std::uint32_t>(position), node, row, 1});
  }
  bool fits() const noexcept { return fits_; }
  std::vector<TypedScanRun>& runs() noexcept { return runs_; }

 private:
  std::size_t most_runs_;
  bool fits_ = true;
  std::vector<TypedScanRun> runs_;
};

// A chunk's fold; `complete` false when a candidate was not a plain row of the store.
struct TypedChunkResult {
  std::unique_ptr<ScanGroups> groups;
  bool complete = true;
  // The chunk's row runs when the scan noted them and they stayed few.
  std::optional<std::vector<TypedScanRun>> runs;
};

// The fold of one chunk of a typed scan, fed block by block.
class TypedChunkFold {
 public:
  TypedChunkFold(const ScanInputs& in, const TypedScanPlan& plan)
      : in_(in), plan_(plan), folds_(in.kinds.size()) {
    out_.groups = std::make_unique<ScanGroups>(plan.key ? 1 : 0, in.kinds, 1, *in.budget);
  }

  // Tests and folds the block of `n` positions whose store rows `rows` gives; `node_at(i)` is
  // the node at position i of the block (asked for once, for the group's first node).
  template <class Rows, class NodeAt>
  void block(Rows rows, std::size_t n, NodeAt&& node_at) {
    if (n == 0) return;
    if (plan_.conjuncts.empty()) {
      for (std::size_t i = 0; i < n; ++i) sel_[i] = static_cast<std::uint32_t>(i);
    } else {
      const TypedConjunct& head = plan_.conjuncts.front();
      n = typed_filter_mode<true>(head, plan_.columns[head.cells], rows, sel_, n);
      for (std::size_t k = 1; k < plan_.conjuncts.size() && n != 0; ++k) {
        const TypedConjunct& t = plan_.conjuncts[k];
        n = typed_filter_mode<false>(t, plan_.columns[t.cells], rows, sel_, n);
      }
    }
    if (n == 0) return;
    if (plan_.key) {
      keyed_block(rows, n, node_at);
      return;
    }
    if (slots_ == nullptr) {
      ScanGroups& groups = *out_.groups;
      slots_ = groups.slots(groups.find_or_take(nullptr, groups.hash_key(nullptr), node_at(sel_[0])));
    }
    for (std::size_t j = 0; j < in_.kinds.size(); ++j) {
      if (!plan_.args[j]) {
        // count(*), count(n), and an aggregate of the scan variable itself.
        if (in_.kinds[j] == ScanAggKind::Count) {
          slots_[j].count += static_cast<std::int64_t>(n);
        } else {
          for (std::size_t i = 0; i < n; ++i)
            accumulate_scan_value(slots_[j], Value::boolean(true), in_.kinds[j]);
        }
        continue;
      }
      typed_fold(in_.kinds[j], plan_.columns[*plan_.args[j]], rows, sel_, n, slots_[j], folds_[j],
                 *in_.budget);
    }
  }

  // The survivors of a block grouped by the key column's cell, each folded into its group's slots
  // as the per-node path folds a value.
  template <class Rows, class NodeAt>
  void keyed_block(Rows rows, std::size_t n, NodeAt& node_at) {
    ScanGroups& groups = *out_.groups;
    const TypedCells& key_cells = plan_.columns[*plan_.key];
    const auto cell_value = [&](const TypedCells& c, std::uint32_t r) {
      if (c.nulls[r] != 0) return Value::null();
      if (c.kind == TypedColumnKind::UniqueId) return Value::unique_id(c.uniques[r]);
      return c.kind == TypedColumnKind::Int64 ? Value::int64(c.ints[r]) : Value::float64(c.floats[r]);
    };
    // The items row `r` adds to the collect lists.
    const auto collected_at = [&](std::uint32_t r) {
      std::uint64_t items = 0;
      for (std::size_t j = 0; j < in_.kinds.size(); ++j) {
        if (in_.kinds[j] == ScanAggKind::Collect)
          items += !plan_.args[j] || plan_.columns[*plan_.args[j]].nulls[r] == 0;
      }
      return items;
    };
    // Keyed by a column's cell, the block's collected items are charged together, before any
    // list grows. A computed key may fail: each row's items are then charged after its key, so a
    // key failing on a row before the one that passes the budget fails the statement.
    const bool charge_rows = !plan_.key_is_column;
    if (!charge_rows) {
      std::uint64_t collected = 0;
      for (std::size_t i = 0; i < n; ++i) collected += collected_at(rows[sel_[i]]);
      charge_collection_budget(*in_.budget, 1, kCollectBudgetLabel, collected);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows[sel_[i]];
      // The group of each distinct cell is found once through the key's value.
      const bool null_cell = key_cells.nulls[r] != 0;
      const std::uint64_t bits = key_cells.kind == TypedColumnKind::Int64
                                     ? static_cast<std::uint64_t>(key_cells.ints[r])
                                     : std::bit_cast<std::uint64_t>(key_cells.floats[r]);
      std::optional<std::size_t> group;
      if (null_cell) {
        group = null_group_;
      } else if (auto it = cell_groups_.find(bits); it != cell_groups_.end()) {
        group = it->second;
      }
      if (!group) {
        const std::uint32_t node = node_at(sel_[i]);
        Value key = plan_.key_is_column ? cell_value(key_cells, r) : computed_key(node);
        const std::size_t hash = groups.hash_key(&key);
        const std::optional<std::size_t> found = groups.find(&key, hash);
        group = found ? *found : groups.append(&key, hash, node, true);
        if (null_cell) {
          null_group_ = group;
        } else if (cell_groups_.size() < kCellGroupsKept) {
          cell_groups_.emplace(bits, static_cast<std::uint32_t>(*group));
        }
      }
      if (charge_rows) charge_collection_budget(*in_.budget, 1, kCollectBudgetLabel, collected_at(r));
      ScanAggSlot* slots = groups.slots(*group);
      for (std::size_t j = 0; j < in_.kinds.size(); ++j) {
        if (in_.kinds[j] == ScanAggKind::Collect) {
          Value v = plan_.args[j] ? cell_value(plan_.columns[*plan_.args[j]], r) : Value::boolean(true);
          if (!v.is_null()) slots[j].list->add_charged(std::move(v));
        } else if (plan_.args[j]) {
          accumulate_scan_value(slots[j], cell_value(plan_.columns[*plan_.args[j]], r), in_.kinds[j]);
        } else if (in_.kinds[j] == ScanAggKind::Count) {
          ++slots[j].count;
        } else {
          accumulate_scan_value(slots[j], Value::boolean(true), in_.kinds[j]);
        }
      }
    }
  }

  // The key of `node` computed as the per-node path computes it.
  Value computed_key(std::uint32_t node) {
    if (!key_context_) {
      key_context_.emplace(in_.slots);
      key_row_.bind_node(in_.variable, 0);
    }
    key_row_.nodes.front().value = node;
    std::optional<NodeView> view = key_context_->fetch(in_.exec->graph(), node);
    const ScanEvalInput input{*in_.exec, *key_context_, view ? &*view : nullptr, key_row_};
    return scan_eval_expression(in_.keys[0], input);
  }

  TypedChunkResult finish() && {
    if (slots_ != nullptr) {
      for (std::size_t j = 0; j < in_.kinds.size(); ++j) {
        if (plan_.args[j])
          finish_typed_fold(in_.kinds[j], plan_.columns[*plan_.args[j]], slots_[j], folds_[j]);
      }
    }
    return std::move(out_);
  }
  TypedChunkResult incomplete() && {
    out_.complete = false;
    return std::move(out_);
  }

 private:
  const ScanInputs& in_;
  const TypedScanPlan& plan_;
  TypedChunkResult out_;
  ScanAggSlot* slots_ = nullptr;
  std::vector<TypedFold> folds_;
  // Grouped by a key: the group of each key cell met (by its bits), and of the null cell. Past
  // this many cells a key of many distinct values is looked up (or computed) row by row, so the
  // cells never hold as much as the groups.
  static constexpr std::size_t kCellGroupsKept = std::size_t{1} << 16;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> cell_groups_;
  std::optional<std::size_t> null_group_;
  // For a key computed from its cell: the reads of the per-node path.
  std::optional<ScanContext> key_context_;
  ResultRow key_row_;
  std::uint32_t sel_[kTypedBlock];
};

// One chunk of a typed scan over the candidate positions [begin, end), each candidate's row read
// from its node record.
// With `note_runs` it also notes the runs of the rows it reads.
TypedChunkResult typed_scan_chunk(const ScanInputs& in, const TypedScanPlan& plan,
                                  std::span<const std::uint32_t> candidates, std::size_t begin,
                                  std::size_t end, const parallel::Chunk* chunk, bool note_runs) {
  const CypherExecutor& exec = *in.exec;
  const GraphBackend& backend = exec.graph().backend;
  TypedChunkFold fold(in, plan);
  TypedRunsBuilder runs((end - begin) / kTypedMinRunLength + 1);
  std::uint32_t rows[kTypedBlock];
  for (std::size_t at = begin; at < end; at += kTypedBlock) {
    if (chunk != nullptr && chunk->stopped()) return std::move(fold).finish();
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const std::size_t n = std::min(end, at + kTypedBlock) - at;
    if (!typed_block_rows(plan, backend, candidates.data() + at, n, rows))
      return std::move(fold).incomplete();
    if (note_runs) {
      for (std::size_t i = 0; i < n; ++i) runs.add(at + i, candidates[at + i], rows[i]);
    }
    fold.block(static_cast<const std::uint32_t*>(rows), n,
               [&](std::uint32_t i) { return candidates[at + i]; });
  }
  TypedChunkResult out = std::move(fold).finish();
  if (note_runs && runs.fits()) out.runs = std::move(runs.runs());
  return out;
}

// The runs of the whole scan from its chunks' (in chunk order), or a verdict that they do not
// stand for the candidates.
TypedRowRuns join_chunk_runs(std::vector<TypedChunkResult>& parts, const TypedScanPlan& plan,
                             std::size_t candidates) {
  TypedRowRuns out;
  out.type = plan.type;
  out.store_id = plan.store->store_id;
  out.candidates = static_cast<std::uint32_t>(candidates);
  for (TypedChunkResult& part : parts) {
    if (!part.complete || !part.runs) {
      out.runs.clear();
      return out;
    }
    for (const TypedScanRun& run : *part.runs) {
      if (!extends_last_run(out.runs, run.node, run.row, run.length)) out.runs.push_back(run);
    }
  }
  if (candidates == 0 || out.runs.size() > candidates / kTypedMinRunLength + 1) {
    out.runs.clear();
    return out;
  }
  for (const TypedScanRun& run : out.runs) out.row_end = std::max(out.row_end, run.row + run.length);
  out.dense = true;
  out.ids_in_store = plan.reads_ids;
  return out;
}

// One chunk of a typed scan over the candidate positions [begin, end) of the runs.
TypedChunkResult typed_scan_runs_chunk(const ScanInputs& in, const TypedScanPlan& plan,
                                       const TypedRowRuns& runs, std::size_t begin,
                                       std::size_t end, const parallel::Chunk* chunk) {
  const CypherExecutor& exec = *in.exec;
  TypedChunkFold fold(in, plan);
  // The run holding position `begin`: the last one starting at or before it.
  auto run = std::upper_bound(runs.runs.begin(), runs.runs.end(), begin,
                              [](std::size_t at, const TypedScanRun& r) { return at < r.position; });
  if (run != runs.runs.begin()) --run;
  for (std::size_t at = begin; at < end && run != runs.runs.end(); ++run) {
    const std::size_t run_end = std::min<std::size_t>(end, std::size_t{run->position} + run->length);
    while (at < run_end) {
      if (chunk != nullptr && chunk->stopped()) return std::move(fold).finish();
      check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
      const std::uint32_t offset = static_cast<std::uint32_t>(at - run->position);
      const std::size_t n = std::min(run_end, at + kTypedBlock) - at;
      const std::uint32_t node = run->node + offset;
      fold.block(DenseRows{run->row + offset}, n, [node](std::uint32_t i) { return node + i; });
      at += n;
    }
  }
  return std::move(fold).finish();
}

// The runs of the candidates of a pattern's labels are shared by read-only statements over the
// same unchanged graph, for the same labels.
struct TypedRowRunsKey {
  RetrievalGraphState graph;
  NodePattern labels;
  bool parallel = false;
  friend bool operator==(const TypedRowRunsKey&, const TypedRowRunsKey&) = default;
};

RetrievalAnswerCache<TypedRowRunsKey, TypedRowRuns>& typed_row_runs_cache() {
  static RetrievalAnswerCache<TypedRowRunsKey, TypedRowRuns> cache;
  return cache;
}

// From this many items the collect lists of the merged groups are joined on the pool.
constexpr std::size_t kParallelListJoinItems = 65536;

// Chunk results merged in chunk order: a key new to the whole keeps the chunk's group as it is.
// The collect lists of a group met in several chunks are joined last, each group's in one step
// (its list grows once), the groups' on the pool when they hold many items.
std::unique_ptr<ScanGroups> merge_scan_chunks(std::vector<std::unique_ptr<ScanGroups>> parts,
                                              const std::vector<ScanAggKind>& kinds) {
  const std::size_t slot_width = kinds.size();
  TOVLEX_CHECK(!parts.empty(), "a parallel scan of candidates has at least one chunk");
  const bool collects = std::find(kinds.begin(), kinds.end(), ScanAggKind::Collect) != kinds.end();
  std::unique_ptr<ScanGroups> all = std::move(parts.front());
  // For each merged group, the later chunks' groups of its key, in chunk order.
  std::vector<std::vector<ScanAggSlot*>> later(collects ? all->size() : 0);
  bool met_again = false;
  for (std::size_t p = 1; p < parts.size(); ++p) {
    ScanGroups& part = *parts[p];
    for (std::size_t g = 0; g < part.size(); ++g) {
      if (g + kScanProbeBatch < part.size()) all->prefetch(part.stored_hash(g + kScanProbeBatch));
      ScanAggSlot* from = part.slots(g);
      const std::size_t hash = part.stored_hash(g);
      if (std::optional<std::size_t> into = all->find(part.key(g), hash)) {
        ScanAggSlot* to = all->slots(*into);
        for (std::size_t j = 0; j < slot_width; ++j)
          merge_scan_slot(to[j], std::move(from[j]), kinds[j]);
        if (collects) {
          later[*into].push_back(from);
          met_again = true;
        }
        continue;
      }
      const std::size_t fresh = all->append(part.key_mut(g), hash, part.first_node(g), true);
      ScanAggSlot* to = all->slots(fresh);
      for (std::size_t j = 0; j < slot_width; ++j) to[j] = std::move(from[j]);
      if (collects) later.emplace_back();
    }
  }
  if (!met_again) return all;
  std::size_t joined_items = 0;
  for (std::size_t g = 0; g < later.size(); ++g) {
    for (const ScanAggSlot* from : later[g]) {
      for (std::size_t j = 0; j < slot_width; ++j) {
        if (kinds[j] == ScanAggKind::Collect) joined_items += from[j].list->size();
      }
    }
  }
  const auto join = [&](std::size_t g) {
    if (later[g].empty()) return;
    ScanAggSlot* to = all->slots(g);
    std::vector<CollectAccumulator*> lists(later[g].size());
    for (std::size_t j = 0; j < slot_width; ++j) {
      if (kinds[j] != ScanAggKind::Collect) continue;
      for (std::size_t k = 0; k < lists.size(); ++k) lists[k] = later[g][k][j].list.get();
      to[j].list->append(lists);
    }
  };
  if (joined_items >= kParallelListJoinItems && later.size() > 1) {
    parallel::for_each_chunk(later.size(), 0, [&](const parallel::Chunk& c) {
      for (std::size_t g = c.begin; g < c.end && !c.stopped(); ++g) join(g);
    });
  } else {
    for (std::size_t g = 0; g < later.size(); ++g) join(g);
  }
  return all;
}

Value finish_scan_slot(ScanAggKind kind, ScanAggSlot& s) {
  switch (kind) {
    case ScanAggKind::Collect: return s.list->take();
    case ScanAggKind::CountDistinct:
      return Value::int64(s.distinct ? static_cast<std::int64_t>(s.distinct->size()) : 0);
    case ScanAggKind::Count: return Value::int64(s.count);
    case ScanAggKind::Sum: return s.numbers ? s.numbers->sum() : Value::int64(0);
    case ScanAggKind::Avg: return s.numbers ? s.numbers->mean() : Value::null();
    case ScanAggKind::Min:
    case ScanAggKind::Max: return s.extreme;
  }
  return Value::null();
}

ScanAggKind scan_agg_kind(const E::FunctionCall& call) {
  const std::optional<AggregateKind> kind = aggregate_kind_of(call.name);
  TOVLEX_CHECK(kind.has_value(), "fused node-scan aggregate over a non-aggregate call");
  switch (*kind) {
    case AggregateKind::Count: return call.distinct ? ScanAggKind::CountDistinct : ScanAggKind::Count;
    case AggregateKind::Sum: return ScanAggKind::Sum;
    case AggregateKind::Avg: return ScanAggKind::Avg;
    case AggregateKind::Min: return ScanAggKind::Min;
    case AggregateKind::Max: return ScanAggKind::Max;
    case AggregateKind::Collect:
      if (!call.distinct) return ScanAggKind::Collect;
      break;
    default: break;
  }
  throw InternalError(__FILE__, "fused node-scan aggregate over an unsupported aggregate");
}

}  // namespace

std::size_t FusedKeyHash::operator()(const std::vector<Value>& key) const noexcept {
  return hash_scan_key(key.data(), key.size());
}

RowSet execute_fused_node_scan_aggregate(CypherExecutor& exec, const std::vector<Pattern>& patterns,
                                         const std::optional<Predicate>& where_predicate,
                                         const ReturnClause& return_clause) {
  TOVLEX_CHECK(!patterns.empty(), "fused node-scan aggregate without a pattern");
  const std::vector<PatternElement>& elements = patterns.front().elements;
  if (elements.empty() || elements.front().node() == nullptr)
    throw EngineError::cypher_execution("FusedNodeScanAggregate: expected node pattern");
  const NodePattern& node = *elements.front().node();
  const std::string variable =
      node.variable ? *node.variable : std::string(kAnonymousScanVariable);

  const DirGraph& graph = exec.graph();
  PinGuard pin = graph.backend.pin_reads();
  const std::vector<ReturnItem>& items = return_clause.items;

  // Items: keys and aggregates, each in item order.
  std::vector<std::size_t> key_positions;
  std::vector<std::size_t> agg_positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    (executor::expression_contains_aggregate(items[i].expression) ? agg_positions : key_positions)
        .push_back(i);
  }
  // The candidates. With no group key or one, pattern conditions that compare properties with
  // numbers may be tested on the typed columns: the candidates are then every node of the
  // pattern's labels (and become those the node scan finds when the typed scan does not apply).
  const std::optional<std::vector<PropertyComparison>> conditions =
      key_positions.size() <= 1 && scan_columnar_allowed(graph) ? typed_pattern_conditions(node)
                                                            : std::nullopt;
  std::vector<std::uint32_t> candidates;
  // The candidates' row runs when they were found for an earlier statement over this graph; the
  // candidates themselves are then not listed unless the typed scan gives way.
  const bool shareable = exec.identity() == nullptr;
  std::optional<TypedRowRunsKey> runs_key;
  std::shared_ptr<const TypedRowRuns> runs;
  NodePattern labels_only = node;
  labels_only.properties.reset();
  labels_only.variable.reset();
  if (conditions) {
    if (labels_only.label_params.empty()) {
      runs_key.emplace(TypedRowRunsKey{retrieval_graph_state(exec), labels_only, exec.parallel});
      if (shareable) runs = typed_row_runs_cache().find(*runs_key);
    }
    if (!runs || !runs->dense) candidates = fused_node_candidates(exec, labels_only);
  } else {
    candidates = fused_node_candidates(exec, node);
  }
  std::vector<Expression> folded_keys;
  for (std::size_t p : key_positions)
    folded_keys.push_back(fold_constant_expression(exec, items[p].expression));
  std::optional<Predicate> where;
  if (where_predicate) where = fold_constant_predicate(exec, *where_predicate);

  ScanInputs in;
  in.exec = &exec;
  WorkBudget unlimited;
  in.budget = exec.budget ? exec.budget.get() : &unlimited;
  in.variable = variable;
  std::vector<ScanAggKind>& kinds = in.kinds;
  std::vector<std::optional<Expression>> folded_args;
  for (std::size_t p : agg_positions) {
    const auto* call = items[p].expression.as<E::FunctionCall>();
    TOVLEX_CHECK(call != nullptr, "fused node-scan aggregate item is not an aggregate call");
    kinds.push_back(scan_agg_kind(*call));
    const bool distinct = kinds.back() == ScanAggKind::CountDistinct;
    const Expression* first = call->args.empty() ? nullptr : &call->args.front();
    const auto* var = first != nullptr ? first->as<E::Variable>() : nullptr;
    const bool scan_var = var != nullptr && var->name == variable;
    in.distinct_node.push_back(distinct && scan_var);
    if (first == nullptr || first->is<E::Star>() || (scan_var && kinds.back() == ScanAggKind::Count) ||
        (distinct && scan_var)) {
      folded_args.emplace_back(std::nullopt);
    } else {
      folded_args.emplace_back(fold_constant_expression(exec, *first));
    }
  }

  // Compilation: keys, then arguments, then the WHERE (slot numbers follow that order).
  ScanCompiler compiler;
  compiler.variable = variable;
  compiler.columnar = scan_columnar_allowed(graph);
  bool cheap = true;
  for (const Expression& k : folded_keys) {
    in.keys.push_back(compile_scan_expression(compiler, k));
    cheap = cheap && scan_expression_is_cheap(in.keys.back());
  }
  for (std::size_t j = 0; j < folded_args.size(); ++j) {
    std::size_t same = j;
    for (std::size_t i = 0; i < j && same == j; ++i) {
      if (folded_args[i] && folded_args[j] && *folded_args[i] == *folded_args[j]) same = i;
    }
    in.same_as.push_back(same);
    if (!folded_args[j]) {
      in.args.emplace_back(std::nullopt);
      continue;
    }
    in.args.emplace_back(compile_scan_expression(compiler, *folded_args[j]));
    cheap = cheap && scan_expression_is_cheap(*in.args.back());
  }
  if (where) {
    in.where = compile_scan_predicate(compiler, *where);
    cheap = cheap && scan_predicate_is_cheap(*in.where);
  }
  in.slots = std::move(compiler.slots);

  std::optional<TypedScanPlan> typed;
  if (conditions) {
    // The type of the first candidate; its store must hold every candidate.
    std::optional<InternedKey> type;
    if (runs && runs->dense) {
      type = runs->type;
    } else if (!candidates.empty()) {
      const NodeData* first = graph.backend.node_record(candidates.front());
      if (first != nullptr && first->is_columnar()) type = first->node_type;
    }
    if (type) typed = plan_typed_scan(in, graph, *type, *conditions);
    const bool listed = !runs || !runs->dense;  // `candidates` holds the labels' nodes
    // Runs stand for the candidates only over the store the plan reads, below its shortest column.
    // Nor whether every record leaves its id to the store, unless the scan that noted them saw it.
    if (typed && runs && runs->dense &&
        (runs->store_id != typed->store->store_id || runs->row_end > typed->row_limit ||
         (typed->reads_ids && !runs->ids_in_store))) {
      runs.reset();
      if (!listed) candidates = fused_node_candidates(exec, labels_only);
    }
    // The nodes of the labels alone are the scan's own answer when the pattern has no condition.
    if (!typed && (!listed || !conditions->empty())) candidates = fused_node_candidates(exec, node);
  }
  const bool over_runs = typed && runs && runs->dense;
  // The first typed scan over this graph's candidates notes their runs for the next statements.
  const bool note_runs = typed && !runs && runs_key && shareable;
  const std::size_t n = over_runs ? runs->candidates : candidates.size();
  const std::size_t threshold = cheap ? kParallelScanAggregateCheap : kParallelScanAggregate;
  std::unique_ptr<ScanGroups> scanned;
  // What the typed scan charges to the collection budget; given back when its groups are dropped.
  const std::uint64_t charged_before = in.budget->used.load(std::memory_order_relaxed);
  if (typed) {
    const auto scan = [&](std::size_t begin, std::size_t end, const parallel::Chunk* c) {
      return over_runs ? typed_scan_runs_chunk(in, *typed, *runs, begin, end, c)
                       : typed_scan_chunk(in, *typed, candidates, begin, end, c, note_runs);
    };
    std::vector<TypedChunkResult> parts;
    // Over runs a row costs a few nanoseconds, so a chunk needs many rows to pay for its start
    // and its merge.
    const std::size_t chunk_rows = over_runs ? kTypedRunsChunk : 0;
    if (executor_parallel_permitted(exec, n, std::max(kParallelScanAggregateCheap, 2 * chunk_rows))) {
      const std::size_t chunk_len = std::max(parallel::default_chunk_len(n), chunk_rows);
      parts = parallel::run_region(n, chunk_len, [&](const parallel::Chunk& c) {
        return scan(c.begin, c.end, &c);
      });
    } else {
      parts.push_back(scan(0, n, nullptr));
    }
    if (note_runs) {
      typed_row_runs_cache().put(
          *runs_key, std::make_shared<const TypedRowRuns>(join_chunk_runs(parts, *typed, n)));
    }
    if (std::all_of(parts.begin(), parts.end(), [](const TypedChunkResult& p) { return p.complete; })) {
      std::vector<std::unique_ptr<ScanGroups>> groups;
      for (TypedChunkResult& p : parts) groups.push_back(std::move(p.groups));
      scanned = groups.size() == 1 ? std::move(groups.front())
                                   : merge_scan_chunks(std::move(groups), in.kinds);
    } else {
      // Some candidate lives elsewhere (another type's node carrying the label, an inline
      // record): the per-node path answers, over the candidates of the whole pattern, and
      // charges their items again.
      parts.clear();
      in.budget->used.fetch_sub(in.budget->used.load(std::memory_order_relaxed) - charged_before,
                                std::memory_order_relaxed);
      typed.reset();
      if (conditions && !conditions->empty()) candidates = fused_node_candidates(exec, node);
    }
  }
  if (!scanned) {
    const std::size_t count = candidates.size();
    if (executor_parallel_permitted(exec, count, threshold)) {
      std::vector<std::unique_ptr<ScanGroups>> parts = parallel::run_region(
          count, parallel::default_chunk_len(count), [&](const parallel::Chunk& c) {
            return scan_aggregate_chunk(
                in, std::span<const std::uint32_t>(candidates).subspan(c.begin, c.size()), &c);
          });
      scanned = merge_scan_chunks(std::move(parts), in.kinds);
    } else {
      scanned = scan_aggregate_chunk(in, candidates, nullptr);
    }
  }
  ScanGroups& groups = *scanned;

  // Rows: keys, then aggregates, in item order; the scan variable bound to the group's first node.
  ExecutorAggregationContext ctx(exec);
  RowSet out;
  std::vector<AggregateSlot> agg_slots;
  for (std::size_t p : agg_positions) agg_slots.push_back(aggregate_slot(ctx, items[p]));
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<std::string> key_names;
  for (std::size_t p : key_positions) key_names.push_back(item_column_name(items[p]));

  if (groups.size() == 0) {
    // No key: one row over no rows. With keys: no row at all.
    if (key_positions.empty()) {
      ResultRow row;
      const std::span<const ResultRow* const> none;
      for (std::size_t j = 0; j < agg_positions.size(); ++j)
        bind_aggregate_value(row, agg_slots[j], compute_aggregate(ctx, items[agg_positions[j]].expression, none));
      out.rows.push_back(std::move(row));
    }
  } else {
    std::size_t kept = groups.size();
    if (return_clause.group_limit_hint && *return_clause.group_limit_hint < kept)
      kept = static_cast<std::size_t>(*return_clause.group_limit_hint);
    // Each group's row reads only its own group, so many rows are built on the pool, as the
    // result table builds its cells.
    const auto make_row = [&](std::size_t g) {
      ResultRow row;
      row.projected.reserve(items.size());
      Value* key = groups.key_mut(g);
      for (std::size_t k = 0; k < key_positions.size(); ++k)
        set_named_value(row.projected, key_names[k], std::move(key[k]));
      ScanAggSlot* slots = groups.slots(g);
      for (std::size_t j = 0; j < agg_positions.size(); ++j)
        bind_aggregate_value(row, agg_slots[j], finish_scan_slot(kinds[j], slots[j]));
      row.bind_node(variable, groups.first_node(g));
      return row;
    };
    if (kept >= kParallelScanAggregateRows) {
      out.rows.resize(kept);
      const CypherExecutor& reader = exec;
      parallel::for_each_chunk(kept, 0, [&](const parallel::Chunk& chunk) {
        for (std::size_t g = chunk.begin; g < chunk.end && !chunk.stopped(); ++g) {
          if (is_check_position(g)) check_deadline_and_cancel(reader.deadline, reader.cancel_flag());
          out.rows[g] = make_row(g);
        }
      });
    } else {
      out.rows.reserve(kept);
      for (std::size_t g = 0; g < kept; ++g) {
        if (is_check_position(g)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
        out.rows.push_back(make_row(g));
      }
    }
  }

  if (return_clause.distinct) keep_first_distinct_rows(out.rows, out.columns);
  if (return_clause.having) {
    executor::add_aggregate_text_keys(out.rows, items);
    std::vector<std::string> columns = std::move(out.columns);
    out = exec.execute_where(*return_clause.having, std::move(out));
    out.columns = std::move(columns);
  }
  return out;
}

}  // namespace tovlex::cypher
