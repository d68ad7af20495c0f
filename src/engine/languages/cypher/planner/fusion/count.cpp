/*
 * Turns a leading MATCH and RETURN that merely count into one fused clause holding what to count
 * and the output column names. Both passes first ask count_fusion_prefix whether the two clauses
 * have a countable form, then compare the shape of the pattern and the RETURN items with the forms
 * a fused clause answers, and last swap the clauses. A check that fails leaves the query as it
 * was, for the plain plan. The prefix holds pointers into the query, so the fused clause has to be
 * complete before the swap destroys what they point to. fuse_count_short_circuits tries the
 * filtered hop first, which may also drop a WHERE, and then the counts by node, label and
 * relationship type.
 */
#include "engine/languages/cypher/planner/fusion/count.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "engine/languages/cypher/ast/comparison_swap.h"
#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// The function name as dispatch sees it: lower case, without the "tovlex." prefix.
std::string count_fusion_function_name(const E::FunctionCall& f) {
  std::string name = ascii_lower(f.name);
  // Lowering the case first lets the prefix be found however it is written; it is seven characters
  // long, so "Tovlex.Count" ends as "count".
  if (name.rfind("tovlex.", 0) == 0) name.erase(0, 7);
  return name;
}

// Gives null both for an expression that is no call and for a call of another function. `name` has
// to be lower case and without the prefix, since it is compared with the normalised name. The
// pointer leads into `e` and lives as long as it does.
const E::FunctionCall* count_fusion_call(const Expression& e, std::string_view name) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || count_fusion_function_name(*f) != name) return nullptr;
  return f;
}

// A pattern part without a name can't be referred to, so an empty `v` answers false for every
// expression.
bool count_fusion_is_variable(const Expression& e, const std::optional<std::string>& v) {
  const auto* var = e.as<E::Variable>();
  return var != nullptr && v && var->name == *v;
}

// The column the plain RETURN gives the item.
std::string count_fusion_column(const ReturnItem& item) {
  return item.alias ? *item.alias : expression_to_text(item.expression);
}

// Whether the item reads a node's type. Two facts about the graph rule forms out: `shadowed` says
// a node type declares a property called type, node_type or label, so n.type might read a stored
// value; `secondary` says nodes may carry further labels, so labels(n) need not be the primary
// type alone.
bool count_fusion_type_item(const Expression& e, const std::optional<std::string>& v,
                            bool secondary, bool shadowed) {
  if (const auto* p = e.as<E::PropertyAccess>()) {
    if (shadowed || !v || p->variable != *v) return false;
    return p->property == "node_type" || p->property == "label" || p->property == "type";
  }
  return !secondary && is_labels_call(e, v);
}

// A map that is present but empty still counts as a map here.
bool count_fusion_has_map(const std::optional<PropertyMatcherMap>& m) { return m.has_value(); }

// A node pattern with no labels and no property map.
bool count_fusion_plain_node(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels &&
         !count_fusion_has_map(n.properties) && n.label_params.empty();
}

// The first two clauses are MATCH (one pattern, nothing the matcher would filter or limit by
// beyond the pattern itself) and a plain RETURN; the pattern's variables are the statement's own.
struct CountFusionPrefix {
  // The three pointers lead into the query's own clause list and dangle once clauses are erased or
  // inserted.
  MatchClause* match = nullptr;
  ReturnClause* ret = nullptr;
  Pattern* pattern = nullptr;
};

// A name bound outside the statement ties the pattern to that binding, while a fused count would
// range over the whole graph.
bool count_fusion_outer_name(const std::optional<std::string>& v, const PassContext& ctx) {
  return v && (ctx.outer_bound.contains(*v) || ctx.imported.contains(*v));
}

// ORDER BY right after the RETURN may read only the RETURN's columns: the fused clause binds
// nothing else.
bool count_fusion_order_reads_columns(const CypherQuery& q, const ReturnClause& ret) {
  // With fewer than three clauses nothing follows the RETURN, and a third clause other than ORDER
  // BY is not judged here. For RETURN count(n) AS c, ORDER BY c passes, while ORDER BY n.age fails
  // because n is no column.
  if (q.clauses.size() < 3) return true;
  const auto* order = q.clauses[2].as<Clause::OrderBy>();
  if (order == nullptr) return true;
  NameSet columns;
  for (const ReturnItem& item : ret.items) columns.insert(count_fusion_column(item));
  for (const OrderItem& item : order->clause.items) {
    NameSet used;
    collect_expression_variables(item.expression, used);
    for (const std::string& name : used) {
      if (!columns.contains(name)) return false;
    }
  }
  return true;
}

// The gate shared by the passes. MATCH and RETURN must be the first two clauses, so a WHERE
// between them is enough to refuse; fuse_filtered_hop_count removes such a WHERE from its copy
// before asking. Nothing is changed here.
std::optional<CountFusionPrefix> count_fusion_prefix(CypherQuery& q, const PassContext& ctx) {
  if (q.clauses.size() < 2) return std::nullopt;
  auto* m = q.clauses[0].as<Clause::Match>();
  auto* r = q.clauses[1].as<Clause::Return>();
  if (m == nullptr || r == nullptr) return std::nullopt;
  ReturnClause& ret = r->clause;
  // DISTINCT and HAVING work on the rows the RETURN makes, and the fused clauses built here carry
  // neither.
  if (ret.distinct || ret.having) return std::nullopt;
  MatchClause& match = m->clause;
  if (!match.path_assignments.empty() || match.patterns.size() != 1) return std::nullopt;
  // What the pushdown or other passes left on the MATCH narrows or limits its rows.
  if (match.where_clause || match.limit_hint || match.distinct_node_hint ||
      !match.node_anchors.empty())
    return std::nullopt;
  Pattern& pattern = match.patterns.front();
  for (const PatternElement& el : pattern.elements) {
    if (const NodePattern* n = el.node()) {
      if (!n->label_params.empty() || count_fusion_outer_name(n->variable, ctx)) return std::nullopt;
    } else if (const EdgePattern* e = el.edge()) {
      // A hop of variable length or with conditions of its own has a number of matches that can't
      // be read off as a number of relationships of a type.
      if (!e->type_params.empty() || e->edge_filter || e->var_length ||
          count_fusion_has_map(e->properties) || count_fusion_outer_name(e->variable, ctx))
        return std::nullopt;
    }
  }
  if (!count_fusion_order_reads_columns(q, ret)) return std::nullopt;
  return CountFusionPrefix{&match, &ret, &pattern};
}

void count_fusion_substitute(CypherQuery& q, Clause fused) {
  // Later clauses such as ORDER BY move up behind the fused one. The erase destroys the MATCH and
  // RETURN, so `fused` must own its strings and patterns and not refer to theirs.
  q.clauses.erase(q.clauses.begin(), q.clauses.begin() + 2);
  q.clauses.insert(q.clauses.begin(), std::move(fused));
}

// A name used twice is a condition: (a)-[r]->(a) matches self-loops alone, fewer than the
// relationships of the type. Unnamed parts never clash, which is why an empty optional passes.
bool count_fusion_distinct_names(const std::optional<std::string>& a,
                                 const std::optional<std::string>& r,
                                 const std::optional<std::string>& b) {
  if (a && r && *a == *r) return false;
  if (a && b && *a == *b) return false;
  if (r && b && *r == *b) return false;
  return true;
}

// The value of an anchor pattern ({id: <literal or parameter>}), or none.
std::optional<Value> count_fusion_id_value(const NodePattern& n, const ParamMap& params) {
  // The anchor must have no variable, so nothing later can read it, and no label, since the id is
  // looked up under every type name. A second property would narrow the match beyond the id.
  if (n.variable || n.node_type || !n.extra_labels.empty() || n.alt_labels ||
      !n.label_params.empty() || !n.properties || n.properties->size() != 1)
    return std::nullopt;
  const auto& [key, matcher] = *n.properties->begin();
  if (key != "id") return std::nullopt;
  std::optional<Value> value;
  if (const auto* eq = matcher.as<PropertyMatcher::Equals>()) {
    value = eq->value;
  } else if (const auto* p = matcher.as<PropertyMatcher::EqualsParam>()) {
    // A statement with parameters is planned for its own values and never cached.
    auto it = params.find(p->name);
    // A parameter without a value gives no anchor and leaves the statement to the plain plan.
    if (it == params.end()) return std::nullopt;
    value = it->second;
  }
  // Comparing with null is never true in Cypher, so {id: null} names no node to anchor at.
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

// A node with a variable and nothing else: the node counted beside the anchor.
bool count_fusion_counted_node(const NodePattern& n) {
  return n.variable && count_fusion_plain_node(n);
}

// Every node holding the id, types in ascending name order: the unlabelled anchor matches each
// of them, so the count is the sum over all.
std::vector<std::uint32_t> count_fusion_anchors(const PlanningGraphView& graph, const Value& id) {
  // The linear search keeps the order of discovery and drops repeats: were node 9 found under two
  // type names, its relationships would be added twice. Finding 4 and 9 under one name and 9 under
  // the next gives 4, 9.
  std::vector<std::uint32_t> found;
  for (const std::string& type : graph.type_index_names()) {
    for (std::uint32_t node : graph.nodes_with_id(type, id)) {
      if (std::find(found.begin(), found.end(), node) == found.end()) found.push_back(node);
    }
  }
  return found;
}

// The types the fused count may cross, or nothing when the hop admits every type. Repeats are
// dropped so that [:A|A] names A once, as one relationship makes one match however often its type
// is listed.
std::optional<std::vector<std::string>> count_fusion_edge_types(const EdgePattern& e) {
  if (e.connection_types && !e.connection_types->empty()) {
    std::vector<std::string> out;
    for (const std::string& t : *e.connection_types) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
  }
  if (e.connection_type) return std::vector<std::string>{*e.connection_type};
  return std::nullopt;
}

}  // namespace

// ---- recognisers ----

bool is_count_star_or_var(const Expression& e, const std::optional<std::string>& variable) {
  // A variable bound by a plain MATCH is never null, so count(n) equals count(*). DISTINCT would
  // merge rows, and an argument like n.age would skip nulls, so both are refused.
  const E::FunctionCall* f = count_fusion_call(e, "count");
  if (f == nullptr || f->distinct || f->args.size() != 1) return false;
  return f->args[0].is<E::Star>() || count_fusion_is_variable(f->args[0], variable);
}

// Serves twice: to recognise the type column, and later to tell FusedCountByType whether that
// column was written as labels(n).
bool is_labels_call(const Expression& e, const std::optional<std::string>& variable) {
  const E::FunctionCall* f = count_fusion_call(e, "labels");
  return f != nullptr && !f->distinct && f->args.size() == 1 &&
         count_fusion_is_variable(f->args[0], variable);
}

// Each match of a single hop binds both ends and the relationship, so counting any of the three
// gives the same number as count(*).
bool is_count_of_pattern_var(const Expression& e, const std::optional<std::string>& a,
                             const std::optional<std::string>& r,
                             const std::optional<std::string>& b) {
  const E::FunctionCall* f = count_fusion_call(e, "count");
  if (f == nullptr || f->distinct || f->args.size() != 1) return false;
  const Expression& arg = f->args[0];
  return arg.is<E::Star>() || count_fusion_is_variable(arg, a) ||
         count_fusion_is_variable(arg, r) || count_fusion_is_variable(arg, b);
}

// Finds which of two RETURN items is the count and which the type, in either order. For n.type,
// count(*) with nothing shadowed the type index is 0 and the count index 1. An item of neither
// kind leaves its flag unset, and two of one kind give a blank result, so callers must test
// qualifies() before they use an index.
TypeCountItems classify_type_count_items(const ReturnItem& item0, const ReturnItem& item1,
                                         const std::optional<std::string>& variable,
                                         bool secondary, bool shadowed) {
  TypeCountItems out;
  const ReturnItem* items[2] = {&item0, &item1};
  for (std::size_t i = 0; i < 2; ++i) {
    const Expression& e = items[i]->expression;
    if (is_count_star_or_var(e, variable)) {
      if (out.count_found) return TypeCountItems{};
      out.count_found = true;
      out.count_index = i;
    } else if (count_fusion_type_item(e, variable, secondary, shadowed)) {
      if (out.type_found) return TypeCountItems{};
      out.type_found = true;
      out.type_index = i;
    }
  }
  return out;
}

// The same sorting for a relationship, whose type is read by type(r). Without a relationship
// variable no item can be the type, so count(*) alone is found.
TypeCountItems classify_edge_type_count_items(const ReturnItem& item0, const ReturnItem& item1,
                                              const std::optional<std::string>& rel_variable) {
  TypeCountItems out;
  const ReturnItem* items[2] = {&item0, &item1};
  for (std::size_t i = 0; i < 2; ++i) {
    const Expression& e = items[i]->expression;
    if (is_count_star_or_var(e, rel_variable)) {
      if (out.count_found) return TypeCountItems{};
      out.count_found = true;
      out.count_index = i;
    } else if (const E::FunctionCall* f = count_fusion_call(e, "type");
               f != nullptr && !f->distinct && f->args.size() == 1 &&
               count_fusion_is_variable(f->args[0], rel_variable)) {
      if (out.type_found) return TypeCountItems{};
      out.type_found = true;
      out.type_index = i;
    }
  }
  return out;
}

// One declaring type settles it for the whole graph, because the count by type is made for a node
// pattern without a label, which ranges over nodes of all types.
bool node_types_declare_reserved_property(const PlanningGraphView& graph) {
  for (const std::string& type : graph.catalogue_type_names()) {
    for (std::string_view key : {"type", "node_type", "label"}) {
      if (graph.catalogue_has_property(type, key)) return true;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> label_union_list(const PlanningGraphView& graph,
                                                         const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& label : labels) {
    if (graph.has_secondary_label(label)) return std::nullopt;
    // Each label is kept once, so that (n:A|A) does not add the nodes of A twice.
    if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Builds the clause for a pattern of one node by its labels: alternatives first, then a single
// label, then none. With labels the RETURN must be the count alone; without one it may also be the
// type and the count. The clause keeps no property map and no further labels, so a node with
// either is refused.
std::optional<Clause> single_node_count_clause(const NodePattern& node,
                                               const std::vector<ReturnItem>& items,
                                               const PlanningGraphView& graph) {
  if (count_fusion_has_map(node.properties) || !node.extra_labels.empty() ||
      !node.label_params.empty())
    return std::nullopt;
  const std::optional<std::string>& v = node.variable;

  if (node.alt_labels) {
    if (items.size() != 1 || !is_count_star_or_var(items[0].expression, v)) return std::nullopt;
    std::optional<std::vector<std::string>> labels = label_union_list(graph, *node.alt_labels);
    if (!labels) return std::nullopt;
    return Clause(Clause::FusedCountLabelUnion{std::move(*labels), count_fusion_column(items[0])});
  }

  if (node.node_type) {
    if (items.size() != 1 || !is_count_star_or_var(items[0].expression, v)) return std::nullopt;
    // MATCH (n:T) also matches nodes carrying T as a secondary label and the nodes of T's
    // subtypes; the type index's count of T holds neither.
    if (graph.has_secondary_label(*node.node_type) || graph.type_has_subtypes(*node.node_type))
      return std::nullopt;
    return Clause(Clause::FusedCountTypedNode{*node.node_type, count_fusion_column(items[0])});
  }

  if (items.size() == 2) {
    const TypeCountItems found =
        classify_type_count_items(items[0], items[1], v, graph.any_secondary_labels(),
                                  node_types_declare_reserved_property(graph));
    // The fused rows give the type column first, as the plain RETURN does only in this order.
    if (!found.qualifies() || found.type_index != 0) return std::nullopt;
    // The fused clause replaces the RETURN, so the column names are worked out here, from the
    // items at the indexes found.
    const ReturnItem& type_item = items[found.type_index];
    return Clause(Clause::FusedCountByType{count_fusion_column(type_item),
                                           count_fusion_column(items[found.count_index]),
                                           is_labels_call(type_item.expression, v)});
  }
  if (items.size() == 1 && is_count_star_or_var(items[0].expression, v)) {
    return Clause(Clause::FusedCountAll{count_fusion_column(items[0])});
  }
  return std::nullopt;
}

// Whether the node pattern lets through every endpoint whose type is among `types`. A bare node
// does; a labelled one does only when its label is the sole type. (:Person) fits a set of Person,
// but not one of Person and Company, where it would drop the companies.
bool node_fits_type_set(const NodePattern& node, const std::vector<std::string>& types) {
  if (count_fusion_has_map(node.properties) || !node.extra_labels.empty() || node.alt_labels ||
      !node.label_params.empty())
    return false;
  if (!node.node_type) return true;
  return types.size() == 1 && types.front() == *node.node_type;
}

// Whether the labels on the ends rule out no relationship of the type, so that its total is the
// answer. The left node is the source of an outgoing hop and the target of an incoming one. An
// undirected hop is matched both ways round and needs both: for relationships running from Person
// to Company, (:Person)-[:T]-(:Company) fits forward and not backward, so it is refused.
bool endpoints_fit_connection_types(const NodePattern& left, const NodePattern& right,
                                    Direction direction, const ConnectionEndpointTypes& meta) {
  const bool forward =
      node_fits_type_set(left, meta.source_types) && node_fits_type_set(right, meta.target_types);
  const bool backward =
      node_fits_type_set(left, meta.target_types) && node_fits_type_set(right, meta.source_types);
  switch (direction) {
    case Direction::Outgoing: return forward;
    case Direction::Incoming: return backward;
    case Direction::Both: return forward && backward;
  }
  return false;
}

// ---- the passes ----

void fuse_anchored_edge_count(CypherQuery& q, const PassContext& ctx) {
  std::optional<CountFusionPrefix> prefix = count_fusion_prefix(q, ctx);
  if (!prefix) return;
  const std::vector<PatternElement>& els = prefix->pattern->elements;
  // A single hop is three elements: node, relationship, node.
  if (els.size() != 3) return;
  const NodePattern* left = els[0].node();
  const EdgePattern* edge = els[1].edge();
  const NodePattern* right = els[2].node();
  if (left == nullptr || edge == nullptr || right == nullptr) return;
  // The fused clause counts in one direction from the anchor, which can't express an undirected
  // hop.
  if (edge->direction == Direction::Both) return;

  std::optional<Value> id;
  const NodePattern* counted = nullptr;
  CreateDirection direction = CreateDirection::Outgoing;
  // At most one of the two branches can apply, since an anchor has no variable and a counted node
  // must have one. The direction is turned to the anchor's point of view: in (n)-[:T]->({id: 7})
  // the arrow points at the anchor, so its incoming relationships are counted.
  if (auto v = count_fusion_id_value(*right, ctx.params); v && count_fusion_counted_node(*left)) {
    id = std::move(v);
    counted = left;
    direction = edge->direction == Direction::Outgoing ? CreateDirection::Incoming
                                                       : CreateDirection::Outgoing;
  } else if (auto w = count_fusion_id_value(*left, ctx.params);
             w && count_fusion_counted_node(*right)) {
    // With the anchor on the left the written direction is already the anchor's own.
    id = std::move(w);
    counted = right;
    direction = edge->direction == Direction::Outgoing ? CreateDirection::Outgoing
                                                       : CreateDirection::Incoming;
  } else {
    return;
  }
  // One name for the node and the relationship would make the pattern a condition the count
  // ignores.
  if (edge->variable && *edge->variable == *counted->variable) return;

  const std::vector<ReturnItem>& items = prefix->ret->items;
  if (items.size() != 1 || !is_count_star_or_var(items[0].expression, counted->variable)) return;
  std::vector<std::uint32_t> anchors = count_fusion_anchors(ctx.graph, *id);
  // No node holds the id: the plain plan answers, and taking front() below would need at least
  // one.
  if (anchors.empty()) return;

  Clause::FusedCountAnchoredEdges fused;
  // The first anchor has its own field and the rest go to the list, which stays empty when the id
  // is held once.
  fused.anchor_idx = anchors.front();
  fused.extra_anchors.assign(anchors.begin() + 1, anchors.end());
  fused.anchor_direction = direction;
  fused.edge_types = count_fusion_edge_types(*edge);
  fused.alias = count_fusion_column(items[0]);
  count_fusion_substitute(q, Clause(std::move(fused)));
}

namespace {

// A labelled node of a counted hop whose conditions read no row (no variable, no other node's
// property, no computed value).
bool filtered_hop_end(const NodePattern& n) {
  // One label and no alternatives. Labels from parameters are not looked at here because
  // count_fusion_prefix has already refused them.
  if (!n.node_type || !n.extra_labels.empty() || n.alt_labels) return false;
  if (!n.properties) return true;
  for (const auto& [key, condition] : *n.properties) {
    if (condition.as<PropertyMatcher::EqualsVar>() != nullptr ||
        condition.as<PropertyMatcher::EqualsNodeProp>() != nullptr ||
        condition.as<PropertyMatcher::EqualsExpr>() != nullptr)
      return false;
  }
  return true;
}

// `start.p op far.q` (either way round) as a comparison of the hop's ends; none for any other
// condition.
std::optional<Clause::HopEndComparison> hop_end_comparison(const Predicate& p, const std::string& start,
                                                           const std::string& far) {
  const auto* c = p.as<Predicate::Comparison>();
  if (c == nullptr || c->op == ComparisonOp::RegexMatch) return std::nullopt;
  const auto* l = c->left.as<Expression::PropertyAccess>();
  const auto* r = c->right.as<Expression::PropertyAccess>();
  if (l == nullptr || r == nullptr) return std::nullopt;
  // The result always reads the start node on the left. With a as start and b as far end, a.x <
  // b.y is kept as written, while b.y > a.x has its sides exchanged and its operator turned to
  // give the same comparison.
  if (l->variable == start && r->variable == far) return Clause::HopEndComparison{l->property, c->op, r->property};
  if (l->variable == far && r->variable == start)
    return Clause::HopEndComparison{r->property, swapped_comparison(c->op), l->property};
  return std::nullopt;
}

// MATCH (a:L {...})-[:T]-(b:M {...}) RETURN count(*) with conditions on an end, or comparisons
// across the hop (`compared`).
std::optional<Clause> filtered_hop_count_clause(const Pattern& pattern, const std::vector<ReturnItem>& items,
                                                std::vector<Clause::HopEndComparison> compared = {}) {
  const std::vector<PatternElement>& els = pattern.elements;
  if (els.size() != 3 || els[0].node() == nullptr || els[1].edge() == nullptr || els[2].node() == nullptr)
    return std::nullopt;
  const NodePattern* left = els[0].node();
  const EdgePattern* edge = els[1].edge();
  const NodePattern* right = els[2].node();
  if (!edge->connection_type || edge->connection_types) return std::nullopt;
  // A hop with no condition and no comparison has nothing to filter and is left to the count by
  // relationship type.
  if (!left->properties && !right->properties && compared.empty()) return std::nullopt;
  if (!filtered_hop_end(*left) || !filtered_hop_end(*right)) return std::nullopt;
  if (!count_fusion_distinct_names(left->variable, edge->variable, right->variable)) return std::nullopt;
  if (items.size() != 1 ||
      !is_count_of_pattern_var(items[0].expression, left->variable, edge->variable, right->variable))
    return std::nullopt;
  // The pattern is copied whole, as its labels and property conditions still have to be tested
  // while counting.
  return Clause(Clause::FusedCountFilteredHop{pattern, count_fusion_column(items[0]), std::move(compared)});
}

// The comparisons across the hop among the conjuncts of `where`, when the other conjuncts only
// repeat what the pattern holds; none otherwise.
std::optional<std::vector<Clause::HopEndComparison>> compared_ends(const Predicate& where, const MatchClause& m,
                                                                   const ParamMap& params) {
  if (m.patterns.size() != 1) return std::nullopt;
  const std::vector<PatternElement>& els = m.patterns[0].elements;
  if (els.size() != 3 || els[0].node() == nullptr || els[2].node() == nullptr) return std::nullopt;
  const std::optional<std::string>& start = els[0].node()->variable;
  const std::optional<std::string>& far = els[2].node()->variable;
  // Both ends need names of their own, or a comparison could not be assigned to a side.
  if (!start || !far || *start == *far) return std::nullopt;
  std::vector<const Predicate*> parts;
  // Splits the AND operands in two. For a.x < b.y AND a.k = 1 AND b.z = 2, `compared` takes the
  // first and `rest` becomes a.k = 1 AND b.z = 2.
  append_conjuncts(where, parts);
  std::vector<Clause::HopEndComparison> compared;
  std::optional<Predicate> rest;
  for (const Predicate* p : parts) {
    if (std::optional<Clause::HopEndComparison> c = hop_end_comparison(*p, *start, *far)) {
      compared.push_back(std::move(*c));
    } else if (rest) {
      rest = Predicate(Predicate::And{Box<Predicate>(std::move(*rest)), Box<Predicate>(*p)});
    } else {
      rest = *p;
    }
  }
  if (compared.empty()) return std::nullopt;
  // The caller drops the WHERE, so an operand that is neither a comparison across the hop nor held
  // by the pattern would be lost and the count too high.
  if (rest && !where_covered_by_pattern(*rest, m.patterns, params)) return std::nullopt;
  return compared;
}

// Replaces MATCH, the WHERE the pushdown left (when it only repeats what the pattern holds) and
// RETURN by the fused count of a filtered hop; false where it does not apply.
bool fuse_filtered_hop_count(CypherQuery& q, const PassContext& ctx) {
  // The count walks the matches without making their rows: a statement planned without the
  // passes that count rows instead of making them (one under a work budget) makes them.
  for (std::string_view pass : kRowCountingPasses) {
    if (ctx.disabled.contains(pass)) return false;
  }
  if (q.clauses.empty()) return false;
  const auto* m = q.clauses[0].as<Clause::Match>();
  if (m == nullptr) return false;
  // A WHERE matters here only with a RETURN after it, hence at least three clauses.
  const auto* w = q.clauses.size() >= 3 ? q.clauses[1].as<Clause::Where>() : nullptr;
  std::vector<Clause::HopEndComparison> compared;
  // A WHERE the pattern already covers is dropped without more ado and leaves `compared` empty.
  if (w != nullptr && !where_covered_by_pattern(w->clause.predicate, m->clause.patterns, ctx.params)) {
    std::optional<std::vector<Clause::HopEndComparison>> c = compared_ends(w->clause.predicate, m->clause, ctx.params);
    if (!c) return false;
    compared = std::move(*c);
  }
  // The work is done on a copy, so each refusal below leaves `q` with its WHERE in place for the
  // passes that follow.
  CypherQuery trial = q;
  // Taking out the WHERE moves the RETURN to second place, where count_fusion_prefix looks for it.
  if (w != nullptr) trial.clauses.erase(trial.clauses.begin() + 1);
  std::optional<CountFusionPrefix> prefix = count_fusion_prefix(trial, ctx);
  if (!prefix) return false;
  std::optional<Clause> fused = filtered_hop_count_clause(*prefix->pattern, prefix->ret->items, std::move(compared));
  if (!fused) return false;
  count_fusion_substitute(trial, std::move(*fused));
  // `m` and `w` point into the old clauses of `q` and are not to be used after this.
  q = std::move(trial);
  return true;
}

}  // namespace

void fuse_count_short_circuits(CypherQuery& q, const PassContext& ctx) {
  // When this returns false the query is unchanged, so the checks below see the statement as it
  // came in.
  if (fuse_filtered_hop_count(q, ctx)) return;
  std::optional<CountFusionPrefix> prefix = count_fusion_prefix(q, ctx);
  if (!prefix) return;
  const std::vector<PatternElement>& els = prefix->pattern->elements;
  const std::vector<ReturnItem>& items = prefix->ret->items;

  if (els.size() == 1) {
    const NodePattern* node = els[0].node();
    if (node == nullptr) return;
    // A node form without a fused clause simply stays; no later check concerns a pattern of one
    // element.
    if (std::optional<Clause> fused = single_node_count_clause(*node, items, ctx.graph))
      count_fusion_substitute(q, std::move(*fused));
    return;
  }
  if (els.size() != 3) return;
  const NodePattern* left = els[0].node();
  const EdgePattern* edge = els[1].edge();
  const NodePattern* right = els[2].node();
  if (left == nullptr || edge == nullptr || right == nullptr) return;
  // Alternatives such as [:A|B] have no fused form here, as the typed count holds a single type
  // name.
  if (edge->connection_types) return;
  if (edge->direction == Direction::Both && !edge->connection_type) return;
  if (!count_fusion_distinct_names(left->variable, edge->variable, right->variable)) return;
  const bool plain = count_fusion_plain_node(*left) && count_fusion_plain_node(*right);

  if (edge->connection_type) {
    if (items.size() != 1 ||
        !is_count_of_pattern_var(items[0].expression, left->variable, edge->variable,
                                 right->variable))
      return;
    // Labels on the ends are accepted when the recorded endpoint types show that they exclude
    // nothing; without such a record the plain plan tests them.
    if (!plain) {
      std::optional<ConnectionEndpointTypes> meta =
          ctx.graph.connection_endpoint_types(*edge->connection_type);
      if (!meta || !endpoints_fit_connection_types(*left, *right, edge->direction, *meta)) return;
    }
    // The last field tells the count that the hop is undirected, since both ways round are then
    // matches.
    count_fusion_substitute(
        q, Clause(Clause::FusedCountTypedEdge{*edge->connection_type,
                                              count_fusion_column(items[0]),
                                              edge->direction == Direction::Both}));
    return;
  }

  // Without a type there is no endpoint record to compare labels with, so both ends have to be
  // bare.
  if (!plain) return;
  if (items.size() == 2) {
    const TypeCountItems found = classify_edge_type_count_items(items[0], items[1], edge->variable);
    // As with nodes, the type has to be the first column; RETURN count(*), type(r) keeps the plain
    // plan.
    if (!found.qualifies() || found.type_index != 0) return;
    count_fusion_substitute(
        q, Clause(Clause::FusedCountEdgesByType{count_fusion_column(items[found.type_index]),
                                                count_fusion_column(items[found.count_index])}));
  } else if (items.size() == 1 && is_count_star_or_var(items[0].expression, edge->variable)) {
    count_fusion_substitute(q, Clause(Clause::FusedCountAllEdges{count_fusion_column(items[0])}));
  }
}

}  // namespace tovlex::cypher
