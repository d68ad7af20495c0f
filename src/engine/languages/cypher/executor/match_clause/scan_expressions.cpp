/*
 * Turns the expressions and conditions of a node scan into small trees and evaluates them for one
 * node at a time. Compiling registers the property names the trees read as numbered slots, and a
 * ScanContext built from those names finds out what each slot means for a node's type and column
 * store. For each node the context's fetch has to run first, because column_value relies on the
 * sources that fetch prepared. Evaluation then walks the tree, reading slots through the context
 * and handing Fallback leaves to the executor with the current row. The last functions run the
 * scan that supplies candidate nodes.
 */
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"

#include <utility>

#include "engine/datatypes/value_arith.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_view_reader.h"
#include "engine/languages/cypher/ast/comparison_swap.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/comparison.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// The leaf keeps only a pointer to the expression, so the expression has to outlive the tree.
ScanExpr scan_fallback_expr(const Expression& e) {
  ScanExpr out;
  out.kind = ScanExpr::Kind::Fallback;
  out.source = &e;
  return out;
}

ScanPredicate scan_fallback_pred(const Predicate& p) {
  ScanPredicate out;
  out.kind = ScanPredicate::Kind::Fallback;
  out.source = &p;
  return out;
}

std::unique_ptr<ScanExpr> scan_boxed(ScanExpr e) { return std::make_unique<ScanExpr>(std::move(e)); }
std::unique_ptr<ScanPredicate> scan_boxed(ScanPredicate p) {
  return std::make_unique<ScanPredicate>(std::move(p));
}

// Two Fallback operands collapse into one Fallback of the whole expression, which costs one call
// of the general evaluator instead of two and a combine step. One compiled side is enough to keep
// the Binary node: a property of the scan variable plus a function call becomes Column on the left
// and Fallback on the right.
ScanExpr compile_scan_binary(ScanCompiler& c, ScanBinaryOp op, const Expression& left,
                             const Expression& right, const Expression& whole) {
  ScanExpr l = compile_scan_expression(c, left);
  ScanExpr r = compile_scan_expression(c, right);
  if (l.kind == ScanExpr::Kind::Fallback && r.kind == ScanExpr::Kind::Fallback)
    return scan_fallback_expr(whole);
  ScanExpr out;
  out.kind = ScanExpr::Kind::Binary;
  out.op = op;
  out.left = scan_boxed(std::move(l));
  out.right = scan_boxed(std::move(r));
  return out;
}

// The cast goes by number, so the comparison operators passed here need the same numbers in both
// enums. scan_column_string_truth casts back the same way, and a reordering of either enum would
// silently change the operator.
ScanStringOp scan_string_op_of(ComparisonOp op) {
  return static_cast<ScanStringOp>(static_cast<std::uint8_t>(op));
}

ScanPredicate scan_column_string(std::uint32_t slot, ScanStringOp op, std::string_view text) {
  ScanPredicate out;
  out.kind = ScanPredicate::Kind::ColumnString;
  out.slot = slot;
  out.string_op = op;
  out.text = Value::string(text);
  return out;
}

// Unlike a comparison, a connective of two Fallback sides is not collapsed: each side stays a leaf
// of its own, so the right one can still be skipped during evaluation.
template <class Pair>
ScanPredicate compile_scan_connective(ScanCompiler& c, ScanPredicate::Kind kind, const Pair& k) {
  ScanPredicate out;
  out.kind = kind;
  out.left = scan_boxed(compile_scan_predicate(c, *k.left));
  out.right = scan_boxed(compile_scan_predicate(c, *k.right));
  return out;
}

// A one-expression test (IS NULL, IS NOT NULL, IN a literal list): compiled around its operand,
// or one fallback of the whole condition when the operand does not compile.
ScanPredicate compile_scan_unary_test(ScanCompiler& c, ScanPredicate::Kind kind,
                                      const Expression& operand, const Predicate& whole) {
  ScanExpr e = compile_scan_expression(c, operand);
  if (e.kind == ScanExpr::Kind::Fallback) return scan_fallback_pred(whole);
  ScanPredicate out;
  out.kind = kind;
  out.lhs = scan_boxed(std::move(e));
  return out;
}

// Compiles only a property of the scan variable tested against a string literal. The literal is
// checked before the slot is registered, so a test that ends up as a Fallback adds no slot that
// nobody reads.
ScanPredicate compile_scan_string_test(ScanCompiler& c, ScanStringOp op, const Expression& tested,
                                       const Expression& pattern, const Predicate& whole) {
  const auto* lit = pattern.as<E::Literal>();
  if (lit != nullptr && lit->value.is_string()) {
    if (auto slot = register_scan_slot(c, tested))
      return scan_column_string(*slot, op, lit->value.as_str());
  }
  return scan_fallback_pred(whole);
}

ScanPredicate compile_scan_comparison(ScanCompiler& c, const P::Comparison& k,
                                      const Predicate& whole) {
  // A regex match has no ScanStringOp code, so it must not reach the cast in scan_string_op_of; it
  // takes the general Compare path below.
  if (k.op != ComparisonOp::RegexMatch) {
    const auto* rl = k.right.as<E::Literal>();
    if (rl != nullptr && rl->value.is_string()) {
      if (auto slot = register_scan_slot(c, k.left))
        return scan_column_string(*slot, scan_string_op_of(k.op), rl->value.as_str());
    }
    const auto* ll = k.left.as<E::Literal>();
    if (ll != nullptr && ll->value.is_string()) {
      if (auto slot = register_scan_slot(c, k.right))
        return scan_column_string(*slot, scan_string_op_of(swapped_comparison(k.op)),
                                  ll->value.as_str());
    }
  }
  // Reached when no string literal faces a slot, as in n.age > 30, which becomes Compare over a
  // Column and a Constant. A Fallback on just one side is kept as a leaf under Compare.
  ScanExpr l = compile_scan_expression(c, k.left);
  ScanExpr r = compile_scan_expression(c, k.right);
  if (l.kind == ScanExpr::Kind::Fallback && r.kind == ScanExpr::Kind::Fallback)
    return scan_fallback_pred(whole);
  ScanPredicate out;
  out.kind = ScanPredicate::Kind::Compare;
  out.compare = k.op;
  out.lhs = scan_boxed(std::move(l));
  out.rhs = scan_boxed(std::move(r));
  return out;
}

// ---- evaluation --------------------------------------------------------------------------------

Value scan_read_slot(std::uint32_t slot, const ScanEvalInput& in) {
  // No record: the index holds no node, so each of its fields reads as Null.
  if (in.node == nullptr) return Value::null();
  return in.context.column_value(slot, *in.node);
}

tovlex::Truth scan_column_string_truth(const ScanPredicate& p, const ScanEvalInput& in) {
  const Value v = scan_read_slot(p.slot, in);
  switch (p.string_op) {
    case ScanStringOp::StartsWith: return string_test_truth(StringTest::StartsWith, v, p.text);
    case ScanStringOp::EndsWith: return string_test_truth(StringTest::EndsWith, v, p.text);
    case ScanStringOp::Contains: return string_test_truth(StringTest::Contains, v, p.text);
    // The codes other than the three string tests came from a ComparisonOp, so casting back yields
    // the operator the condition was compiled with.
    default:
      return compare_values_by_operator(v, static_cast<ComparisonOp>(p.string_op), p.text);
  }
}

// Decides a condition in three-valued logic and recurses through the connectives. Unknown has to
// survive until the root, since turning it into false early would make NOT of an unknown condition
// true.
tovlex::Truth scan_decide(const ScanPredicate& p, const ScanEvalInput& in) {
  using K = ScanPredicate::Kind;
  using T = tovlex::Truth;
  switch (p.kind) {
    // The right side is passed as a callable, so it need not be evaluated when the left already
    // settles the result: false for And, true for Or.
    case K::And: return truth_and(scan_decide(*p.left, in), [&] { return scan_decide(*p.right, in); });
    case K::Or: return truth_or(scan_decide(*p.left, in), [&] { return scan_decide(*p.right, in); });
    // Neither side alone settles Xor, so both are evaluated, left first.
    case K::Xor: {
      const T l = scan_decide(*p.left, in);
      return truth_xor(l, scan_decide(*p.right, in));
    }
    case K::Not: return truth_not(scan_decide(*p.left, in));
    case K::Compare: {
      const Value l = scan_eval_expression(*p.lhs, in);
      const Value r = scan_eval_expression(*p.rhs, in);
      return compare_values_by_operator(l, p.compare, r);
    }
    case K::ColumnString: return scan_column_string_truth(p, in);
    // The null tests turn a plain bool into a Truth, so a null operand gives a definite answer
    // here, not Unknown.
    case K::IsNull: return truth_of(scan_eval_expression(*p.lhs, in).is_null());
    case K::IsNotNull: return truth_of(!scan_eval_expression(*p.lhs, in).is_null());
    case K::InSet: return p.values->contains_ternary(scan_eval_expression(*p.lhs, in));
    // The executor reads the node from the row and not from in.node, so the caller must have bound
    // the scan variable to the same node before evaluating.
    case K::Fallback: return truth_from_optional(in.exec.evaluate_predicate(*p.source, in.row));
  }
  return T::Unknown;
}

}  // namespace

// The answer holds for the whole graph: a single spatial configuration makes it false, whichever
// type is scanned.
bool scan_columnar_allowed(const DirGraph& graph) { return graph.spatial_configs.empty(); }

// Returns the existing slot for a repeated name: registering n.age, n.name and n.age again gives
// 0, 1 and 0. Properties of other variables get no slot. A ScanContext holds its own list of
// names, so it should be built after the last registration; a slot added later would fail the
// range check in column_value.
std::optional<std::uint32_t> register_scan_slot(ScanCompiler& c, const Expression& expr) {
  if (!c.columnar) return std::nullopt;
  const auto* p = expr.as<E::PropertyAccess>();
  if (p == nullptr || p->variable != c.variable) return std::nullopt;
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    if (c.slots[i] == p->property) return static_cast<std::uint32_t>(i);
  }
  c.slots.push_back(p->property);
  return static_cast<std::uint32_t>(c.slots.size() - 1);
}

// Compiles bottom-up. (n.a + 1) * 2 becomes Binary Multiply over Binary Add (Column 0, Constant 1)
// and Constant 2. Constant operands are not folded, so 1 + 2 stays a Binary node that is computed
// at each evaluation.
ScanExpr compile_scan_expression(ScanCompiler& c, const Expression& expr) {
  if (auto slot = register_scan_slot(c, expr)) {
    ScanExpr out;
    out.kind = ScanExpr::Kind::Column;
    out.slot = *slot;
    return out;
  }
  // Without slot reads even a literal becomes a Fallback, so the general evaluator receives the
  // expression whole and not in pieces.
  if (!c.columnar) return scan_fallback_expr(expr);
  if (const auto* lit = expr.as<E::Literal>()) {
    ScanExpr out;
    out.kind = ScanExpr::Kind::Constant;
    out.constant = lit->value;
    return out;
  }
  if (const auto* k = expr.as<E::Add>())
    return compile_scan_binary(c, ScanBinaryOp::Add, *k->left, *k->right, expr);
  if (const auto* k = expr.as<E::Subtract>())
    return compile_scan_binary(c, ScanBinaryOp::Subtract, *k->left, *k->right, expr);
  if (const auto* k = expr.as<E::Multiply>())
    return compile_scan_binary(c, ScanBinaryOp::Multiply, *k->left, *k->right, expr);
  if (const auto* k = expr.as<E::Divide>())
    return compile_scan_binary(c, ScanBinaryOp::Divide, *k->left, *k->right, expr);
  if (const auto* k = expr.as<E::Modulo>())
    return compile_scan_binary(c, ScanBinaryOp::Modulo, *k->left, *k->right, expr);
  if (const auto* k = expr.as<E::Concat>())
    return compile_scan_binary(c, ScanBinaryOp::Concat, *k->left, *k->right, expr);
  if (const auto* k = expr.as<E::Negate>()) {
    ScanExpr operand = compile_scan_expression(c, *k->operand);
    // The Fallback points at the whole negation, not at its operand; otherwise the sign would be
    // lost.
    if (operand.kind == ScanExpr::Kind::Fallback) return scan_fallback_expr(expr);
    ScanExpr out;
    out.kind = ScanExpr::Kind::Negate;
    out.left = scan_boxed(std::move(operand));
    return out;
  }
  return scan_fallback_expr(expr);
}

// Picks the compiled form by the kind of condition. Kinds with no branch here end as one Fallback
// of the whole condition, so a new kind of Predicate still evaluates correctly without a change,
// only through the general evaluator.
ScanPredicate compile_scan_predicate(ScanCompiler& c, const Predicate& pred) {
  using K = ScanPredicate::Kind;
  if (!c.columnar) return scan_fallback_pred(pred);
  if (const auto* k = pred.as<P::Comparison>()) return compile_scan_comparison(c, *k, pred);
  if (const auto* k = pred.as<P::And>()) return compile_scan_connective(c, K::And, *k);
  if (const auto* k = pred.as<P::Or>()) return compile_scan_connective(c, K::Or, *k);
  if (const auto* k = pred.as<P::Xor>()) return compile_scan_connective(c, K::Xor, *k);
  if (const auto* k = pred.as<P::Not>()) {
    ScanPredicate out;
    out.kind = K::Not;
    // Not stays in the tree even around a Fallback operand, and scan_decide negates the executor's
    // answer.
    out.left = scan_boxed(compile_scan_predicate(c, *k->operand));
    return out;
  }
  if (const auto* k = pred.as<P::IsNull>()) return compile_scan_unary_test(c, K::IsNull, k->expr, pred);
  if (const auto* k = pred.as<P::IsNotNull>())
    return compile_scan_unary_test(c, K::IsNotNull, k->expr, pred);
  if (const auto* k = pred.as<P::InLiteralSet>()) {
    ScanPredicate out = compile_scan_unary_test(c, K::InSet, k->expr, pred);
    // The unary test may have come back as a Fallback, which has no use for the set. The set is
    // borrowed from the condition, not copied.
    if (out.kind == K::InSet) out.values = &k->values;
    return out;
  }
  if (const auto* k = pred.as<P::StartsWith>())
    return compile_scan_string_test(c, ScanStringOp::StartsWith, k->expr, k->pattern, pred);
  if (const auto* k = pred.as<P::EndsWith>())
    return compile_scan_string_test(c, ScanStringOp::EndsWith, k->expr, k->pattern, pred);
  if (const auto* k = pred.as<P::Contains>())
    return compile_scan_string_test(c, ScanStringOp::Contains, k->expr, k->pattern, pred);
  return scan_fallback_pred(pred);
}

// A single Fallback leaf anywhere below makes the tree expensive, because it calls the general
// evaluator.
bool scan_expression_is_cheap(const ScanExpr& e) noexcept {
  switch (e.kind) {
    case ScanExpr::Kind::Constant:
    case ScanExpr::Kind::Column: return true;
    case ScanExpr::Kind::Binary:
      return scan_expression_is_cheap(*e.left) && scan_expression_is_cheap(*e.right);
    case ScanExpr::Kind::Negate: return scan_expression_is_cheap(*e.left);
    case ScanExpr::Kind::Fallback: return false;
  }
  return false;
}

bool scan_predicate_is_cheap(const ScanPredicate& p) noexcept {
  using K = ScanPredicate::Kind;
  switch (p.kind) {
    case K::And:
    case K::Or:
    // Both sides have to be cheap, even though And and Or may skip the right one for a given node.
    case K::Xor: return scan_predicate_is_cheap(*p.left) && scan_predicate_is_cheap(*p.right);
    case K::Not: return scan_predicate_is_cheap(*p.left);
    case K::Compare: return scan_expression_is_cheap(*p.lhs) && scan_expression_is_cheap(*p.rhs);
    case K::ColumnString: return true;
    case K::IsNull:
    case K::IsNotNull:
    case K::InSet: return scan_expression_is_cheap(*p.lhs);
    case K::Fallback: return false;
  }
  return false;
}

// ---- scan context -------------------------------------------------------------------------------

ScanContext::ScanContext(std::vector<std::string> slots) : slots_(std::move(slots)) {}
// Defined here and not in the header, where NodeViewReader is only declared: destroying the
// unique_ptr needs the complete type.
ScanContext::~ScanContext() = default;

// Rebuilds sources_ in the order of slots_, so that a slot number indexes both. Aliases are
// resolved per node type, so one slot can mean the title for one type and an ordinary property for
// the next.
void ScanContext::prepare_for_type(const DirGraph& graph, InternedKey type) {
  const std::string* name = graph.interner.find(type);
  type_name_ = name != nullptr ? *name : std::string();
  sources_.clear();
  sources_.reserve(slots_.size());
  for (const std::string& slot : slots_) {
    const std::string_view resolved = graph.resolve_property_alias(type_name_, slot);
    Source s;
    if (resolved == "title") {
      s.kind = ColumnSourceKind::Title;
    } else if (resolved == "id") {
      s.kind = ColumnSourceKind::Id;
    } else if (resolved == "name") {
      s.kind = ColumnSourceKind::Name;
    } else if (resolved == "type" || resolved == "label" || resolved == "node_type") {
      s.kind = ColumnSourceKind::Type;
    } else {
      s.kind = ColumnSourceKind::Property;
    }
    s.key = InternedKey::from_name(resolved);
    sources_.push_back(s);
  }
  type_ = type;
  // The new sources have no columns looked up yet. Clearing the store forces fetch to call
  // prepare_columns, even if the next node's store is the one used before.
  slots_store_ = nullptr;
}

// Needs store_ to be set and sources_ to be built for the current type. Id and title are not
// looked up as columns, and only ordinary properties may use the plain number arrays.
void ScanContext::prepare_columns() {
  for (Source& s : sources_) {
    const bool stored = s.kind != ColumnSourceKind::Id && s.kind != ColumnSourceKind::Title;
    s.column = stored && store_->key_map ? store_->key_map->slot_of(s.key) : std::nullopt;
    s.mapped_column = stored && store_->mapped ? store_->mapped->column_ref(s.key) : nullptr;
    s.numbers = s.kind == ColumnSourceKind::Property ? number_cells_of(*store_, s.key) : std::nullopt;
  }
  slots_store_ = store_;
}

std::optional<NodeView> ScanContext::fetch(const DirGraph& graph, std::uint32_t v) {
  // The kind of backend is determined once and kept, so one context must not be moved between
  // graphs.
  if (!backend_known_) {
    if (graph.backend.as_disk() != nullptr) disk_reader_ = std::make_unique<NodeViewReader>(graph.backend);
    backend_known_ = true;
  }
  if (disk_reader_) {
    std::optional<NodeView> view = disk_reader_->view(v);
    if (!view) return std::nullopt;
    // The type comes before the store: prepare_for_type replaces the sources that prepare_columns
    // then fills in.
    if (!type_ || *type_ != view->record->node_type) prepare_for_type(graph, view->record->node_type);
    if (view->store != nullptr && view->store != slots_store_) {
      store_ = view->store;
      prepare_columns();
    }
    return view;
  }
  const NodeData* record = graph.backend.node_record(v);
  if (record == nullptr) return std::nullopt;
  NodeView view;
  view.record = record;
  if (record->is_columnar()) {
    // The store is remembered under its own type, apart from type_, because records that are not
    // columnar change type_ without touching the store. After a columnar A, a non-columnar B and
    // another columnar A, store_ still fits and is not looked up again, but the columns are, since
    // the type changes cleared slots_store_. A type without a store is remembered as null.
    if (!store_type_ || *store_type_ != record->node_type) {
      const Arc<ColumnStore>* store = graph.backend.column_store_for_type(record->node_type);
      store_ = store != nullptr ? store->get() : nullptr;
      store_type_ = record->node_type;
    }
    view.store = store_;
    view.row = record->row();
  }
  if (!type_ || *type_ != record->node_type) prepare_for_type(graph, record->node_type);
  if (view.store != nullptr && view.store != slots_store_) prepare_columns();
  return view;
}

// Reads a slot by the fastest route open to the node: plain number cells, then the column found in
// advance, then a lookup by key. The node has to come from the last fetch, as the sources describe
// that node's type.
Value ScanContext::column_value(std::uint32_t slot, const NodeView& node) const {
  TOVLEX_CHECK(slot < sources_.size(), "scan slot outside the context's sources");
  const Source& s = sources_[slot];
  // The columns found in advance are valid only in the store they were looked up in. A node
  // without a store, or with another one, is read by key at the end.
  if (node.store != nullptr && node.store == slots_store_) {
    // The arrays may be read directly only for a row inside their bounds that is not a tombstone;
    // other rows go through get_in_slot below.
    if (s.numbers && node.row < s.numbers->rows && !node.store->is_tombstoned(node.row)) {
      const NumberCells& c = *s.numbers;
      // The null flag is checked before the cell, so whatever number lies in a null cell is not
      // returned.
      if (c.nulls[node.row] != 0) return Value::null();
      return c.kind == TypedColumnKind::Int64 ? Value::int64(c.ints()[node.row])
                                              : Value::float64(c.floats()[node.row]);
    }
    const bool stored = s.kind != ColumnSourceKind::Id && s.kind != ColumnSourceKind::Title;
    return scan_column_value(
        s.kind,
        stored ? node.store->get_in_slot(node.row, s.column, s.mapped_column, s.key)
               : ValueRef::absent(),
        node, type_name_);
  }
  return scan_column_value(s.kind, s.key, node, type_name_);
}

// Evaluates operands before their operator, both sides each time. For (n.a + 1) * 2 with n.a = 3
// the Add node gives 4 and the Multiply node 8. Null operands are left to the value operations.
Value scan_eval_expression(const ScanExpr& e, const ScanEvalInput& in) {
  switch (e.kind) {
    case ScanExpr::Kind::Constant: return e.constant;
    case ScanExpr::Kind::Column: return scan_read_slot(e.slot, in);
    case ScanExpr::Kind::Binary: {
      const Value l = scan_eval_expression(*e.left, in);
      const Value r = scan_eval_expression(*e.right, in);
      switch (e.op) {
        case ScanBinaryOp::Add: return value_add(l, r);
        case ScanBinaryOp::Subtract: return value_sub(l, r);
        case ScanBinaryOp::Multiply: return value_mul(l, r);
        case ScanBinaryOp::Divide: return value_div(l, r);
        case ScanBinaryOp::Modulo: return value_mod(l, r);
        case ScanBinaryOp::Concat: return value_concat(l, r);
      }
      return Value::null();
    }
    case ScanExpr::Kind::Negate: return negate_value(scan_eval_expression(*e.left, in));
    // Here too the result depends on in.row, which must hold the same node as in.node.
    case ScanExpr::Kind::Fallback: return in.exec.evaluate_expression(*e.source, in.row);
  }
  return Value::null();
}

std::optional<bool> scan_eval_predicate(const ScanPredicate& p, const ScanEvalInput& in) {
  return truth_as_optional(scan_decide(p, in));
}

// The context points at the executor's graph and parameters instead of copying them, so it must
// not outlive them.
NodeScanContext statement_scan_context(const CypherExecutor& exec) {
  NodeScanContext ctx;
  ctx.graph = &exec.graph();
  ctx.params = &exec.params();
  ctx.deadline = exec.deadline;
  ctx.cancel = exec.cancel_flag();
  ctx.parallel_allowed = exec.parallel;
  return ctx;
}

std::vector<std::uint32_t> fused_node_candidates(const CypherExecutor& exec,
                                                 const NodePattern& pattern) {
  NodeScanContext ctx = statement_scan_context(exec);
  NodeScanResult scanned;
  if (pattern.properties && has_row_dependent_properties(pattern)) {
    // The scan heads the statement: nothing is bound yet, so conditions that name a variable or
    // compute a value are settled against an empty row, as the plain MATCH settles them.
    const std::vector<PatternElement> settled =
        substitute_row_pattern_properties(exec, {PatternElement{pattern}}, ResultRow{});
    // One element went in, so the front of the settled list is this pattern with its conditions
    // settled.
    scanned = exec.graph().scan_nodes_indexed(ctx, *settled.front().node());
  } else {
    scanned = exec.graph().scan_nodes_indexed(ctx, pattern);
  }
  // The failure is checked before the nodes are handed out, so a scan stopped by its deadline or a
  // cancel throws and does not pass off a partial list as complete.
  if (!scanned.ok()) throw EngineError::cypher_execution(std::move(*scanned.failure));
  return std::move(scanned.nodes);
}

}  // namespace tovlex::cypher
