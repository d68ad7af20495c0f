#include "engine/languages/cypher/executor/aggregation/materialized.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_expressions.h"
#include "engine/languages/cypher/executor/aggregation/group_worker.h"
#include "engine/languages/cypher/executor/aggregation/node_read_memo.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/deadline.h"

namespace tovlex::cypher {

namespace {

using E = Expression;

std::vector<const ResultRow*> row_refs(const std::vector<ResultRow>& rows,
                                       const std::vector<std::size_t>& positions) {
  std::vector<const ResultRow*> refs;
  refs.reserve(positions.size());
  for (std::size_t p : positions) refs.push_back(&rows[p]);
  return refs;
}

// A group's rows read through node-property memos (node_read_memo.h): the rows of a join
// repeat the same nodes many times over, so each read an aggregate makes of a node's property is
// looked up once per node; every other expression goes to the context unchanged. Only the
// expressions of the projection itself are remembered (`sites`): an expression the aggregation
// builds for a moment (a call over computed arguments) is gone before the next group, and another
// may take its place.
class RememberedReads final : public AggregateEnvironment {
 public:
  // `shared` (its own where null) holds the tables its memos keep; the key memos of the same
  // thread may share them.
  RememberedReads(AggregationContext& ctx, const std::vector<const Expression*>& sites,
                  NodeReadShared* shared = nullptr)
      : ctx_(ctx), shared_(shared != nullptr ? shared : &own_shared_) {
    memos_.reserve(sites.size());
    for (const Expression* e : sites) memos_.try_emplace(e);
  }

  Value evaluate(const Expression& expr, const ResultRow& row) override {
    auto it = memos_.find(&expr);
    if (it == memos_.end()) return ctx_.evaluate(expr, row);
    Site& site = it->second;
    if (!site.compiled) {
      site.memo = NodeReadMemo::compile(expr, shared_);
      site.compiled = true;
    }
    return site.memo ? site.memo->evaluate(ctx_, row) : ctx_.evaluate(expr, row);
  }
  void check_limits() override { ctx_.check_limits(); }
  WorkBudget& work_budget() override { return ctx_.work_budget(); }

 private:
  struct Site {
    bool compiled = false;
    std::optional<NodeReadMemo> memo;
  };
  AggregationContext& ctx_;
  NodeReadShared own_shared_;
  NodeReadShared* shared_;
  absl::flat_hash_map<const Expression*, Site> memos_;
};

// Every expression of `e`, itself included.
void collect_sites(const Expression& e, std::vector<const Expression*>& out) {
  out.push_back(&e);
  for_each_expression_child(
      e, [&](const Expression& x) { collect_sites(x, out); }, [](const Predicate&) {},
      [](const std::vector<Pattern>&) {});
}

// Groups of fewer rows read every value from the row: a memo would not pay for itself.
constexpr std::size_t kRememberedReadsMinRows = 64;

// The grouping keys of rows that repeat what they read. A key that reads no more than the row's
// nodes (an EXISTS or COUNT subquery of them, a function of their properties) and calls nothing
// volatile has the value the row before got where that row bound every name the key reads
// alike: the graph does not change while the rows are grouped, and the rows a join makes come in
// runs sharing their nodes. A key the node-read memos take reaches it only on the rows a memo
// leaves to the evaluator (a part of two nodes bound, its first row of a node); under a work budget
// every row's evaluation counts, so each is evaluated, and so is a key whose evaluations charge
// the statement's collection ceiling.
class RepeatedKeys final : public AggregationContext {
 public:
  RepeatedKeys(AggregationContext& ctx, const GroupKeyPlan& plan) : ctx_(ctx) {
    if (ctx.work_budget().max_work_units) return;
    for (std::size_t k = 0; k < plan.expressions.size(); ++k) {
      const Expression& e = plan.expressions[k];
      if (differs_between_calls(e)) continue;
      NameSet names;
      collect_expression_variables(e, names);
      if (names.empty()) continue;
      Key& key = keys_.emplace_back();
      key.expr = &e;
      key.names.assign(names.begin(), names.end());
    }
  }

  Value evaluate(const Expression& expr, const ResultRow& row) override {
    Key* key = nullptr;
    for (Key& k : keys_) {
      if (k.expr == &expr) key = &k;
    }
    if (key == nullptr) return ctx_.evaluate(expr, row);
    if (!bindings_of(key->names, row, key->scratch)) {
      key->has_last = false;
      return ctx_.evaluate(expr, row);
    }
    if (key->has_last && key->scratch == key->last) return key->value;
    Value value = ctx_.evaluate(expr, row);
    key->last.swap(key->scratch);
    key->value = value;
    key->has_last = true;
    return value;
  }
  void check_limits() override { ctx_.check_limits(); }
  WorkBudget& work_budget() override { return ctx_.work_budget(); }
  Expression fold(const Expression& expr) override { return ctx_.fold(expr); }
  bool parallel_permitted(std::size_t rows, std::size_t threshold) override {
    return ctx_.parallel_permitted(rows, threshold);
  }
  std::optional<Value> node_property(std::uint32_t node, std::string_view name) override {
    return ctx_.node_property(node, name);
  }

 private:
  struct Key {
    const Expression* expr = nullptr;
    std::vector<std::string> names;
    std::vector<std::uint64_t> last;
    std::vector<std::uint64_t> scratch;
    bool has_last = false;
    Value value;
  };

  // How `row` binds `names`: each a node, a null or nothing; false for anything else.
  static bool bindings_of(const std::vector<std::string>& names, const ResultRow& row,
                          std::vector<std::uint64_t>& out) {
    constexpr std::uint64_t kUnbound = std::uint64_t{1} << 32;
    constexpr std::uint64_t kNull = std::uint64_t{2} << 32;
    out.clear();
    for (const std::string& name : names) {
      const std::optional<std::uint32_t> node = row.node_binding(name);
      if (row.edge_binding(name) != nullptr || row.path_binding(name) != nullptr) return false;
      const Value* value = row.projected_value(name);
      if (value != nullptr && (node || !value->is_null())) return false;
      out.push_back(node ? *node : value != nullptr ? kNull : kUnbound);
    }
    return true;
  }

  AggregationContext& ctx_;
  std::vector<Key> keys_;
};

}  // namespace

// ---- one group --------------------------------------------------------------------------------

struct GroupAggregation::SinglePassItem {
  AggregateKind kind = AggregateKind::Count;
  bool count_rows = false;
  const Expression* argument = nullptr;
  // The argument when it is a bare variable: a count over rows binding it as a node or a
  // relationship needs no evaluation.
  const std::string* variable = nullptr;
};

GroupAggregation::GroupAggregation(AggregationContext& ctx, const std::vector<ReturnItem>& items,
                                   const GroupKeyPlan& keys)
    : ctx_(&ctx), items_(&items), keys_(&keys) {
  columns_.reserve(items.size());
  for (const ReturnItem& item : items) columns_.push_back(item_column_name(item));
  std::size_t next_key = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (next_key < keys.positions.size() && keys.positions[next_key] == i) {
      ++next_key;
    } else {
      aggregate_positions_.push_back(i);
      aggregate_slots_.push_back(aggregate_slot(ctx, items[i]));
    }
  }

  // The groups read through node-read memos only where some aggregate's argument is one: every
  // other read would pay for the memos' lookup and gain nothing.
  std::function<void(const Expression&)> find_node_reads = [&](const Expression& e) {
    if (reads_node_properties_) return;
    if (const auto* call = e.as<E::FunctionCall>()) {
      for (const Expression& arg : call->args) {
        reads_node_properties_ = reads_node_properties_ || NodeReadMemo::compile(arg).has_value();
      }
    }
    for_each_expression_child(e, find_node_reads, [](const Predicate&) {}, [](const std::vector<Pattern>&) {});
  };
  for (std::size_t pos : aggregate_positions_) find_node_reads(items[pos].expression);
  for (std::size_t pos : aggregate_positions_) collect_sites(items[pos].expression, sites_);
  std::vector<const Expression::CountSubquery*> counts;
  for (std::size_t pos : aggregate_positions_) collect_steady_counts(items[pos].expression, counts);
  shared_counts_ = SameRowSites::of(std::move(counts));

  // Simple folds read each row once for all items; anything else goes item by item.
  use_single_pass_ = true;
  for (std::size_t pos : aggregate_positions_) {
    const auto* call = items[pos].expression.as<E::FunctionCall>();
    std::optional<AggregateKind> kind = call ? aggregate_kind_of(call->name) : std::nullopt;
    const bool simple = kind && !call->distinct && !call->args.empty() &&
                        (*kind == AggregateKind::Count || *kind == AggregateKind::Sum ||
                         *kind == AggregateKind::Avg || *kind == AggregateKind::Min ||
                         *kind == AggregateKind::Max);
    if (!simple) {
      use_single_pass_ = false;
      single_pass_.clear();
      break;
    }
    SinglePassItem item;
    item.kind = *kind;
    item.argument = &call->args[0];
    item.count_rows = *kind == AggregateKind::Count && call->args.size() == 1 &&
                      call->args[0].is<E::Star>();
    if (const auto* v = call->args[0].as<E::Variable>()) {
      if (*kind == AggregateKind::Count) item.variable = &v->name;
    }
    single_pass_.push_back(item);
  }
}

GroupAggregation::~GroupAggregation() = default;

ResultRow GroupAggregation::aggregate_group_values(const ResolvedKey& key, std::span<const ResultRow* const> rows,
                                                   AggregateEnvironment* reads) const {
  ResultRow out;
  for (std::size_t k = 0; k < keys_->positions.size(); ++k) {
    out.bind_value(columns_[keys_->positions[k]], key[k]);
  }
  std::optional<RememberedReads> remembered;
  if (reads == nullptr && reads_node_properties_ && rows.size() >= kRememberedReadsMinRows) {
    remembered.emplace(*ctx_, sites_);
  }
  AggregateEnvironment& env =
      reads != nullptr ? *reads : remembered ? static_cast<AggregateEnvironment&>(*remembered) : *ctx_;
  std::optional<SameRowAnswers> same_row;
  if (!shared_counts_.empty()) same_row.emplace(shared_counts_, rows);
  if (use_single_pass_) {
    out = single_pass(env, std::move(out), rows);
  } else {
    for (std::size_t i = 0; i < aggregate_positions_.size(); ++i) {
      bind_aggregate_value(out, aggregate_slots_[i],
                           compute_aggregate(env, (*items_)[aggregate_positions_[i]].expression,
                                             rows));
    }
  }
  if (!rows.empty()) carry_key_variables(*keys_, *rows.front(), out);
  return out;
}

ResultRow GroupAggregation::single_pass(AggregateEnvironment& env, ResultRow out,
                                        std::span<const ResultRow* const> rows) const {
  std::vector<AggregateAccumulator> accs;
  accs.reserve(single_pass_.size());
  for (const SinglePassItem& item : single_pass_) {
    accs.emplace_back(item.kind, false, env.work_budget());
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (is_check_position(r)) env.check_limits();
    const ResultRow& row = *rows[r];
    for (std::size_t i = 0; i < single_pass_.size(); ++i) {
      const SinglePassItem& item = single_pass_[i];
      if (item.count_rows ||
          (item.variable != nullptr && (row.node_binding(*item.variable) ||
                                        row.edge_binding(*item.variable) != nullptr))) {
        accs[i].add_row();
        continue;
      }
      accs[i].add(env.evaluate(*item.argument, row));
    }
  }
  for (std::size_t i = 0; i < single_pass_.size(); ++i) {
    bind_aggregate_value(out, aggregate_slots_[i], accs[i].finish());
  }
  return out;
}

// ---- the clause -------------------------------------------------------------------------------

RowSet materialized_aggregation(AggregationContext& ctx, const ReturnClause& clause,
                                RowSet input, const std::vector<std::string>* carry) {
  const std::vector<ReturnItem>& items = clause.items;
  // The incoming rows are consumed: released when this call ends, on success or failure.
  const std::vector<ResultRow> rows = std::move(input.rows);

  std::vector<std::size_t> key_positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!executor::expression_contains_aggregate(items[i].expression)) key_positions.push_back(i);
  }

  RowSet out;
  if (key_positions.empty()) {
    // A global aggregate: one row, also over no rows.
    std::vector<const ResultRow*> refs;
    refs.reserve(rows.size());
    for (const ResultRow& r : rows) refs.push_back(&r);
    std::vector<const Expression::CountSubquery*> counts;
    for (const ReturnItem& item : items) collect_steady_counts(item.expression, counts);
    const SameRowSites shared_counts = SameRowSites::of(std::move(counts));
    std::optional<SameRowAnswers> same_row;
    if (!shared_counts.empty()) same_row.emplace(shared_counts, refs);
    ResultRow row;
    for (const ReturnItem& item : items) {
      const AggregateSlot slot = aggregate_slot(ctx, item);
      out.columns.push_back(slot.column);
      bind_aggregate_value(row, slot, compute_aggregate(ctx, item.expression, refs));
    }
    out.rows.push_back(std::move(row));
    return out;
  }

  GroupKeyPlan plan = plan_group_keys(ctx, items, std::move(key_positions));
  if (clause.group_limit_hint) plan.drop_variable_bases();
  plan_carried_values(plan, carry);
  const GroupAggregation aggregation(ctx, items, plan);
  out.columns = aggregation.columns();
  ctx.check_limits();
  if (rows.empty()) return out;

  // Phase 1: rows into groups by key, in order of first arrival.
  const std::optional<std::uint64_t> hint = clause.group_limit_hint;
  const bool cap_groups = hint.has_value() && !plan.any_node_base();
  // The keys' property reads of rows that do not key by the node, once per node.
  // Their tables serve the aggregates too where the groups are computed on this thread.
  NodeReadShared key_reads;
  std::vector<std::optional<NodeReadMemo>> key_memos;
  key_memos.reserve(plan.expressions.size());
  for (const Expression& e : plan.expressions) key_memos.push_back(NodeReadMemo::compile(e, &key_reads));
  RepeatedKeys keys_ctx(ctx, plan);
  FirstSeenKeys<GroupKey> phase1;
  KeptItems kept_keys;
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_check_position(i)) ctx.check_limits();
    GroupKey key = evaluate_group_key_parts(keys_ctx, plan, rows[i], &key_memos);
    if (auto g = phase1.find(key)) {
      members[*g].push_back(i);
    } else if (!(cap_groups && phase1.size() >= *hint)) {
      charge_new_group_key(ctx, kept_keys, key);
      phase1.append(std::move(key));
      members.push_back({i});
    }
  }

  // Phase 2: node parts read once per node, then groups with equal values merged.
  MiVector<ResolvedKey> group_keys;
  std::vector<std::vector<std::size_t>> group_rows;
  if (!plan.any_node_base()) {
    group_keys.reserve(phase1.size());
    for (GroupKey& key : phase1.keys()) {
      ResolvedKey values;
      values.reserve(key.size());
      for (const GroupKeyPart& part : key) values.push_back(part.value());
      group_keys.push_back(std::move(values));
    }
    group_rows = std::move(members);
  } else {
    NodePartResolver resolver(ctx, plan);
    MiVector<ResolvedKey> resolved;
    resolved.reserve(phase1.size());
    for (std::size_t g = 0; g < phase1.size(); ++g) {
      if (is_check_position(g)) ctx.check_limits();
      resolved.push_back(resolver.resolve(phase1[g]));
    }
    if (resolver.keys_kept_apart()) {
      group_keys = std::move(resolved);
      group_rows = std::move(members);
    } else {
      FirstSeenKeys<ResolvedKey> merged;
      std::vector<bool> merged_several;
      for (std::size_t g = 0; g < resolved.size(); ++g) {
        if (is_check_position(g)) ctx.check_limits();
        auto [m, fresh] = merged.find_or_append(std::move(resolved[g]));
        if (fresh) {
          group_rows.push_back(std::move(members[g]));
          merged_several.push_back(false);
        } else {
          std::vector<std::size_t>& target = group_rows[m];
          target.insert(target.end(), members[g].begin(), members[g].end());
          merged_several[m] = true;
        }
      }
      // A merged group reads its rows in input order, as a group keyed by value would:
      // collect() and the tie rules of min, max and mode must not depend on how the key was
      // computed.
      for (std::size_t m = 0; m < group_rows.size(); ++m) {
        if (merged_several[m]) std::sort(group_rows[m].begin(), group_rows[m].end());
      }
      group_keys = std::move(merged.keys());
    }
  }

  if (hint && group_rows.size() > *hint) {
    group_rows.resize(static_cast<std::size_t>(*hint));
    group_keys.resize(static_cast<std::size_t>(*hint));
  }

  // The node-read memos are kept across the groups one thread computes: the rows of one node
  // often fall into many groups (a key of another variable beside it).
  const bool keep_reads = aggregation.reads_node_properties() && rows.size() >= kRememberedReadsMinRows;
  const std::size_t threshold =
      plan.all_node_bases() ? kParallelNodeKeyGroupRows : kParallelGroupRows;
  if (group_rows.size() > 1 && ctx.parallel_permitted(rows.size(), threshold)) {
    out.rows = collect_group_rows_parallel(group_rows.size(), ctx, [&]() -> GroupRowFn {
      std::shared_ptr<RememberedReads> reads = keep_reads ? std::make_shared<RememberedReads>(ctx, aggregation.sites()) : nullptr;
      return [&, reads](std::size_t g) {
        const std::vector<const ResultRow*> refs = row_refs(rows, group_rows[g]);
        return aggregation.aggregate_group_values(group_keys[g], refs, reads.get());
      };
    });
  } else {
    std::optional<RememberedReads> reads;
    if (keep_reads) reads.emplace(ctx, aggregation.sites(), &key_reads);
    out.rows.reserve(group_rows.size());
    for (std::size_t g = 0; g < group_rows.size(); ++g) {
      if (is_check_position(g)) ctx.check_limits();
      const std::vector<const ResultRow*> refs = row_refs(rows, group_rows[g]);
      out.rows.push_back(aggregation.aggregate_group_values(group_keys[g], refs, reads ? &*reads : nullptr));
    }
  }

  if (clause.distinct) keep_first_distinct_rows(out.rows, out.columns);
  return out;
}

RowSet execute_materialized_aggregation(CypherExecutor& exec, const ReturnClause& clause,
                                        RowSet rows, const std::vector<std::string>* carry) {
  ExecutorAggregationContext ctx(exec);
  return materialized_aggregation(ctx, clause, std::move(rows), carry);
}

}  // namespace tovlex::cypher
