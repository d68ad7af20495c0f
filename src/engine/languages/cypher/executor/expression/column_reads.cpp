/*
 * Flattens an arithmetic tree over node properties into one vector of steps, then evaluates it for
 * a row by recursing over indexes into that vector. compile fills the vector once through
 * add_steps; evaluate starts run at step 0, the root. Read steps also carry a small cache, the
 * last column store met and the key's slot in it, which read_property refreshes as rows move
 * between stores. Evaluation therefore changes the object even though the expression itself stays
 * fixed.
 */
#include "engine/languages/cypher/executor/expression/column_reads.h"

#include <variant>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value_arith.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_view.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/expression/property_access.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

struct ColumnReadExpression::Step {
  enum class Kind { Read, Literal, Add, Sub, Mul, Div, Mod, Negate };
  Kind kind = Kind::Literal;
  // Points into the caller's expression tree, as `read` does; a literal's value is fetched through
  // it at each evaluation.
  const Expression* source = nullptr;
  // A read: its variable and property as written, the property's key, and the column of the
  // last column store met.
  const Expression::PropertyAccess* read = nullptr;
  InternedKey key;
  const ColumnStore* store = nullptr;
  // Empty when `store` has no column for `key`; that absence is cached too, so the lookup is not
  // repeated for the next row of the same store.
  std::optional<std::uint16_t> slot;
  // Operands: the right one's place (the left follows its step at once).
  std::size_t right = 0;
};

namespace {

using E = Expression;
using Step = ColumnReadExpression::Step;

// Appends the steps of `e`; false for a part of another shape.
bool add_steps(const Expression& e, std::vector<Step>& steps, bool& reads) {
  Step step;
  step.source = &e;
  const Expression* left = nullptr;
  const Expression* right = nullptr;
  if (const auto* read = e.as<E::PropertyAccess>()) {
    // The built-in id and title have reads of their own.
    if (read->property == "id" || read->property == "title") return false;
    step.kind = Step::Kind::Read;
    step.read = read;
    step.key = InternedKey::from_name(read->property);
    reads = true;
  } else if (e.is<E::Literal>()) {
    step.kind = Step::Kind::Literal;
  } else if (const auto* a = e.as<E::Add>()) {
    step.kind = Step::Kind::Add, left = &*a->left, right = &*a->right;
  } else if (const auto* s = e.as<E::Subtract>()) {
    step.kind = Step::Kind::Sub, left = &*s->left, right = &*s->right;
  } else if (const auto* m = e.as<E::Multiply>()) {
    step.kind = Step::Kind::Mul, left = &*m->left, right = &*m->right;
  } else if (const auto* d = e.as<E::Divide>()) {
    step.kind = Step::Kind::Div, left = &*d->left, right = &*d->right;
  } else if (const auto* r = e.as<E::Modulo>()) {
    step.kind = Step::Kind::Mod, left = &*r->left, right = &*r->right;
  } else if (const auto* n = e.as<E::Negate>()) {
    step.kind = Step::Kind::Negate, left = &*n->operand;
  } else {
    return false;
  }
  // The step is pushed before its operands, which puts the left one at `at + 1`. For m.a / 100 + 1
  // the steps are 0 Add, 1 Div, 2 Read, 3 Literal 100, 4 Literal 1, with `right` 4 for the Add and
  // 3 for the Div.
  const std::size_t at = steps.size();
  steps.push_back(step);
  if (left != nullptr && !add_steps(*left, steps, reads)) return false;
  if (right != nullptr) {
    // Indexed afresh instead of through a held reference, because the recursion for the left
    // operand may have reallocated the vector.
    steps[at].right = steps.size();
    if (!add_steps(*right, steps, reads)) return false;
  }
  return true;
}

// A present integer or float cell of `column` at `row`, read in place; none for anything else.
std::optional<Value> number_in_place(const ColumnStore& store, std::uint16_t slot, std::uint32_t row) {
  // An empty result means "not answered here", not a null value: the caller then asks the
  // evaluator, which decides what a missing or differently typed cell gives.
  if (slot >= store.columns.size() || row >= store.row_count || store.is_tombstoned(row))
    return std::nullopt;
  const ColumnData& data = store.columns[slot]->data();
  if (const auto* ints = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
    // A null bit of 0 marks a present cell. Both lengths are tested before their get, so a row
    // past the end of either array is left to the evaluator.
    if (row < ints->nulls.len() && ints->nulls.get(row) == 0 && row < ints->data.len())
      return Value::int64(ints->data.get(row));
  } else if (const auto* floats = std::get_if<FixedColumnData<double>>(&data)) {
    if (row < floats->nulls.len() && floats->nulls.get(row) == 0 && row < floats->data.len())
      return Value::float64(floats->data.get(row));
  }
  return std::nullopt;
}

// `read` over `row` as the evaluator reads it, a present number of a column store in place.
Value read_property(const CypherExecutor& exec, Step& read, const ResultRow& row) {
  const DirGraph& graph = exec.graph();
  std::uint32_t node = 0;
  if (graph.backend.as_disk() == nullptr && graph.id_field_aliases->empty() &&
      graph.title_field_aliases->empty() && node_binding_into(row, read.read->variable, node)) {
    // Held to the end of the block, so the pin spans both the node lookup and the cell read from
    // its store.
    const PinGuard pin = graph.backend.pin_reads();
    const std::optional<NodeView> view = graph.backend.node_view(node);
    if (view && view->store != nullptr) {
      // A store is recognised by its address, so consecutive rows of one store skip the key
      // lookup. On a change both fields are replaced together, since a slot is only meaningful for
      // the store it came from.
      if (view->store != read.store) {
        read.store = view->store;
        read.slot = read.store->key_map->slot_of(read.key);
      }
      if (read.slot) {
        if (std::optional<Value> v = number_in_place(*read.store, *read.slot, view->row)) return *v;
      }
    }
  }
  return exec.evaluate_property_access(read.read->variable, read.read->property, row);
}

}  // namespace

// The special members are defined here because Step is only declared in the header, and the vector
// of steps needs the complete type to be destroyed or moved.
ColumnReadExpression::ColumnReadExpression() = default;
ColumnReadExpression::ColumnReadExpression(ColumnReadExpression&&) noexcept = default;
ColumnReadExpression& ColumnReadExpression::operator=(ColumnReadExpression&&) noexcept = default;
ColumnReadExpression::~ColumnReadExpression() = default;

std::optional<ColumnReadExpression> ColumnReadExpression::compile(const Expression& expr) {
  ColumnReadExpression out;
  bool reads = false;
  // A tree without any property read is refused as well: 1 + 2 flattens without trouble but leaves
  // `reads` false. Steps gathered before a refusal are dropped with `out`.
  if (!add_steps(expr, out.steps_, reads) || !reads) return std::nullopt;
  return out;
}

Value ColumnReadExpression::evaluate(const CypherExecutor& exec, const ResultRow& row) {
  return run(exec, row, 0);
}

Value ColumnReadExpression::run(const CypherExecutor& exec, const ResultRow& row, std::size_t at) {
  Step& step = steps_[at];
  switch (step.kind) {
    case Step::Kind::Read: return read_property(exec, step, row);
    case Step::Kind::Literal: return step.source->as<E::Literal>()->value;
    case Step::Kind::Negate: return negate_value(run(exec, row, at + 1));
    default: break;
  }
  // Two separate statements fix the order, left before right, which the operands of a single call
  // would not guarantee; if both sides fail, the left failure is the one raised.
  const Value l = run(exec, row, at + 1);
  const Value r = run(exec, row, step.right);
  switch (step.kind) {
    case Step::Kind::Add: return value_add(l, r);
    case Step::Kind::Sub: return value_sub(l, r);
    case Step::Kind::Mul: return value_mul(l, r);
    case Step::Kind::Div: return value_div(l, r);
    case Step::Kind::Mod: return value_mod(l, r);
    default: return Value::null();
  }
}

}  // namespace tovlex::cypher
