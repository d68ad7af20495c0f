#include "engine/languages/cypher/executor/expression/list_map_exprs.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_arith.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/expression/built_items.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kComprehensionContext = "A list comprehension";
constexpr std::string_view kReduceContext = "reduce()";

std::string_view quantifier_context(ListQuantifier q) {
  switch (q) {
    case ListQuantifier::Any: return "any()";
    case ListQuantifier::All: return "all()";
    case ListQuantifier::None: return "none()";
    case ListQuantifier::Single: return "single()";
  }
  return "any()";
}

// A copy of `row` with `name` bound to `value` as a projected value.
ResultRow row_with_value(const ResultRow& row, const std::string& name, Value value) {
  ResultRow item_row = row;
  item_row.bind_value(name, std::move(value));
  return item_row;
}

bool passes_filter(const CypherExecutor& exec, const OptBox<Predicate>& filter,
                   const ResultRow& item_row) {
  return !filter || exec.evaluate_predicate(**filter, item_row) == true;
}

// ---- element access -------------------------------------------------------------------------

// The labels(v)[0] shortcut: the type name of the node bound to v, without building the list.
std::optional<Value> node_type_name_shortcut(const CypherExecutor& exec,
                                             const Expression::IndexAccess& e,
                                             const ResultRow& row) {
  const auto* call = e.expr->as<Expression::FunctionCall>();
  if (call == nullptr || call->name != "labels" || call->args.size() != 1) return std::nullopt;
  const auto* var = call->args[0].as<Expression::Variable>();
  if (var == nullptr) return std::nullopt;
  const auto* lit = e.index->as<Expression::Literal>();
  if (lit == nullptr || !lit->value.is_int64() || lit->value.as_int64() != 0) return std::nullopt;
  const std::optional<std::uint32_t> node = row.node_binding(var->name);
  if (!node) return std::nullopt;
  const DirGraph& graph = exec.graph();
  PinGuard pin = graph.backend.pin_reads();
  if (!graph.backend.node_view(*node)) return std::nullopt;
  const std::optional<InternedKey> type = graph.backend.node_type_of(*node);
  if (!type) return std::nullopt;
  return Value::string(graph.interner.resolve(*type));
}

// Element `index` of the property a bound node stores under the property's own name, read in
// place; nothing when the name is a built-in or an alias of the node's type, or nothing is
// stored, so that the general property read decides.
std::optional<Value> stored_node_property_element(const CypherExecutor& exec,
                                                  const Expression::PropertyAccess& access,
                                                  std::int64_t index, const ResultRow& row) {
  if (access.property == "id" || access.property == "title") return std::nullopt;
  const std::optional<std::uint32_t> node = row.node_binding(access.variable);
  if (!node) return std::nullopt;
  const DirGraph& graph = exec.graph();
  PinGuard pin = graph.backend.pin_reads();
  const std::optional<NodeView> view = graph.backend.node_view(*node);
  const std::optional<InternedKey> type = graph.backend.node_type_of(*node);
  if (!view || !type) return std::nullopt;
  const std::string* type_name = graph.interner.find(*type);
  if (type_name == nullptr || graph.resolve_property_alias(*type_name, access.property) != access.property) {
    return std::nullopt;
  }
  const ValueRef stored = view->property_ref(InternedKey::from_name(access.property));
  if (const Value* v = stored.get()) return list_element_at(*v, index);
  return std::nullopt;
}

// The base of an integer element access, read in place when it is a parameter, a projected
// variable or a stored node property, so that a large list is not copied for one element.
Value element_of_base(const CypherExecutor& exec, const Expression& base, std::int64_t index,
                      const ResultRow& row) {
  if (const auto* p = base.as<Expression::Parameter>()) {
    const auto it = exec.params().find(p->name);
    if (it != exec.params().end()) return list_element_at(it->second, index);
  } else if (const auto* v = base.as<Expression::Variable>()) {
    if (const Value* projected = row.projected_value(v->name)) {
      return list_element_at(*projected, index);
    }
  } else if (const auto* access = base.as<Expression::PropertyAccess>()) {
    if (std::optional<Value> v = stored_node_property_element(exec, *access, index, row)) {
      return std::move(*v);
    }
  }
  return list_element_at(exec.evaluate_expression(base, row), index);
}

Value keyed_entry(const Value& base, std::string_view key) {
  const PropMap* props = nullptr;
  if (base.is_map()) {
    props = base.as_map().get();
  } else if (base.is_node()) {
    props = base.as_node().properties.get();
  } else if (base.is_relationship()) {
    props = base.as_rel().properties.get();
  }
  if (props == nullptr) return Value::null();
  const Value* v = props->get(key);
  return v != nullptr ? *v : Value::null();
}

std::int64_t resolve_slice_bound(const CypherExecutor& exec, const OptBox<Expression>& bound,
                                 const ResultRow& row, std::int64_t length, std::int64_t fallback,
                                 std::string_view bound_name) {
  if (!bound) return fallback;
  const Value v = exec.evaluate_expression(**bound, row);
  if (!v.is_int64()) {
    throw EngineError::cypher_execution(
        fmt::format("Slice {} must be integer, got {}", bound_name, debug_text(v)));
  }
  std::int64_t b = v.as_int64();
  if (b < 0) b += length;
  if (b < 0) return 0;
  if (b > length) return length;
  return b;
}

// ---- what a built list costs ------------------------------------------------------------------

constexpr std::string_view kComprehensionBudgetLabel = "a list comprehension";
constexpr std::string_view kMapLiteralBudgetLabel = "a map literal";

// Charges the items a comprehension or a reduce() builds to the query's collection budget, a
// batch at a time: the build is refused at the budget's ceiling, with collect()'s message.
class BuiltCharge {
 public:
  BuiltCharge(const CypherExecutor& exec, std::string_view label) : exec_(exec), label_(label) {}
  void add(const Value& v) { add_items(built_items(v)); }
  void add_items(std::uint64_t items) {
    pending_ += items;
    if (pending_ >= kBatch) flush();
  }
  void flush() {
    if (pending_ == 0) return;
    charge_collection_budget(*exec_.budget, pending_, label_);
    pending_ = 0;
  }

 private:
  static constexpr std::uint64_t kBatch = 4096;
  const CypherExecutor& exec_;
  std::string_view label_;
  std::uint64_t pending_ = 0;
};

// ---- path comprehensions --------------------------------------------------------------------

Value comprehend_path_nodes(const CypherExecutor& exec, const Expression::ListComprehension& e,
                            const PathBinding& path, const ResultRow& row) {
  ValueList out;
  BuiltCharge charge(exec, kComprehensionBudgetLabel);
  auto visit = [&](std::uint32_t node) {
    ResultRow item_row = row;
    item_row.bind_node(e.variable, node);
    if (!passes_filter(exec, e.filter, item_row)) return;
    if (e.map_expr) {
      Value mapped = exec.evaluate_expression(**e.map_expr, item_row);
      check_nestable(mapped);
      charge.add(mapped);
      out.push_back(std::move(mapped));
    } else if (std::optional<NodeValue> n = node_value_for_index(exec.graph(), node)) {
      out.push_back(Value::node(std::move(*n)));
    } else {
      out.push_back(Value::null());
    }
  };
  visit(path.start);
  for (const PathStep& step : path.steps) visit(step.node);
  charge.flush();
  return Value::list(std::move(out));
}

Value comprehend_path_relationships(const CypherExecutor& exec,
                                    const Expression::ListComprehension& e,
                                    const PathBinding& path, const ResultRow& row) {
  ValueList out;
  BuiltCharge charge(exec, kComprehensionBudgetLabel);
  std::uint32_t previous = path.start;
  for (std::size_t i = 0; i < path.steps.size(); ++i) {
    std::optional<RelValue> rel = path_step_relationship(exec, path, i, previous);
    previous = path.steps[i].node;
    Value value = rel ? Value::relationship(std::move(*rel)) : Value::null();
    ResultRow item_row = row_with_value(row, e.variable, value);
    if (!passes_filter(exec, e.filter, item_row)) continue;
    if (!e.map_expr) {
      out.push_back(std::move(value));
      continue;
    }
    Value mapped = exec.evaluate_expression(**e.map_expr, item_row);
    check_nestable(mapped);
    charge.add(mapped);
    out.push_back(std::move(mapped));
  }
  charge.flush();
  return Value::list(std::move(out));
}

// The path binding a comprehension over nodes(p), rels(p) or relationships(p) can walk
// directly, with whether it walks the nodes.
std::optional<std::pair<const PathBinding*, bool>> path_comprehension_source(
    const Expression& list_expr, const ResultRow& row) {
  const auto* call = list_expr.as<Expression::FunctionCall>();
  if (call == nullptr || call->args.empty()) return std::nullopt;
  const bool nodes = call->name == "nodes";
  if (!nodes && call->name != "rels" && call->name != "relationships") return std::nullopt;
  const auto* var = call->args[0].as<Expression::Variable>();
  if (var == nullptr) return std::nullopt;
  const PathBinding* path = row.path_binding(var->name);
  if (path == nullptr) return std::nullopt;
  return std::make_pair(path, nodes);
}

}  // namespace

// ---- public operations --------------------------------------------------------------------------

std::vector<Value> value_to_iteration_list(const Value& value, std::string_view context) {
  if (value.is_list()) return value.as_list().to_vector();
  if (value.is_string()) {
    const std::string_view t = trim_ascii_white_space(value.as_str());
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      return executor::value_as_list(value).to_vector();
    }
  }
  throw EngineError::cypher_execution(
      fmt::format("{} expects a list to iterate, got {}", context, value.type_name()));
}

Value list_element_at(const Value& value, std::int64_t index) {
  auto pick = [index](const ValueList& items) -> Value {
    const auto len = static_cast<std::int64_t>(items.size());
    const std::int64_t i = index < 0 ? index + len : index;
    if (i < 0 || i >= len) return Value::null();
    return items[static_cast<std::size_t>(i)];
  };
  if (value.is_list()) return pick(value.as_list());
  if (value.is_string()) return pick(executor::value_as_list(value));
  return Value::null();
}

Value evaluate_index_access(const CypherExecutor& exec, const Expression::IndexAccess& e,
                            const ResultRow& row) {
  if (std::optional<Value> type_name = node_type_name_shortcut(exec, e, row)) {
    return std::move(*type_name);
  }
  const Value index = exec.evaluate_expression(*e.index, row);
  switch (index.tag()) {
    case ValueTag::Int64: return element_of_base(exec, *e.expr, index.as_int64(), row);
    case ValueTag::String: {
      const Value base = exec.evaluate_expression(*e.expr, row);
      if (base.is_null()) return Value::null();
      if (base.is_map() || base.is_node() || base.is_relationship()) {
        return keyed_entry(base, index.as_str());
      }
      throw EngineError::cypher_execution(fmt::format(
          "String index requires a map, node, or relationship; got {}", debug_text(base)));
    }
    case ValueTag::Null: return Value::null();
    default:
      throw EngineError::cypher_execution(
          fmt::format("List index must be an integer, got {}", debug_text(index)));
  }
}

Value evaluate_list_slice(const CypherExecutor& exec, const Expression::ListSlice& e,
                          const ResultRow& row) {
  const ValueList items = executor::value_as_list(exec.evaluate_expression(*e.expr, row));
  const auto length = static_cast<std::int64_t>(items.size());
  const std::int64_t start = resolve_slice_bound(exec, e.start, row, length, 0, "start");
  const std::int64_t end = resolve_slice_bound(exec, e.end, row, length, length, "end");
  ValueList out;
  if (start >= end) return Value::list(std::move(out));
  out.reserve(static_cast<std::size_t>(end - start));
  for (std::int64_t i = start; i < end; ++i) out.push_back(items[static_cast<std::size_t>(i)]);
  return Value::list(std::move(out));
}

Value evaluate_list_comprehension(const CypherExecutor& exec,
                                  const Expression::ListComprehension& e, const ResultRow& row) {
  if (auto source = path_comprehension_source(*e.list_expr, row)) {
    return source->second ? comprehend_path_nodes(exec, e, *source->first, row)
                          : comprehend_path_relationships(exec, e, *source->first, row);
  }
  const Value list = exec.evaluate_expression(*e.list_expr, row);
  if (list.is_null()) return Value::null();
  std::vector<Value> items = value_to_iteration_list(list, kComprehensionContext);
  ValueList out;
  BuiltCharge charge(exec, kComprehensionBudgetLabel);
  for (Value& item : items) {
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ResultRow item_row = row_with_value(row, e.variable, item);
    if (!passes_filter(exec, e.filter, item_row)) continue;
    if (!e.map_expr) {
      charge.add(item);
      out.push_back(std::move(item));
      continue;
    }
    Value mapped = exec.evaluate_expression(**e.map_expr, item_row);
    check_nestable(mapped);
    charge.add(mapped);
    out.push_back(std::move(mapped));
  }
  charge.flush();
  return Value::list(std::move(out));
}

Value evaluate_quantified_list(const CypherExecutor& exec, const Expression::QuantifiedList& e,
                               const ResultRow& row) {
  const Value list = exec.evaluate_expression(*e.list_expr, row);
  if (list.is_null()) return Value::null();
  std::vector<Value> items = value_to_iteration_list(list, quantifier_context(e.quantifier));
  bool saw_null = false;
  std::uint64_t trues = 0;
  for (Value& item : items) {
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const Truth t = exec.evaluate_predicate(*e.filter, row_with_value(row, e.variable, std::move(item)));
    if (!t) {
      saw_null = true;
      continue;
    }
    switch (e.quantifier) {
      case ListQuantifier::Any:
        if (*t) return Value::boolean(true);
        break;
      case ListQuantifier::All:
        if (!*t) return Value::boolean(false);
        break;
      case ListQuantifier::None:
        if (*t) return Value::boolean(false);
        break;
      case ListQuantifier::Single:
        if (*t && ++trues > 1) return Value::boolean(false);
        break;
    }
  }
  if (saw_null) return Value::null();
  switch (e.quantifier) {
    case ListQuantifier::Any: return Value::boolean(false);
    case ListQuantifier::All:
    case ListQuantifier::None: return Value::boolean(true);
    case ListQuantifier::Single: return Value::boolean(trues == 1);
  }
  return Value::null();
}

namespace {

// The accumulator as the item row holds it. Bound just before, so it is always there.
Value& bound_accumulator(ResultRow& item_row, std::string_view name) {
  for (NamedBinding<Value>& entry : item_row.projected)
    if (entry.name == name) return entry.value;
  throw InternalError(__FILE__, "reduce() accumulator is not bound");
}

// The right operand when the body is `accumulator + rhs` and the accumulator's name reads the
// accumulator (an item variable of the same name hides it).
const Expression* appended_to_accumulator(const Expression::Reduce& e) {
  if (e.variable == e.accumulator) return nullptr;
  const auto* add = e.body->as<Expression::Add>();
  if (add == nullptr) return nullptr;
  const auto* left = add->left->as<Expression::Variable>();
  if (left == nullptr || left->name != e.accumulator) return nullptr;
  return &*add->right;
}

// What the accumulator holds, counted as built_items counts, followed from step to step: a step
// whose body is not `accumulator + rhs` is charged for what its result holds past what the
// accumulator held before it, inside nested lists and maps too (`{l: acc.l + [x]}` grows a list
// inside a map of one entry). A body giving back the very map it read costs nothing.
class HeldByAccumulator {
 public:
  explicit HeldByAccumulator(const Value& init) : items_(built_items(init)) { remember(init); }
  // What `after` holds past what the accumulator held; `after` is then the accumulator.
  std::uint64_t grown_to(const Value& after) {
    if (after.is_map() && map_ && after.as_map().get() == map_.get()) return 0;
    const std::uint64_t now = built_items(after);
    const std::uint64_t grown = now > items_ ? now - items_ : 0;
    items_ = now;
    remember(after);
    return grown;
  }
  void appended(std::uint64_t items) { items_ += items; map_ = Arc<PropMap>(); }

 private:
  void remember(const Value& v) { map_ = v.is_map() ? v.as_map() : Arc<PropMap>(); }
  std::uint64_t items_;
  Arc<PropMap> map_;
};

}  // namespace

Value evaluate_reduce(const CypherExecutor& exec, const Expression::Reduce& e,
                      const ResultRow& row) {
  Value accumulator = exec.evaluate_expression(*e.init, row);
  const Value list = exec.evaluate_expression(*e.list_expr, row);
  if (list.is_null()) return Value::null();
  std::vector<Value> items = value_to_iteration_list(list, kReduceContext);
  // Each step is a unit of work, charged before the walk as range() charges its items.
  charge_work_units(*exec.budget, items.size(), kReduceContext);
  const Expression* appended = appended_to_accumulator(e);
  BuiltCharge charge(exec, kReduceContext);
  HeldByAccumulator held(accumulator);
  // One private row for every step: the accumulator moves into it and back out, never copied,
  // and the row itself is copied once rather than once per item.
  ResultRow item_row = row;
  for (Value& item : items) {
    // A body can be as slow as any expression, so every step looks at the clock and the flag.
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    // The accumulator first, then the item: an item variable named like the accumulator wins.
    item_row.bind_value(e.accumulator, std::move(accumulator));
    item_row.bind_value(e.variable, std::move(item));
    if (appended != nullptr) {
      // `acc + rhs`: the operands are read left to right, and reading a variable cannot fail,
      // so evaluating rhs first gives the same result; the accumulator is then extended in
      // place when it is a list or a string.
      Value rhs = exec.evaluate_expression(*appended, item_row);
      // What each step adds is built into the accumulator: a list concatenated in a loop is
      // charged as a comprehension building it would be. The charge follows the step, so a
      // text past its own limit is refused for that first.
      const std::uint64_t added = built_items(rhs);
      accumulator = value_add_owned(std::move(bound_accumulator(item_row, e.accumulator)),
                                    std::move(rhs));
      charge.add_items(added);
      held.appended(added);
    } else {
      accumulator = exec.evaluate_expression(*e.body, item_row);
      charge.add_items(held.grown_to(accumulator));
    }
  }
  charge.flush();
  return accumulator;
}

bool charged_where_built(const Expression& e) {
  return e.is<Expression::ListLiteral>() || e.is<Expression::MapLiteral>() ||
         e.is<Expression::ListComprehension>() || e.is<Expression::Reduce>();
}

void LiteralCharge::add(const Expression& item, const Value& value) {
  if (charged_where_built(item)) return;
  pending_ += held_beyond_item(value);
  if (pending_ >= 4096) flush();
}

void LiteralCharge::flush() {
  if (pending_ == 0) return;
  charge_collection_budget(*exec_.budget, pending_, label_);
  pending_ = 0;
}

Value evaluate_map_literal(const CypherExecutor& exec, const Expression::MapLiteral& e,
                           const ResultRow& row) {
  std::vector<PropEntry> entries;
  entries.reserve(e.entries.size());
  LiteralCharge charge(exec, kMapLiteralBudgetLabel);
  for (const MapEntry& entry : e.entries) {
    Value value = exec.evaluate_expression(entry.value, row);
    check_map_entry(value);
    charge.add(entry.value, value);
    entries.push_back(PropEntry{entry.key, std::move(value)});
  }
  charge.flush();
  return Value::map(std::move(entries));
}

Value evaluate_map_projection(const CypherExecutor& exec, const Expression::MapProjection& e,
                              const ResultRow& row) {
  const std::optional<std::uint32_t> node = row.node_binding(e.variable);
  if (!node) return Value::null();
  const DirGraph& graph = exec.graph();
  {
    PinGuard pin = graph.backend.pin_reads();
    if (!graph.backend.node_view(*node)) return Value::null();
  }
  std::vector<PropEntry> entries;
  for (const MapProjectionItem& item : e.items) {
    if (const auto* p = std::get_if<MapProjectionItem::Property>(&item.kind)) {
      PinGuard pin = graph.backend.pin_reads();
      const std::optional<NodeView> view = graph.backend.node_view(*node);
      entries.push_back(PropEntry{
          p->name, view ? node_property_with_aliases(*view, p->name, graph) : Value::null()});
    } else if (std::holds_alternative<MapProjectionItem::AllProperties>(item.kind)) {
      std::optional<NodeValue> value = node_value_for_index(graph, *node);
      if (!value) continue;
      for (const PropEntry& entry : *value->properties) entries.push_back(entry);
    } else {
      const auto& alias = std::get<MapProjectionItem::Alias>(item.kind);
      Value value = exec.evaluate_expression(alias.expr, row);
      check_map_entry(value);
      entries.push_back(PropEntry{alias.key, std::move(value)});
    }
  }
  return Value::map(std::move(entries));
}

}  // namespace tovlex::cypher
