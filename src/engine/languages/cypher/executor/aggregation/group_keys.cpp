/*
 * Turns rows into grouping keys, first in a cheap form that names nodes by index and later in a
 * resolved form made of values. plan_group_keys prepares the key expressions, the evaluate
 * functions build a row's key from that plan, and NodePartResolver replaces node parts so that
 * groups which resolve alike can be merged. The hash functions serve the FirstSeenKeys tables over
 * these keys. The remaining helpers write output rows: carried variables, aggregate values and the
 * removal of repeated rows.
 */
#include "engine/languages/cypher/executor/aggregation/group_keys.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/expression/built_items.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

void hash_group_key(const GroupKey& key, SipHasher13& h) noexcept {
  h.write_u64(key.size());
  for (const GroupKeyPart& part : key) {
    if (part.is_node()) {
      // The leading byte tells the two kinds of part apart, matching equality, where a node part
      // never equals a value part.
      h.write_u8(1);
      h.write_u32(part.node());
    } else {
      h.write_u8(0);
      part.value().hash_sip(h);
    }
  }
}

bool group_key_has_engine_words(const GroupKey& key) noexcept {
  for (const GroupKeyPart& part : key) {
    if (part.is_node()) continue;
    const ValueTag tag = part.value().tag();
    if (tag != ValueTag::Null && tag != ValueTag::Boolean) return false;
  }
  return true;
}

// Requires group_key_has_engine_words(key): a part that is neither a node nor Null is read as a
// Boolean without a further test.
std::uint64_t hash_group_key_words(const GroupKey& key) noexcept {
  FxHasher h;
  h.write_u64(key.size());
  for (const GroupKeyPart& part : key) {
    if (part.is_node()) {
      h.write_u64(part.node());
    } else if (part.value().is_null()) {
      // Node indexes fit in 32 bits, so words from 1 << 40 upwards cannot collide with one. Null,
      // false and true get three words of their own.
      h.write_u64(std::uint64_t{1} << 40);
    } else {
      h.write_u64((std::uint64_t{2} << 40) | (part.value().as_bool() ? 1 : 0));
    }
  }
  return h.finish();
}

void hash_group_key(const ResolvedKey& key, SipHasher13& h) noexcept {
  h.write_u64(key.size());
  for (const Value& v : key) v.hash_sip(h);
}

bool GroupKeyPlan::any_node_base() const noexcept {
  for (const auto& base : node_bases) {
    if (base) return true;
  }
  return false;
}

void GroupKeyPlan::drop_variable_bases() noexcept {
  for (std::size_t k = 0; k < expressions.size(); ++k) {
    if (expressions[k].is<Expression::Variable>()) node_bases[k].reset();
  }
}

// An empty plan answers true here but false in any_node_base, so a caller that needs at least one
// key must also ask empty().
bool GroupKeyPlan::all_node_bases() const noexcept {
  for (const auto& base : node_bases) {
    if (!base) return false;
  }
  return true;
}

GroupKeyPlan plan_group_keys(AggregationContext& ctx, const std::vector<ReturnItem>& items,
                             std::vector<std::size_t> positions) {
  GroupKeyPlan plan;
  plan.positions = std::move(positions);
  plan.expressions.reserve(plan.positions.size());
  for (std::size_t pos : plan.positions) {
    const Expression& expr = items[pos].expression;
    plan.expressions.push_back(ctx.fold(expr));
    const Expression& folded = plan.expressions.back();
    // The base is only a candidate: whether v is bound as a node is found out row by row, and a
    // row where it is not gets a value part at this position.
    std::optional<std::string> base;
    if (const auto* access = folded.as<Expression::PropertyAccess>()) {
      base = access->variable;
    } else if (const auto* variable = folded.as<Expression::Variable>()) {
      base = variable->name;
    }
    plan.node_bases.push_back(std::move(base));
    // Collected from the expression as written, so a variable that folding drops is still carried
    // into the output row.
    collect_expression_variables(expr, plan.binding_variables);
  }
  return plan;
}

void plan_carried_values(GroupKeyPlan& plan, const std::vector<std::string>* carry) {
  plan.carried_values.clear();
  if (carry == nullptr) return;
  for (const std::string& name : *carry) {
    if (plan.binding_variables.contains(name)) plan.carried_values.push_back(name);
  }
}

void carry_key_variables(const GroupKeyPlan& plan, const ResultRow& first, ResultRow& out) {
  executor::copy_named_bindings(plan.binding_variables, first, out);
  executor::copy_named_values(plan.carried_values, first, out);
}

void evaluate_group_key_parts_into(AggregationContext& ctx, const GroupKeyPlan& plan,
                                   const ResultRow& row,
                                   std::vector<std::optional<NodeReadMemo>>* memos,
                                   std::size_t* hints, GroupKey& key) {
  key.clear();
  key.reserve(plan.expressions.size());
  for (std::size_t k = 0; k < plan.expressions.size(); ++k) {
    if (const auto& base = plan.node_bases[k]) {
      // Without hints the lookup starts from position 0 for each part, and whatever it leaves in
      // scratch is dropped.
      std::size_t scratch = 0;
      std::uint32_t node = 0;
      if (hinted_node_binding_into(row, *base, hints != nullptr ? hints[k] : scratch, node)) {
        key.push_back(GroupKeyPart::of_node(node));
        continue;
      }
    }
    if (memos != nullptr && (*memos)[k]) {
      key.push_back(GroupKeyPart::of_value((*memos)[k]->evaluate(ctx, row)));
      continue;
    }
    key.push_back(GroupKeyPart::of_value(ctx.evaluate(plan.expressions[k], row)));
  }
}

GroupKey evaluate_group_key_parts(AggregationContext& ctx, const GroupKeyPlan& plan,
                                  const ResultRow& row,
                                  std::vector<std::optional<NodeReadMemo>>* memos) {
  GroupKey key;
  evaluate_group_key_parts_into(ctx, plan, row, memos, nullptr, key);
  return key;
}

// Keyed by node and key position together, since one node may stand at two positions with
// different expressions, as when grouping by n.a and n.b.
struct NodePartResolver::Cache {
  absl::flat_hash_map<std::pair<std::uint32_t, std::size_t>, Value> values;
};

NodePartResolver::NodePartResolver(AggregationContext& ctx, const GroupKeyPlan& plan)
    : ctx_(&ctx), plan_(&plan), cache_(std::make_unique<Cache>()) {}

NodePartResolver::~NodePartResolver() = default;

ResolvedKey NodePartResolver::resolve(const GroupKey& key) {
  ResolvedKey out;
  out.reserve(key.size());
  for (std::size_t k = 0; k < key.size(); ++k) {
    const GroupKeyPart& part = key[k];
    // The marks are empty until key_by_identity is called, and then no position is taken by
    // identity.
    if (k < by_identity_.size() && by_identity_[k]) {
      TOVLEX_CHECK(part.is_node(), "a key by identity without a node part");
      out.push_back(Value::int64(part.node()));
      continue;
    }
    if (!part.is_node()) {
      // Another key may hold a node here that resolves to this same value. If v.p is 5 on a map in
      // one row and 5 on a node in another, the two keys differ now but resolve alike, so a merge
      // is needed.
      if (plan_->node_bases[k]) kept_apart_ = false;
      out.push_back(part.value());
      continue;
    }
    // The entry is made before its value is known and filled in below. Nothing else is inserted
    // into the map meanwhile, so the iterator stays valid.
    auto [it, inserted] = cache_->values.try_emplace(std::pair(part.node(), k));
    if (inserted) {
      const auto& base = plan_->node_bases[k];
      TOVLEX_CHECK(base.has_value(), "a node key part without a node base");
      const Expression& expression = plan_->expressions[k];
      try {
        // A plain v.p is read from the node itself, as the evaluator would read it, without a
        // row to bind v in: the groups of a join keyed by a node's property are many.
        std::optional<Value> read;
        if (const auto* access = expression.as<Expression::PropertyAccess>();
            access != nullptr && access->variable == *base) {
          read = ctx_->node_property(part.node(), access->property);
        }
        if (read) {
          it->second = std::move(*read);
        } else {
          ResultRow row;
          // One binding is enough, because a position has a base only when its expression is that
          // variable or a property of it.
          row.bind_node(*base, part.node());
          it->second = ctx_->evaluate(expression, row);
        }
      } catch (const EngineError& error) {
        // Exceeding a limit has to end the query, so it must not be turned into a Null key like an
        // ordinary evaluation failure.
        if (is_limit_error(error)) throw;
        // The key still groups the rows; a property that cannot be read is a Null key.
        it->second = Value::null();
      }
    }
    const Value& value = it->second;
    // The flag only goes from true to false. Nodes 3 and 8 grouped by v.city may both resolve to
    // "Oslo", so a property key clears it at once; a bare variable keeps it only while the value
    // is a real node with the same id.
    if (kept_apart_ && (!plan_->expressions[k].is<Expression::Variable>() || !value.is_node() ||
                        value.as_node().virtual_node || value.as_node().id != part.node())) {
      kept_apart_ = false;
    }
    out.push_back(value);
  }
  return out;
}

std::vector<bool> identity_key_items(const ReturnClause& clause, const GroupKeyPlan& plan,
                                     std::span<const GroupKey> keys) {
  std::vector<bool> out(plan.expressions.size(), false);
  if (!clause.key_nodes_bound || clause.distinct || clause.having) return out;
  for (std::size_t k = 0; k < out.size(); ++k) {
    // With no keys at all the test holds for each bare variable that has a base. Each key must
    // have one part per planned expression, as the evaluate functions build them.
    out[k] = plan.node_bases[k].has_value() && plan.expressions[k].is<Expression::Variable>() &&
             std::all_of(keys.begin(), keys.end(), [&](const GroupKey& key) { return key[k].is_node(); });
  }
  return out;
}

std::string item_column_name(const ReturnItem& item) {
  return item.alias ? *item.alias : expression_to_text(item.expression);
}

AggregateSlot aggregate_slot(AggregationContext& ctx, const ReturnItem& item) {
  AggregateSlot slot;
  slot.column = item_column_name(item);
  // When folding changes nothing, both forms give the same hidden key and the search below keeps
  // it once. Keys that are not hidden are skipped.
  for (const Expression& form : {item.expression, ctx.fold(item.expression)}) {
    std::string key = executor::aggregate_value_key(form);
    if (!executor::is_hidden_aggregate_key(key)) continue;
    if (std::find(slot.hidden_keys.begin(), slot.hidden_keys.end(), key) != slot.hidden_keys.end())
      continue;
    slot.hidden_keys.push_back(std::move(key));
  }
  return slot;
}

void bind_aggregate_value(ResultRow& row, const AggregateSlot& slot, Value value) {
  row.bind_value(slot.column, value);
  for (const std::string& key : slot.hidden_keys) row.bind_value(key, value);
}

void keep_first_distinct_rows(std::vector<ResultRow>& rows,
                              const std::vector<std::string>& columns) {
  FirstSeenKeys<ResolvedKey> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With no columns each tuple is empty and equal to the others, so only the first row remains.
    ResolvedKey tuple;
    tuple.reserve(columns.size());
    for (const std::string& column : columns) {
      const Value* v = rows[i].projected_value(column);
      tuple.push_back(v ? *v : Value::null());
    }
    if (!seen.find_or_append(std::move(tuple)).second) continue;
    // Rows are compacted in place. For A, B, A, C the second A is skipped, C moves from 3 to 2,
    // and the resize leaves three rows. The test avoids moving a row onto itself while no
    // duplicate has been met.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

void charge_new_group_key(AggregateEnvironment& env, KeptItems& kept, const GroupKey& key) {
  std::uint64_t held = 0;
  for (const GroupKeyPart& part : key) {
    if (!part.is_node()) held += held_by_this_copy(part.value());
  }
  // Summing first means at most one charge per key, and none when its values hold nothing of their
  // own. Node parts are bare indexes and add nothing.
  if (held != 0) kept.charge(env.work_budget(), held, "grouping");
}

}  // namespace tovlex::cypher
