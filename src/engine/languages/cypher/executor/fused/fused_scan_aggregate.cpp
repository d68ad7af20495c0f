#include "engine/languages/cypher/executor/fused/fused_scan_aggregate.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_expressions.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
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
enum class ScanAggKind : std::uint8_t { Count, CountDistinct, Sum, Avg, Min, Max };

// The running state of one aggregate item in one group; each kind uses its own fields.
struct ScanAggSlot {
  // Count: values that were not Null; Sum, Avg: numbers (Int64, Float64, UniqueId).
  std::int64_t count = 0;
  double float_sum = 0.0;
  // Min, Max: Null until a value came (nulls are never folded in).
  Value extreme;
  // Sum: the exact sum of its integers, made at the first one (its 128-bit state would double
  // the size of every group's slots).
  std::unique_ptr<ExactIntSum> int_sum;
  std::unique_ptr<ScanValueSet> distinct;
  bool all_integer = true;
};

double scan_number(const Value& v) noexcept {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_float64()) return v.as_float64();
  return static_cast<double>(v.as_unique_id());
}

// Folds one value in, as the aggregate functions do: nulls skipped, sums and means over numbers
// only, min and max in the query order keeping the first of equals.
void accumulate_scan_value(ScanAggSlot& s, Value&& v, ScanAggKind kind) {
  if (v.is_null()) return;
  switch (kind) {
    case ScanAggKind::CountDistinct: s.distinct->insert(std::move(v)); return;
    case ScanAggKind::Count: ++s.count; return;
    case ScanAggKind::Sum:
      if (!v.is_number()) return;
      ++s.count;
      s.float_sum += scan_number(v);
      if (v.is_int64() || v.is_unique_id()) {  // a node id is an integer
        if (!s.int_sum) s.int_sum = std::make_unique<ExactIntSum>();
        s.int_sum->add(v.is_int64() ? v.as_int64() : std::int64_t{v.as_unique_id()});
      } else {
        s.all_integer = false;
      }
      return;
    case ScanAggKind::Avg:
      if (!v.is_number()) return;
      ++s.count;
      s.float_sum += scan_number(v);
      return;
    case ScanAggKind::Min:
      if (s.extreme.is_null() || compare_values_for_order(v, s.extreme) < 0) s.extreme = std::move(v);
      return;
    case ScanAggKind::Max:
      if (s.extreme.is_null() || compare_values_for_order(v, s.extreme) > 0) s.extreme = std::move(v);
      return;
  }
}

// Folds the state of a later chunk into an earlier one's.
void merge_scan_slot(ScanAggSlot& into, ScanAggSlot&& from, ScanAggKind kind) {
  into.count += from.count;
  into.float_sum += from.float_sum;
  if (from.int_sum) {
    if (into.int_sum) {
      into.int_sum->merge(*from.int_sum);
    } else {
      into.int_sum = std::move(from.int_sum);
    }
  }
  into.all_integer = into.all_integer && from.all_integer;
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
             std::size_t expected_groups)
      : key_width_(key_width), kinds_(kinds), keys_(key_width), slots_(kinds.size()) {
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
      if (!(a[i] == b[i])) return false;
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
    }
    hashes_.push_back(hash);
    return g;
  }

  std::size_t key_width_;
  std::vector<ScanAggKind> kinds_;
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
  auto groups = std::make_unique<ScanGroups>(in.keys.size(), in.kinds, expected);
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

// Chunk results merged in chunk order: a key new to the whole keeps the chunk's group as it is.
std::unique_ptr<ScanGroups> merge_scan_chunks(std::vector<std::unique_ptr<ScanGroups>> parts,
                                              const std::vector<ScanAggKind>& kinds) {
  const std::size_t slot_width = kinds.size();
  TOVLEX_CHECK(!parts.empty(), "a parallel scan of candidates has at least one chunk");
  std::unique_ptr<ScanGroups> all = std::move(parts.front());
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
        continue;
      }
      const std::size_t fresh = all->append(part.key_mut(g), hash, part.first_node(g), true);
      ScanAggSlot* to = all->slots(fresh);
      for (std::size_t j = 0; j < slot_width; ++j) to[j] = std::move(from[j]);
    }
  }
  return all;
}

Value finish_scan_slot(ScanAggKind kind, const ScanAggSlot& s) {
  switch (kind) {
    case ScanAggKind::CountDistinct:
      return Value::int64(s.distinct ? static_cast<std::int64_t>(s.distinct->size()) : 0);
    case ScanAggKind::Count: return Value::int64(s.count);
    case ScanAggKind::Sum: {
      if (s.count == 0) return Value::int64(0);
      if (!s.all_integer) return Value::float64(s.float_sum);
      const std::optional<std::int64_t> exact =
          s.int_sum ? s.int_sum->value() : std::optional<std::int64_t>(0);
      if (!exact) throw EngineError::cypher_execution(std::string(kSumOverflowText));
      return Value::int64(*exact);
    }
    case ScanAggKind::Avg:
      if (s.count == 0) return Value::null();
      return Value::float64(s.float_sum / static_cast<double>(s.count));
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
  const std::vector<std::uint32_t> candidates = fused_node_candidates(exec, node);
  const std::vector<ReturnItem>& items = return_clause.items;

  // Items: keys and aggregates, each in item order.
  std::vector<std::size_t> key_positions;
  std::vector<std::size_t> agg_positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    (executor::expression_contains_aggregate(items[i].expression) ? agg_positions : key_positions)
        .push_back(i);
  }
  std::vector<Expression> folded_keys;
  for (std::size_t p : key_positions)
    folded_keys.push_back(fold_constant_expression(exec, items[p].expression));
  std::optional<Predicate> where;
  if (where_predicate) where = fold_constant_predicate(exec, *where_predicate);

  ScanInputs in;
  in.exec = &exec;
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

  const std::size_t n = candidates.size();
  const std::size_t threshold = cheap ? kParallelScanAggregateCheap : kParallelScanAggregate;
  std::unique_ptr<ScanGroups> scanned;
  if (executor_parallel_permitted(exec, n, threshold)) {
    std::vector<std::unique_ptr<ScanGroups>> parts =
        parallel::run_region(n, parallel::default_chunk_len(n), [&](const parallel::Chunk& c) {
          return scan_aggregate_chunk(
              in, std::span<const std::uint32_t>(candidates).subspan(c.begin, c.size()), &c);
        });
    scanned = merge_scan_chunks(std::move(parts), in.kinds);
  } else {
    scanned = scan_aggregate_chunk(in, candidates, nullptr);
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
      const ScanAggSlot* slots = groups.slots(g);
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
