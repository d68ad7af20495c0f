#include "engine/languages/cypher/executor/match_clause/indexed_join.h"

#include <cmath>

#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

namespace {

const WorkBudget& join_budget(const CypherExecutor& exec) {
  static const WorkBudget kNoBudget;
  return exec.budget ? *exec.budget : kNoBudget;
}

}  // namespace

// The key a value is filed and looked up under. The matcher compares an inline property with the
// row's value by its coerced equality (Int64 7 equals Float64 7.0 and UniqueId 7; a text equals
// its one-element list form ["text"]), and the join must not answer differently just because
// enough rows came in to build an index; so values that equality treats alike share one key.
// None for a value that can never be equal to anything (NaN inside).
std::optional<Value> join_key(const Value& v) {
  if (v.is_null() || value_contains_nan(v)) return std::nullopt;
  if (v.is_unique_id()) return Value::int64(v.as_unique_id());
  if (v.is_float64()) {
    const double d = v.as_float64();
    constexpr double kTwo63 = 9223372036854775808.0;
    if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) return Value::int64(static_cast<std::int64_t>(d));
    return v;
  }
  if (v.is_string()) {
    if (auto inner = list_text_inner(v.as_str())) return Value::string(*inner);
    return v;
  }
  return v;
}

// Keys whose equality reaches across kinds in ways a single key cannot express (date-times and
// timestamps of one instant, a node and its reference): such rows are left to the matcher.
bool answerable_key(const Value& v) {
  return !v.is_date_time() && !v.is_timestamp() && !v.is_node() && !v.is_node_ref();
}

namespace {

// The node variable, type and single (property, condition) of a pattern that may be joined
// through an index, or nothing.
struct JoinCandidate {
  const std::string* variable;
  const std::string* type;
  const std::string* property;
  const PropertyMatcher* condition;
};

std::optional<JoinCandidate> join_candidate(const Pattern& pattern) {
  if (pattern.elements.size() != 1) return std::nullopt;
  const NodePattern* node = pattern.elements[0].node();
  if (node == nullptr || !node->node_type || !node->extra_labels.empty() || node->alt_labels ||
      !node->variable || !node->label_params.empty() || !node->properties ||
      node->properties->size() != 1) {
    return std::nullopt;
  }
  const auto& [key, condition] = *node->properties->begin();
  return JoinCandidate{&*node->variable, &*node->node_type, &key, &condition};
}

std::optional<JoinKeySource> key_source(const PropertyMatcher& condition) {
  if (const auto* v = condition.as<PropertyMatcher::EqualsVar>()) {
    return JoinKeySource{JoinKeySource::ProjectedVariable{v->name}};
  }
  if (const auto* p = condition.as<PropertyMatcher::EqualsNodeProp>()) {
    return JoinKeySource{JoinKeySource::NodeProperty{p->var, p->prop}};
  }
  if (const auto* x = condition.as<PropertyMatcher::EqualsExpr>()) {
    return JoinKeySource{JoinKeySource::RowExpression{&x->expr}};
  }
  return std::nullopt;
}

std::optional<JoinIndex> build_one(const DirGraph& g, const Pattern& pattern) {
  std::optional<JoinCandidate> c = join_candidate(pattern);
  if (!c) return std::nullopt;
  const std::string_view resolved = g.resolve_property_alias(*c->type, *c->property);
  if (resolved == "id") return std::nullopt;
  std::optional<JoinKeySource> source = key_source(*c->condition);
  if (!source) return std::nullopt;
  // A parent type stands for its subtypes too, which the label's node list does not hold.
  if (!g.subtypes_of(*c->type).empty()) return std::nullopt;
  JoinIndex index;
  index.variable = *c->variable;
  index.source = std::move(*source);
  if (has_any_property_index(g, *c->type, *c->property)) {
    // An index on an ordinary property answers each row by itself; one on `name` lists the
    // stored names only, and the nodes without a name join by their titles.
    if (resolved != "name") return std::nullopt;
    index.by_name = std::make_shared<JoinIndex::ByName>();
    index.by_name->label = *c->type;
    index.by_name->property = *c->property;
    return index;
  }
  const std::vector<std::uint32_t> nodes = g.nodes_with_label(*c->type);
  if (nodes.empty()) return std::nullopt;

  index.map.reserve(nodes.size());
  PinGuard pin = g.backend.pin_reads();
  // The field is read as the matcher reads it for each node's own type: aliases resolved, and
  // `name` falling back to the title.
  InternedKey type_key;
  const std::string* type_name = nullptr;
  std::string field;
  InternedKey field_key;
  for (std::uint32_t n : nodes) {
    std::optional<NodeView> view = g.backend.node_view(n);
    if (!view) continue;
    if (type_name == nullptr || view->record->node_type != type_key) {
      type_key = view->record->node_type;
      type_name = g.interner.find(type_key);
      if (type_name == nullptr) continue;
      field = std::string(g.resolve_property_alias(*type_name, *c->property));
      field_key = InternedKey::from_name(field);
    }
    ValueRef value = view->get_field(*type_name, field, field_key);
    if (!value) continue;
    std::optional<Value> key = join_key(*value);
    if (!key) continue;
    index.map[std::move(*key)].push_back(n);
  }
  return index;
}

// The row's lookup value; nothing when the row cannot supply one.
std::optional<Value> lookup_value(const CypherExecutor& exec, const JoinKeySource& source,
                                  const ResultRow& row) {
  if (const auto* x = std::get_if<JoinKeySource::RowExpression>(&source.kind)) {
    return exec.evaluate_expression(*x->expr, row);
  }
  if (const auto* p = std::get_if<JoinKeySource::ProjectedVariable>(&source.kind)) {
    const Value* v = row.projected_value(p->name);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  // `var.prop` as the matcher reads it for the row: a node bound in the row is read live, a
  // projected map gives its entry, a projected node or node reference its property, any other
  // projected value nothing; a name the row does not hold is read as the expression would.
  const auto& np = std::get<JoinKeySource::NodeProperty>(source.kind);
  if (row.node_binding(np.variable)) return exec.evaluate_property_access(np.variable, np.property, row);
  const Value* projected = row.projected_value(np.variable);
  if (projected == nullptr || projected->is_node() || projected->is_node_ref())
    return exec.evaluate_property_access(np.variable, np.property, row);
  if (projected->is_map()) {
    if (const Value* entry = projected->as_map()->get(np.property)) return *entry;
  }
  return std::nullopt;
}

// The row extended by node n, counted against the statement's row budget.
void join_one(const CypherExecutor& exec, const JoinIndex& index, const ResultRow& row, std::uint32_t n,
              std::uint64_t& produced, std::vector<ResultRow>& out) {
  charge_row_budget(join_budget(exec), produced, 1, "MATCH indexed join");
  ResultRow extended = row;
  extended.bind_node(index.variable, n);
  out.push_back(std::move(extended));
  ++produced;
}

// The rows of a join on `name` through the index on `name`: its candidates that meet the
// pattern's condition for the row's value, in node order.
bool join_rows_by_name(const CypherExecutor& exec, const JoinIndex& index, const ResultRow& row,
                       const Value& value, std::uint64_t& produced, std::vector<ResultRow>& out) {
  const DirGraph& g = exec.graph();
  JoinIndex::ByName& by_name = *index.by_name;
  std::optional<std::vector<std::uint32_t>> candidates = by_name.nodes.candidates(g, by_name.label, value);
  if (!candidates) return false;
  PropertyMatcherMap condition;
  condition.emplace(by_name.property, PropertyMatcher(PropertyMatcher::Equals{value}));
  NodeScanContext ctx;
  ctx.graph = &g;
  std::uint32_t hits = 0;
  PinGuard pin = g.backend.pin_reads();
  for (std::uint32_t n : *candidates) {
    exec.check_deadline(hits++);
    if (node_matches_properties(ctx, n, condition)) join_one(exec, index, row, n, produced, out);
  }
  return true;
}

}  // namespace

bool has_any_property_index(const DirGraph& graph, std::string_view type, std::string_view property) {
  // The disk backend has no property indexes of its own yet, so the graph's registry is the
  // only persistent index to consult.
  return graph.has_property_index(type, property);
}

std::vector<std::optional<JoinIndex>> build_join_indexes(const CypherExecutor& exec,
                                                         const MatchClause& clause,
                                                         std::size_t incoming_rows) {
  std::vector<std::optional<JoinIndex>> out(clause.patterns.size());
  if (incoming_rows < kJoinIndexMinRows) return out;
  for (std::size_t i = 0; i < clause.patterns.size(); ++i) {
    out[i] = build_one(exec.graph(), clause.patterns[i]);
  }
  return out;
}

bool join_index_applies(const JoinIndex& index, const ResultRow& row) {
  return !row.node_binding(index.variable).has_value() &&
         row.projected_value(index.variable) == nullptr;
}

bool join_rows_from_index(const CypherExecutor& exec, const JoinIndex& index, const ResultRow& row,
                          std::uint64_t& produced, std::vector<ResultRow>& out) {
  std::optional<Value> value = lookup_value(exec, index.source, row);
  if (!value || value->is_null()) return true;
  if (!answerable_key(*value)) return false;
  if (index.by_name) return join_rows_by_name(exec, index, row, *value, produced, out);
  if (index.map.empty()) return true;
  std::optional<Value> key = join_key(*value);
  if (!key) return true;
  auto it = index.map.find(*key);
  if (it == index.map.end()) return true;
  std::uint32_t hits = 0;
  for (std::uint32_t n : it->second) {
    exec.check_deadline(hits++);
    join_one(exec, index, row, n, produced, out);
  }
  return true;
}

}  // namespace tovlex::cypher
