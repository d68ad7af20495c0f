#include "engine/languages/cypher/executor/aggregation/node_read_memo.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value_arith.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/expression/steady_parts.h"

namespace tovlex::cypher {

// The steps live in a named namespace: NodeReadMemo::Plan, a class of the public namespace, holds
// them.
namespace node_read_steps {

// OfNode: a part of another shape remembered per node (see the header).
enum class Op : std::uint8_t { Literal, Read, OfNode, Add, Sub, Mul, Div, Mod, Negate };

// An OfNode part is left to the evaluator for good once this many rows in a row gave it no node
// to be remembered by (its names bound otherwise, a relationship among them): the look-up of the
// row's names would only be paid again.
constexpr std::size_t kOfNodeMissesBeforeGivingUp = 64;

// Node indexes below this are remembered in a table indexed by the node, the others in a hash
// map: the table costs one memory access where the map's probe costs two, on reads that miss the
// cache the same way. An integer read (the common case) is kept in 8 bytes a node, apart from the
// 24 of a Value, so that the tables of a join over many nodes stay in the cache.
constexpr std::uint32_t kDenseNodes = std::uint32_t{1} << 18;

enum class Kept : std::uint8_t { No, AsValue, AsInteger };

// What one read or part keeps per node. Equal reads and parts of the memos compiled with one
// NodeReadShared keep one table.
struct Table {
  std::vector<Kept> kept;          // per node below kDenseNodes: what the tables hold of it
  std::vector<std::int64_t> ints;  // integer reads, beside `kept`
  std::vector<Value> dense;        // other reads; sized with `kept` once one is kept
  std::size_t remembered = 0;
  // OfNode: the position among the part's names of the one it was remembered by (npos before
  // the first node), and the rows in a row it could not be remembered on.
  std::size_t by_name = std::string::npos;
  std::size_t misses = 0;
  absl::flat_hash_map<std::uint32_t, Value, FxHash> memo;
  // Read: the property of a relationship variable, by the relationship.
  absl::flat_hash_map<std::uint32_t, Value, FxHash> by_edge;
  void remember(std::uint32_t node, const Value& value) {
    if (remembered >= kNodeReadMemoMax) return;
    ++remembered;
    if (node >= kDenseNodes) {
      memo.emplace(node, value);
      return;
    }
    if (node >= kept.size()) {
      // Grown by doubling, to the node's index at least.
      const std::size_t size =
          std::min<std::size_t>(kDenseNodes, std::max<std::size_t>(node + 1, kept.size() * 2));
      kept.resize(size, Kept::No);
      ints.resize(size);
      if (!dense.empty()) dense.resize(size);
    }
    if (value.is_int64()) {
      kept[node] = Kept::AsInteger;
      ints[node] = value.as_int64();
      return;
    }
    if (dense.size() < kept.size()) dense.resize(kept.size());
    kept[node] = Kept::AsValue;
    dense[node] = value;
  }
};

struct Step {
  Op op = Op::Literal;
  const Expression* source = nullptr;
  std::size_t left = 0;
  std::size_t right = 0;
  // Where the read's variable sat in the row before.
  std::size_t at_hint = 0;
  // OfNode: the names the part reads.
  std::vector<std::string> names;
  // Read and OfNode: what is kept per node.
  std::shared_ptr<Table> table;
};

// The tables of the reads and parts compiled with one NodeReadShared, by what they read.
struct Tables {
  std::vector<std::pair<const Expression*, std::shared_ptr<Table>>> by_source;
};

// The table of the read or part `e`: the one an equal read or part has where they are shared.
std::shared_ptr<Table> table_for(const Expression& e, Tables* shared) {
  if (shared == nullptr) return std::make_shared<Table>();
  for (const auto& [source, table] : shared->by_source) {
    if (*source == e) return table;
  }
  return shared->by_source.emplace_back(&e, std::make_shared<Table>()).second;
}

// Whether `e` may be remembered per node as one part: not a literal, a parameter, a property
// read or a bare variable, nor anything that may differ between calls; and where it is
// arithmetic, arithmetic over literals, parameters and such parts alone (`c + 1 - sign(c)` of a
// count c), so that one look-up answers it where its operands would take several. An operation
// over a property read keeps its steps: the read's own memo answers it.
bool remembered_whole(const Expression& e, bool top = true) {
  using E = Expression;
  if (e.is<E::Literal>() || e.is<E::Parameter>()) return !top;
  if (e.is<E::Variable>() || e.is<E::PropertyAccess>() || e.is<E::Star>() || e.is<E::WindowFunction>()) {
    return false;
  }
  auto both = [&](const Expression& l, const Expression& r) {
    const bool parts = !(l.is<E::Literal>() || l.is<E::Parameter>()) || !(r.is<E::Literal>() || r.is<E::Parameter>());
    return parts && remembered_whole(l, false) && remembered_whole(r, false);
  };
  if (const auto* a = e.as<E::Add>()) return both(*a->left, *a->right);
  if (const auto* s = e.as<E::Subtract>()) return both(*s->left, *s->right);
  if (const auto* m = e.as<E::Multiply>()) return both(*m->left, *m->right);
  if (const auto* d = e.as<E::Divide>()) return both(*d->left, *d->right);
  if (const auto* r = e.as<E::Modulo>()) return both(*r->left, *r->right);
  if (const auto* n = e.as<E::Negate>()) return remembered_whole(*n->operand, false);
  return !differs_between_calls(e);
}

// Appends the steps of `e` (operands before the operation); false for a part of another shape.
bool compile_into(const Expression& e, std::vector<Step>& steps, bool& reads, Tables* shared) {
  using E = Expression;
  Step step;
  step.source = &e;
  if (remembered_whole(e)) {
    step.names = part_names(e);
    if (step.names.empty()) return false;
    step.op = Op::OfNode;
    step.table = table_for(e, shared);
    reads = true;
    steps.push_back(std::move(step));
    return true;
  }
  auto binary = [&](Op op, const Expression& l, const Expression& r) {
    if (!compile_into(l, steps, reads, shared)) return false;
    step.left = steps.size() - 1;
    if (!compile_into(r, steps, reads, shared)) return false;
    step.right = steps.size() - 1;
    step.op = op;
    return true;
  };
  if (e.is<E::Literal>()) {
    step.op = Op::Literal;
  } else if (e.is<E::PropertyAccess>()) {
    step.op = Op::Read;
    step.table = table_for(e, shared);
    reads = true;
  } else if (const auto* a = e.as<E::Add>()) {
    if (!binary(Op::Add, *a->left, *a->right)) return false;
  } else if (const auto* s = e.as<E::Subtract>()) {
    if (!binary(Op::Sub, *s->left, *s->right)) return false;
  } else if (const auto* m = e.as<E::Multiply>()) {
    if (!binary(Op::Mul, *m->left, *m->right)) return false;
  } else if (const auto* d = e.as<E::Divide>()) {
    if (!binary(Op::Div, *d->left, *d->right)) return false;
  } else if (const auto* r = e.as<E::Modulo>()) {
    if (!binary(Op::Mod, *r->left, *r->right)) return false;
  } else if (const auto* n = e.as<E::Negate>()) {
    if (!compile_into(*n->operand, steps, reads, shared)) return false;
    step.left = steps.size() - 1;
    step.op = Op::Negate;
  } else {
    return false;
  }
  steps.push_back(std::move(step));
  return true;
}

}  // namespace node_read_steps

using node_read_steps::Op;
using node_read_steps::Step;
using node_read_steps::Kept;
using node_read_steps::kDenseNodes;
using node_read_steps::kOfNodeMissesBeforeGivingUp;

struct NodeReadMemo::Plan {
  std::vector<Step> steps;
  std::vector<Value> values;  // one per step, reused across rows
  // Where each step's value sits for this row: a literal in the expression, a remembered read
  // in its step's table, or else the step's entry of `values`. Operands are read in place
  // instead of copied into `values` first: most rows are answered from the tables. A step whose
  // value is an integer held in `integers` has a null entry until an operation needs its Value.
  std::vector<const Value*> at;
  std::vector<std::int64_t> integers;
};

NodeReadMemo::NodeReadMemo() = default;
NodeReadMemo::NodeReadMemo(NodeReadMemo&&) noexcept = default;
NodeReadMemo& NodeReadMemo::operator=(NodeReadMemo&&) noexcept = default;
NodeReadMemo::~NodeReadMemo() = default;

struct NodeReadShared::Entries : node_read_steps::Tables {};

NodeReadShared::NodeReadShared() : entries_(std::make_unique<Entries>()) {}
NodeReadShared::~NodeReadShared() = default;

std::optional<NodeReadMemo> NodeReadMemo::compile(const Expression& expr, NodeReadShared* shared) {
  auto plan = std::make_unique<Plan>();
  bool reads = false;
  if (!compile_into(expr, plan->steps, reads, shared != nullptr ? shared->entries_.get() : nullptr) || !reads) {
    return std::nullopt;
  }
  plan->values.resize(plan->steps.size());
  plan->at.resize(plan->steps.size(), nullptr);
  plan->integers.resize(plan->steps.size(), 0);
  NodeReadMemo out;
  out.plan_ = std::move(plan);
  return out;
}

Value NodeReadMemo::evaluate(AggregationContext& ctx, const ResultRow& row) {
  using E = Expression;
  std::vector<Step>& steps = plan_->steps;
  std::vector<Value>& values = plan_->values;
  std::vector<const Value*>& at = plan_->at;
  std::vector<std::int64_t>& integers = plan_->integers;
  // A step's own result goes to its entry of `values`.
  auto own = [&](std::size_t i, Value v) {
    values[i] = std::move(v);
    at[i] = &values[i];
  };
  auto integer = [&](std::size_t i, std::int64_t x) {
    integers[i] = x;
    at[i] = nullptr;
  };
  // The Value of step i, made from its integer where it has no other.
  auto value_of = [&](std::size_t i) -> const Value& {
    if (at[i] == nullptr) own(i, Value::int64(integers[i]));
    return *at[i];
  };
  // Operands come before their operation, left before right, as the evaluator reads them. A
  // pointer into a step's table stays valid for the row: only that step's own read adds to it.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    switch (step.op) {
      case Op::Literal: {
        const Value& v = step.source->as<E::Literal>()->value;
        if (v.is_int64()) {
          integer(i, v.as_int64());
        } else {
          at[i] = &v;
        }
        break;
      }
      case Op::Read: {
        const auto& access = *step.source->as<E::PropertyAccess>();
        const std::optional<std::uint32_t> node = hinted_node_binding(row, access.variable, step.at_hint);
        if (!node) {
          // A relationship's property, remembered by the relationship as a node's is by the node;
          // not one bound with a stamp (a statement that writes may reuse its slot).
          if (const EdgeBinding* edge = row.edge_binding(access.variable); edge != nullptr && !edge->stamp) {
            auto& by_edge = step.table->by_edge;
            if (auto hit = by_edge.find(edge->edge); hit != by_edge.end()) {
              at[i] = &hit->second;
              break;
            }
            own(i, ctx.evaluate(*step.source, row));
            if (by_edge.size() < kNodeReadMemoMax) by_edge.emplace(edge->edge, values[i]);
            break;
          }
          own(i, ctx.evaluate(*step.source, row));
          break;
        }
        if (*node < kDenseNodes) {
          if (*node < step.table->kept.size()) {
            const Kept kept = step.table->kept[*node];
            if (kept == Kept::AsInteger) {
              integer(i, step.table->ints[*node]);
              break;
            }
            if (kept == Kept::AsValue) {
              at[i] = &step.table->dense[*node];
              break;
            }
          }
        } else if (auto hit = step.table->memo.find(*node); hit != step.table->memo.end()) {
          at[i] = &hit->second;
          break;
        }
        std::optional<Value> read = ctx.node_property(*node, access.property);
        if (!read) {
          own(i, ctx.evaluate(*step.source, row));
          break;
        }
        step.table->remember(*node, *read);
        own(i, std::move(*read));
        break;
      }
      case Op::OfNode: {
        std::size_t which = 0;
        std::uint32_t node = 0;
        if (step.table->misses >= kOfNodeMissesBeforeGivingUp || ctx.work_budget().max_work_units ||
            !sole_node_of(row, step.names, which, node) ||
            (step.table->by_name != std::string::npos && step.table->by_name != which)) {
          if (step.table->misses < kOfNodeMissesBeforeGivingUp && step.table->remembered == 0) ++step.table->misses;
          own(i, ctx.evaluate(*step.source, row));
          break;
        }
        step.table->misses = 0;
        if (node < kDenseNodes) {
          if (node < step.table->kept.size()) {
            const Kept kept = step.table->kept[node];
            if (kept == Kept::AsInteger) {
              integer(i, step.table->ints[node]);
              break;
            }
            if (kept == Kept::AsValue) {
              at[i] = &step.table->dense[node];
              break;
            }
          }
        } else if (auto hit = step.table->memo.find(node); hit != step.table->memo.end()) {
          at[i] = &hit->second;
          break;
        }
        Value value = ctx.evaluate(*step.source, row);
        step.table->by_name = which;
        step.table->remember(node, value);
        own(i, std::move(value));
        break;
      }
      case Op::Add: {
        std::int64_t sum = 0;
        // Two integers that do not overflow: the sum value_add gives, without its dispatch.
        if (at[step.left] == nullptr && at[step.right] == nullptr &&
            !__builtin_add_overflow(integers[step.left], integers[step.right], &sum)) {
          integer(i, sum);
          break;
        }
        const Value& l = value_of(step.left);
        const Value& r = value_of(step.right);
        if (l.is_int64() && r.is_int64() && !__builtin_add_overflow(l.as_int64(), r.as_int64(), &sum)) {
          own(i, Value::int64(sum));
        } else {
          own(i, value_add(l, r));
        }
        break;
      }
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::Mod: {
        const Value& l = value_of(step.left);
        const Value& r = value_of(step.right);
        switch (step.op) {
          case Op::Sub: own(i, value_sub(l, r)); break;
          case Op::Mul: own(i, value_mul(l, r)); break;
          case Op::Div: own(i, value_div(l, r)); break;
          default: own(i, value_mod(l, r)); break;
        }
        break;
      }
      case Op::Negate: own(i, negate_value(value_of(step.left))); break;
    }
  }
  // The last step's value: taken where it was computed for this row, copied where it is kept.
  const std::size_t last = steps.size() - 1;
  if (at[last] == nullptr) return Value::int64(integers[last]);
  if (at[last] == &values[last]) return std::move(values[last]);
  return *at[last];
}

}  // namespace tovlex::cypher
