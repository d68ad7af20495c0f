#include "engine/languages/cypher/executor/aggregation/streaming.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "engine/datatypes/hashing.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/aggregation/node_read_memo.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

// ---- StreamAccumulator ------------------------------------------------------------------------

struct StreamAccumulator::DistinctState {
  absl::flat_hash_set<std::uint32_t, FxHash> nodes;
  std::vector<Value> values;
  DistinctValues seen;
};

struct StreamAccumulator::Folds {
  NumberSum numbers;  // sum and avg
  std::optional<Value> min;
  std::optional<Value> max;
};

StreamAccumulator::Folds& StreamAccumulator::folds() {
  if (!folds_) folds_ = std::make_unique<Folds>();
  return *folds_;
}

StreamAccumulator::StreamAccumulator() = default;
StreamAccumulator::~StreamAccumulator() = default;
StreamAccumulator::StreamAccumulator(StreamAccumulator&&) noexcept = default;
StreamAccumulator& StreamAccumulator::operator=(StreamAccumulator&&) noexcept = default;

void StreamAccumulator::add(const Value& v, StreamAggregateKind kind, WorkBudget* budget) {
  if (v.is_null()) return;
  switch (kind) {
    case StreamAggregateKind::CountRows:
    case StreamAggregateKind::CountValues:
      ++count_;
      return;
    case StreamAggregateKind::Sum:
    case StreamAggregateKind::Mean:
    case StreamAggregateKind::SumOfCopies:
    case StreamAggregateKind::MeanOfCopies:
      // Only numbers take part, as in the aggregate functions: a Boolean is not a number.
      folds().numbers.add(v);
      return;
    case StreamAggregateKind::Min: {
      std::optional<Value>& min = folds().min;
      if (!min || compare_values_for_order(v, *min) < 0) {
        if (budget != nullptr) charge_kept_extreme(*budget, v, min, false);
        min = v;
      }
      return;
    }
    case StreamAggregateKind::Max: {
      std::optional<Value>& max = folds().max;
      if (!max || compare_values_for_order(v, *max) > 0) {
        if (budget != nullptr) charge_kept_extreme(*budget, v, max, true);
        max = v;
      }
      return;
    }
  }
}

void StreamAccumulator::add_copies(const Value& v, std::uint64_t copies) {
  if (!v.is_null()) folds().numbers.add_copies(v, copies);
}

void StreamAccumulator::add_distinct_node(std::uint32_t node) {
  if (!distinct_) distinct_ = std::make_unique<DistinctState>();
  distinct_->nodes.insert(node);
}

void StreamAccumulator::add_distinct_value(const Value& v, WorkBudget* budget) {
  if (v.is_null()) return;
  if (!distinct_) {
    distinct_ = std::make_unique<DistinctState>();
    if (budget != nullptr) distinct_->seen.charge_to(*budget);
  }
  if (distinct_->seen.first_time(v)) distinct_->values.push_back(v);
}

void StreamAccumulator::merge(StreamAccumulator&& other) {
  count_ += other.count_;
  if (other.folds_) {
    Folds& mine = folds();
    Folds& theirs = *other.folds_;
    mine.numbers.merge(theirs.numbers);
    // On equal extremes the value of the earlier group stays.
    if (theirs.min && (!mine.min || compare_values_for_order(*theirs.min, *mine.min) < 0)) {
      mine.min = std::move(theirs.min);
    }
    if (theirs.max && (!mine.max || compare_values_for_order(*theirs.max, *mine.max) > 0)) {
      mine.max = std::move(theirs.max);
    }
  }
  if (other.distinct_) {
    if (!distinct_) {
      distinct_ = std::move(other.distinct_);
    } else {
      distinct_->nodes.insert(other.distinct_->nodes.begin(), other.distinct_->nodes.end());
      for (Value& v : other.distinct_->values) {
        if (distinct_->seen.first_time(v)) distinct_->values.push_back(std::move(v));
      }
    }
  }
}

Value StreamAccumulator::finish(StreamAggregateKind kind) const {
  switch (kind) {
    case StreamAggregateKind::CountRows:
    case StreamAggregateKind::CountValues:
      return Value::int64(static_cast<std::int64_t>(count_));
    case StreamAggregateKind::Sum:
    case StreamAggregateKind::SumOfCopies: return folds_ ? folds_->numbers.sum() : NumberSum().sum();
    case StreamAggregateKind::Mean:
    case StreamAggregateKind::MeanOfCopies:
      return folds_ ? folds_->numbers.mean() : NumberSum().mean();
    case StreamAggregateKind::Min: return folds_ && folds_->min ? *folds_->min : Value::null();
    case StreamAggregateKind::Max: return folds_ && folds_->max ? *folds_->max : Value::null();
  }
  return Value::null();
}

Value StreamAccumulator::finish_with_distinct(bool distinct, StreamAggregateKind kind) const {
  if (kind == StreamAggregateKind::CountRows || !distinct) return finish(kind);
  const std::size_t nodes = distinct_ ? distinct_->nodes.size() : 0;
  const std::size_t values = distinct_ ? distinct_->values.size() : 0;
  if (kind == StreamAggregateKind::CountValues) {
    return Value::int64(static_cast<std::int64_t>(nodes + values));
  }
  StreamAccumulator fresh;
  if (distinct_) {
    for (const Value& v : distinct_->values) fresh.add(v, kind);
  }
  return fresh.finish(kind);
}

// ---- the aggregation --------------------------------------------------------------------------

namespace {

// The node indexes of a key made of node parts alone (at most kNodeKeyParts of them).
constexpr std::size_t kNodeKeyParts = 4;
using NodeKeyTuple = std::array<std::uint32_t, kNodeKeyParts>;

// A grouping keeps one of these per group, millions of them: the accumulators are one pointer to
// one block, and the key variables' bindings of the first row are kept only when the keys carry
// some.
struct StreamGroup {
  BindingList<StreamAccumulator> accumulators;
  std::unique_ptr<ResultRow> representative;
};

void keep_representative(const GroupKeyPlan& plan, const ResultRow& row, StreamGroup& group) {
  ResultRow kept;
  carry_key_variables(plan, row, kept);
  if (!kept.nodes.empty() || !kept.edges.empty() || !kept.paths.empty() || !kept.projected.empty()) {
    group.representative = std::make_unique<ResultRow>(std::move(kept));
  }
}

// One aggregate item folded with `weight` equal rows like `row`: the argument is evaluated once
// and its value folded as often as the rows repeat it (a sum takes it that many times exactly,
// so the total is the one the rows one by one give).
void update(AggregationContext& ctx, const StreamAggregateSpec& spec, const Expression* argument,
            const Expression* copies, NodeReadMemo* memo, NodeReadMemo* copies_memo, const ResultRow& row,
            std::uint64_t weight, StreamAccumulator& acc, std::size_t& variable_hint) {
  auto value = [&]() { return memo != nullptr ? memo->evaluate(ctx, row) : ctx.evaluate(*argument, row); };
  if (spec.kind == StreamAggregateKind::CountRows) {
    acc.add_rows(weight);
    return;
  }
  if (spec.kind == StreamAggregateKind::SumOfCopies || spec.kind == StreamAggregateKind::MeanOfCopies) {
    const Value v = value();
    std::uint64_t n = 0;
    const Value copies_value = copies_memo != nullptr ? copies_memo->evaluate(ctx, row) : ctx.evaluate(*copies, row);
    TOVLEX_CHECK(!__builtin_mul_overflow(copies_of_row(copies_value), weight, &n),
                 "the copies of a row overflow");
    acc.add_copies(v, n);
    return;
  }
  if (!spec.distinct) {
    // A variable bound to a node or relationship is a non-null value: counted unread.
    if (spec.kind == StreamAggregateKind::CountValues && spec.argument_variable &&
        (hinted_node_binding(row, *spec.argument_variable, variable_hint) ||
         row.edge_binding(*spec.argument_variable) != nullptr)) {
      acc.add_rows(weight);
      return;
    }
    const Value v = value();
    if (spec.kind == StreamAggregateKind::Min || spec.kind == StreamAggregateKind::Max) {
      acc.add(v, spec.kind, &ctx.work_budget());
      return;
    }
    if (spec.kind == StreamAggregateKind::CountValues) {
      if (!v.is_null()) acc.add_rows(weight);
      return;
    }
    acc.add_copies(v, weight);
    return;
  }
  if (spec.kind == StreamAggregateKind::CountValues && spec.argument_variable) {
    if (const auto node = hinted_node_binding(row, *spec.argument_variable, variable_hint)) {
      acc.add_distinct_node(*node);
      return;
    }
  }
  acc.add_distinct_value(value(), &ctx.work_budget());
}

}  // namespace

Expression substitute_aggregate(const Expression& outer, const Value& value) {
  using E = Expression;
  if (outer.is<E::FunctionCall>()) return Expression(E::Literal{value});
  Expression out = outer;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                      std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                      std::is_same_v<K, E::Modulo>) {
          *k.left = substitute_aggregate(*k.left, value);
          *k.right = substitute_aggregate(*k.right, value);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          *k.operand = substitute_aggregate(*k.operand, value);
        }
      },
      out.kind);
  return out;
}

namespace {

// The item's value from its aggregate's value.
Value item_value(AggregationContext& ctx, const StreamAggregateSpec& spec, Value aggregate) {
  if (!spec.outer) return aggregate;
  return ctx.evaluate(substitute_aggregate(*spec.outer, aggregate), ResultRow{});
}

}  // namespace

RowStream execute_streaming_aggregation(AggregationContext& ctx, RowStream input,
                                        const ReturnClause& projection,
                                        const std::vector<std::size_t>& key_positions,
                                        const std::vector<std::size_t>& aggregate_positions,
                                        const std::vector<StreamAggregateSpec>& specs,
                                        const std::vector<std::string>* carry,
                                        bool keys_by_value, const StreamTopK* top_k) {
  TOVLEX_CHECK(specs.size() == aggregate_positions.size(),
               "one streaming aggregate spec per aggregate item");
  TOVLEX_CHECK(top_k == nullptr || !projection.distinct,
               "a streamed top-k over a DISTINCT projection");
  const std::vector<ReturnItem>& items = projection.items;
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const ReturnItem& item : items) columns.push_back(item_column_name(item));

  GroupKeyPlan plan = plan_group_keys(ctx, items, key_positions);
  if (keys_by_value) {
    for (std::optional<std::string>& base : plan.node_bases) base.reset();
  }
  if (projection.group_limit_hint) plan.drop_variable_bases();
  plan_carried_values(plan, carry);
  // Of the bindings the keys read, a group's row passes on only those a later step may read: a
  // key that is a bare variable passes its binding on under its name, and an ORDER BY after the
  // projection (`carry`) reads what it names. No other binding of a group's first row is kept.
  {
    NameSet read_later;
    for (std::size_t pos : plan.positions) {
      if (const auto* v = items[pos].expression.as<Expression::Variable>()) read_later.insert(v->name);
    }
    if (carry != nullptr) read_later.insert(carry->begin(), carry->end());
    for (auto it = plan.binding_variables.begin(); it != plan.binding_variables.end();) {
      it = read_later.contains(*it) ? std::next(it) : plan.binding_variables.erase(it);
    }
  }
  std::vector<AggregateSlot> slots;
  slots.reserve(aggregate_positions.size());
  for (std::size_t pos : aggregate_positions) slots.push_back(aggregate_slot(ctx, items[pos]));
  std::vector<std::optional<Expression>> arguments;
  arguments.reserve(specs.size());
  for (const StreamAggregateSpec& spec : specs) {
    TOVLEX_CHECK(spec.kind == StreamAggregateKind::CountRows || spec.argument.has_value(),
                 "a streaming aggregate without its argument");
    arguments.push_back(spec.argument ? std::optional<Expression>(ctx.fold(*spec.argument))
                                      : std::nullopt);
  }
  std::vector<std::optional<Expression>> copies;
  copies.reserve(specs.size());
  for (const StreamAggregateSpec& spec : specs) {
    copies.push_back(spec.copies ? std::optional<Expression>(ctx.fold(*spec.copies)) : std::nullopt);
  }
  // Property reads and parts of one node in the arguments, the copies and the keys evaluated on
  // every row, once per node; equal ones once for all of them.
  NodeReadShared shared;
  std::vector<std::optional<NodeReadMemo>> memos;
  memos.reserve(arguments.size());
  for (const std::optional<Expression>& a : arguments) {
    memos.push_back(a ? NodeReadMemo::compile(*a, &shared) : std::nullopt);
  }
  std::vector<std::optional<NodeReadMemo>> copies_memos;
  copies_memos.reserve(copies.size());
  for (const std::optional<Expression>& c : copies) {
    copies_memos.push_back(c ? NodeReadMemo::compile(*c, &shared) : std::nullopt);
  }
  std::vector<std::optional<NodeReadMemo>> key_memos;
  key_memos.reserve(plan.expressions.size());
  for (const Expression& e : plan.expressions) key_memos.push_back(NodeReadMemo::compile(e, &shared));
  const std::optional<std::uint64_t> hint = projection.group_limit_hint;
  const bool cap_groups = hint.has_value() && !plan.any_node_base();

  // Phase 1: every row folded into its group, then dropped.
  FirstSeenKeys<GroupKey> keys;
  MiVector<StreamGroup> groups;
  // Where every key item is v.p, a row binding each v as a node has a key of node parts alone:
  // such keys are looked up by their node indexes first, which spares building and hashing the
  // key. The map only remembers the group the key road gave that tuple, so groups and their
  // order stay those of the key road.
  const std::size_t key_parts = plan.positions.size();
  const bool node_keyed = key_parts > 0 && key_parts <= kNodeKeyParts && plan.all_node_bases();
  absl::flat_hash_map<NodeKeyTuple, std::size_t> node_groups;
  // The tuple of the row before and its group: the rows of a join come in runs that share the
  // grouping nodes.
  NodeKeyTuple last_tuple{};
  std::size_t last_group = std::string::npos;
  // Where each key part's node and each aggregate's variable sat in the row before.
  std::array<std::size_t, kNodeKeyParts> key_hints{};
  std::vector<std::size_t> variable_hints(specs.size(), 0);
  // The key of the row at hand, built in place (the storage of the row before kept), and where
  // each key's node base sat in the row before.
  GroupKey scratch_key;
  KeptItems kept_keys;
  std::vector<std::size_t> part_hints(key_parts, 0);
  std::uint64_t position = 0;
  auto fold = [&](const ResultRow& row, std::uint64_t weight) {
    // The limits are looked at whenever the rows folded pass a check position.
    if (is_check_position(position) ||
        position / kCheckInterval != (position + weight - 1) / kCheckInterval) {
      ctx.check_limits();
    }
    position += weight;
    // Without grouping items every row after the first folds into the one group.
    std::size_t g = 0;
    if (!plan.empty() || groups.empty()) {
      NodeKeyTuple tuple{};
      bool by_nodes = node_keyed;
      for (std::size_t k = 0; by_nodes && k < key_parts; ++k) {
        const std::optional<std::uint32_t> node =
            hinted_node_binding(row, *plan.node_bases[k], key_hints[k]);
        if (node) {
          tuple[k] = *node;
        } else {
          by_nodes = false;
        }
      }
      auto known = node_groups.end();
      if (by_nodes && last_group != std::string::npos && tuple == last_tuple) {
        g = last_group;
      } else if (by_nodes && (known = node_groups.find(tuple)) != node_groups.end()) {
        g = known->second;
        last_tuple = tuple;
        last_group = g;
      } else if (by_nodes) {
        // A tuple not met before is a new group: only rows binding every key base as a node
        // have keys of node parts alone, and each of them comes this way, so no key of the
        // indexed road equals it.
        if (cap_groups && keys.size() >= *hint) return;
        GroupKey key;
        key.reserve(key_parts);
        for (std::size_t k = 0; k < key_parts; ++k) key.push_back(GroupKeyPart::of_node(tuple[k]));
        g = keys.append_unindexed(std::move(key));
        StreamGroup fresh;
        fresh.accumulators.resize(specs.size());
        keep_representative(plan, row, fresh);
        groups.push_back(std::move(fresh));
        node_groups.emplace(tuple, g);
        last_tuple = tuple;
        last_group = g;
      } else {
        evaluate_group_key_parts_into(ctx, plan, row, &key_memos, part_hints.data(), scratch_key);
        if (auto found = keys.find(scratch_key)) {
          g = *found;
        } else {
          if (cap_groups && keys.size() >= *hint) return;
          charge_new_group_key(ctx, kept_keys, scratch_key);
          g = keys.append(std::move(scratch_key));
          scratch_key = GroupKey();
          StreamGroup fresh;
          fresh.accumulators.resize(specs.size());
          keep_representative(plan, row, fresh);
          groups.push_back(std::move(fresh));
        }
      }
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const Expression* argument = arguments[i] ? &*arguments[i] : nullptr;
      NodeReadMemo* memo = memos[i] ? &*memos[i] : nullptr;
      const Expression* copies_of = copies[i] ? &*copies[i] : nullptr;
      NodeReadMemo* copies_memo = copies_memos[i] ? &*copies_memos[i] : nullptr;
      update(ctx, specs[i], argument, copies_of, memo, copies_memo, row, weight, groups[g].accumulators[i],
             variable_hints[i]);
    }
  };
  // An item that calls something volatile (rand(), randomUUID()) draws a value of its own for
  // each row: rows alike in every name still differ there, so each comes alone.
  const bool volatile_items = std::any_of(items.begin(), items.end(), [](const ReturnItem& item) {
    return expression_is_volatile(item.expression);
  });
  // One group of counts, exact sums and means of values read from the rows, none of which can
  // fail: the same whatever the order of the rows.
  const bool order_free_specs =
      (carry == nullptr || carry->empty()) &&
      std::all_of(specs.begin(), specs.end(), [](const StreamAggregateSpec& spec) {
        const bool kind = spec.kind == StreamAggregateKind::CountRows || spec.kind == StreamAggregateKind::CountValues ||
                          spec.kind == StreamAggregateKind::Sum || spec.kind == StreamAggregateKind::Mean;
        const Expression* a = spec.argument ? &*spec.argument : nullptr;
        const bool read = a == nullptr || a->is<Expression::Variable>() || a->is<Expression::PropertyAccess>();
        return kind && !spec.distinct && read;
      });
  const bool order_free = plan.empty() && order_free_specs;
  // With groups, such aggregates depend on the order of the rows only through the order in which
  // the groups first appear, which rows alike in what the keys read keep among themselves.
  const bool keyed_free = !plan.empty() && order_free_specs && !hint;
  auto key_names = [&]() {
    NameSet read;
    for (const Expression& e : plan.expressions) collect_expression_variables(e, read);
    return std::vector<std::string>(read.begin(), read.end());
  };
  // Only the names the items and the carried variables read tell rows apart.
  auto needed = [&]() {
    NameSet read;
    for (const ReturnItem& item : items) collect_expression_variables(item.expression, read);
    if (carry != nullptr) read.insert(carry->begin(), carry->end());
    return std::vector<std::string>(read.begin(), read.end());
  };
  if (input.unordered_visit && order_free && !volatile_items) {
    input.unordered_visit(needed(), fold);
  } else if (input.keyed_visit && keyed_free && !volatile_items) {
    input.keyed_visit(needed(), key_names(), fold);
  } else if (input.weighted_visit && !volatile_items) {
    input.weighted_visit(needed(), fold);
  } else if (input.visit) {
    input.visit([&](const ResultRow& row) { fold(row, 1); });
  } else {
    while (std::optional<ResultRow> row = input.next()) fold(*row, 1);
  }
  // The source is drained; let it release what it holds.
  input.next = nullptr;
  input.visit = nullptr;
  input.weighted_visit = nullptr;
  input.unordered_visit = nullptr;
  input.keyed_visit = nullptr;

  // Phases 2 and 3: node parts resolved, then groups with equal keys merged.
  MiVector<ResolvedKey> out_keys;
  MiVector<StreamGroup> out_groups;
  std::vector<bool> by_identity;
  // Without node parts a key is its values: the rows take them from the keys themselves, and
  // no key is looked up any more, so the index over them goes first.
  const bool keys_in_place = !plan.any_node_base();
  if (keys_in_place) {
    keys.drop_index();
    out_groups = std::move(groups);
  } else {
    NodePartResolver resolver(ctx, plan);
    by_identity = identity_key_items(projection, plan, keys.keys());
    // A top-k that sorts by a key node reads that node's value.
    for (std::size_t k = 0; top_k != nullptr && k < by_identity.size(); ++k) {
      const auto& sorted = top_k->items;
      if (std::find(sorted.begin(), sorted.end(), plan.positions[k]) != sorted.end()) by_identity[k] = false;
    }
    resolver.key_by_identity(by_identity);
    MiVector<ResolvedKey> resolved;
    resolved.reserve(keys.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
      if (is_check_position(g)) ctx.check_limits();
      resolved.push_back(resolver.resolve(keys[g]));
    }
    if (resolver.keys_kept_apart()) {
      out_keys = std::move(resolved);
      out_groups = std::move(groups);
    } else {
      FirstSeenKeys<ResolvedKey> merged;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (is_check_position(g)) ctx.check_limits();
        auto [m, fresh] = merged.find_or_append(std::move(resolved[g]));
        if (fresh) {
          out_groups.push_back(std::move(groups[g]));
          continue;
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
          out_groups[m].accumulators[i].merge(std::move(groups[g].accumulators[i]));
        }
      }
      out_keys = std::move(merged.keys());
    }
  }

  // Output rows.
  auto rows = std::make_shared<std::vector<ResultRow>>();
  const std::size_t n_specs = specs.size();
  auto finish = [&](const StreamAccumulator& acc, std::size_t i) {
    return item_value(ctx, specs[i], acc.finish_with_distinct(specs[i].distinct, specs[i].kind));
  };
  // The row of group g (npos: the one row of a global aggregate over no rows) from its
  // aggregate values, which it takes.
  auto emit = [&](std::size_t g, Value* values) {
    ResultRow row;
    if (g != std::string::npos) {
      for (std::size_t k = 0; k < plan.positions.size(); ++k) {
        if (!by_identity.empty() && by_identity[k]) continue;
        row.bind_value(columns[plan.positions[k]],
                       keys_in_place ? keys.keys()[g][k].take_value() : std::move(out_keys[g][k]));
      }
    }
    for (std::size_t i = 0; i < n_specs; ++i) bind_aggregate_value(row, slots[i], std::move(values[i]));
    if (g != std::string::npos && out_groups[g].representative) {
      carry_key_variables(plan, *out_groups[g].representative, row);
    }
    rows->push_back(std::move(row));
  };
  // A group whose row is made holds nothing more that is read: the rows grow as the groups go.
  auto let_go = [&](std::size_t g) {
    if (keys_in_place) {
      GroupKey().swap(keys.keys()[g]);
    } else {
      ResolvedKey().swap(out_keys[g]);
    }
    out_groups[g] = StreamGroup();
  };
  const bool global_row = out_groups.empty() && plan.empty();
  if (top_k == nullptr) {
    std::vector<Value> values(n_specs);
    if (global_row) {
      // A global aggregate over no rows still gives its one row.
      for (std::size_t i = 0; i < n_specs; ++i) values[i] = finish(StreamAccumulator(), i);
      emit(std::string::npos, values.data());
    }
    rows->reserve(out_groups.size());
    for (std::size_t g = 0; g < out_groups.size(); ++g) {
      if (is_check_position(g)) ctx.check_limits();
      for (std::size_t i = 0; i < n_specs; ++i) values[i] = finish(out_groups[g].accumulators[i], i);
      emit(g, values.data());
      let_go(g);
    }
  } else {
    // Every group's values first, in group order (the failures those of the full road), then
    // the kept groups' rows.
    const std::size_t n = global_row ? 1 : out_groups.size();
    std::vector<Value> values(n * n_specs);
    const StreamAccumulator none;
    for (std::size_t g = 0; g < n; ++g) {
      if (is_check_position(g)) ctx.check_limits();
      for (std::size_t i = 0; i < n_specs; ++i) {
        values[g * n_specs + i] = finish(global_row ? none : out_groups[g].accumulators[i], i);
      }
    }
    // Where each item's value sits: a key column or an aggregate.
    std::vector<std::size_t> key_of_item(items.size(), std::string::npos);
    std::vector<std::size_t> aggregate_of_item(items.size(), std::string::npos);
    for (std::size_t k = 0; k < plan.positions.size(); ++k) key_of_item[plan.positions[k]] = k;
    for (std::size_t i = 0; i < n_specs; ++i) aggregate_of_item[aggregate_positions[i]] = i;
    TopKHeap<std::size_t> heap(top_k->limit, top_k->flags);
    std::vector<Value> sort_keys;
    sort_keys.reserve(top_k->items.size());
    for (std::size_t g = 0; g < n; ++g) {
      if (is_check_position(g)) ctx.check_limits();
      sort_keys.clear();
      for (std::size_t item : top_k->items) {
        TOVLEX_CHECK(item < items.size(), "a streamed top-k key names no item");
        if (key_of_item[item] != std::string::npos) {
          const std::size_t k = key_of_item[item];
          sort_keys.push_back(keys_in_place ? keys[g][k].value() : out_keys[g][k]);
        } else {
          TOVLEX_CHECK(aggregate_of_item[item] != std::string::npos,
                       "a streamed top-k key names no item");
          sort_keys.push_back(values[g * n_specs + aggregate_of_item[item]]);
        }
      }
      heap.push(std::span<const Value>(sort_keys), g, g);
    }
    auto kept = std::move(heap).into_sorted();
    rows->reserve(kept.size());
    for (auto& entry : kept) {
      const std::size_t g = entry.payload;
      emit(global_row ? std::string::npos : g, &values[g * n_specs]);
    }
  }
  if (projection.distinct) keep_first_distinct_rows(*rows, columns);

  return stream_of_made_rows(std::move(columns), std::move(*rows));
}

}  // namespace tovlex::cypher
