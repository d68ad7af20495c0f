#include "engine/languages/cypher/ast/ast_debug.h"

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/languages/cypher/tokenizer.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {
namespace {

struct W {
  std::string out;
};

// Forward declarations: the records refer to each other recursively.
void put(W& w, const Expression& e);
void put(W& w, const Predicate& p);
void put(W& w, const Pattern& p);
void put(W& w, const Clause& c);
void put(W& w, const CypherQuery& q);
void put(W& w, const OrderItem& o);
void put(W& w, const CaseWhen& c);
void put(W& w, const CaseCondition& c);
void put(W& w, const MapEntry& m);
void put(W& w, const MapProjectionItem& m);
void put(W& w, const EdgeFilterPredicate& p);
void put(W& w, const PropertyMatcher& m);
void put(W& w, const Value& v);
void put(W& w, const MembershipSet& s);
void put(W& w, const MatchClause& m);
void put(W& w, const WhereClause& m);
void put(W& w, const ReturnClause& m);
void put(W& w, const WithClause& m);
void put(W& w, const ReturnItem& m);
void put(W& w, const SetItem& m);
void put(W& w, const SchemaCommand& s);
void put(W& w, const IndexTarget& t);
void put(W& w, const YieldItem& y);
void put(W& w, const FusedSortKey& k);
void put(W& w, const CreatePattern& p);
void put(W& w, const SetPathStep& s);

void put(W& w, const std::string& s) { w.out += debug_quote(s); }
void put(W& w, bool b) { w.out += b ? "true" : "false"; }
void put(W& w, std::uint64_t v) { w.out += std::to_string(v); }
void put(W& w, std::uint32_t v) { w.out += std::to_string(v); }
void put(W& w, std::uint8_t v) { w.out += std::to_string(static_cast<unsigned>(v)); }
void put(W& w, InternedKey k) { w.out += fmt::format("InternedKey({})", k.value); }

template <class T>
void put(W& w, const std::optional<T>& o) {
  if (!o) {
    w.out += "None";
    return;
  }
  w.out += "Some(";
  put(w, *o);
  w.out += ")";
}

template <class T>
void put(W& w, const std::vector<T>& v) {
  w.out += "[";
  bool first = true;
  for (const auto& x : v) {
    if (!first) w.out += ", ";
    first = false;
    put(w, x);
  }
  w.out += "]";
}

template <class T>
void put(W& w, const Box<T>& b) {
  put(w, *b);
}

template <class A, class B>
void put(W& w, const std::pair<A, B>& p) {
  w.out += "(";
  put(w, p.first);
  w.out += ", ";
  put(w, p.second);
  w.out += ")";
}

template <class V>
void put(W& w, const std::map<std::string, V>& m) {
  w.out += "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.out += ", ";
    first = false;
    put(w, k);
    w.out += ": ";
    put(w, v);
  }
  w.out += "}";
}

// Kind { a: x, b: y }
class Rec {
 public:
  Rec(W& w, std::string_view name) : w_(w) {
    w_.out += name;
    w_.out += " { ";
  }
  template <class T>
  Rec& f(std::string_view name, const T& v) {
    if (!first_) w_.out += ", ";
    first_ = false;
    w_.out += name;
    w_.out += ": ";
    put(w_, v);
    return *this;
  }
  void end() { w_.out += " }"; }

 private:
  W& w_;
  bool first_ = true;
};

// Kind(a) or Kind(a, b)
template <class... T>
void tuple(W& w, std::string_view name, const T&... v) {
  w.out += name;
  w.out += "(";
  bool first = true;
  ((w.out += first ? "" : ", ", first = false, put(w, v)), ...);
  w.out += ")";
}

void unit(W& w, std::string_view name) { w.out += name; }

// ---- enums ------------------------------------------------------------------------------------

void put(W& w, ComparisonOp op) {
  static constexpr std::string_view k[] = {"Equals", "NotEquals", "LessThan", "LessThanEq",
                                           "GreaterThan", "GreaterThanEq", "RegexMatch"};
  w.out += k[static_cast<int>(op)];
}
void put(W& w, ListQuantifier q) {
  static constexpr std::string_view k[] = {"Any", "All", "None", "Single"};
  w.out += k[static_cast<int>(q)];
}
void put(W& w, NullsOrder n) { w.out += n == NullsOrder::First ? "First" : "Last"; }
void put(W& w, OutputFormat f) { w.out += f == OutputFormat::Default ? "Default" : "Csv"; }
void put(W& w, UnionKind u) {
  static constexpr std::string_view k[] = {"Union", "Intersect", "Except"};
  w.out += k[static_cast<int>(u)];
}
void put(W& w, Direction d) {
  static constexpr std::string_view k[] = {"Outgoing", "Incoming", "Both"};
  w.out += k[static_cast<int>(d)];
}
void put(W& w, CreateDirection d) {
  w.out += d == CreateDirection::Outgoing ? "Outgoing" : "Incoming";
}
void put(W& w, ProbeKind p) { w.out += p == ProbeKind::Location ? "Location" : "Centroid"; }
void put(W& w, EdgeAnchor a) { w.out += a == EdgeAnchor::Source ? "Source" : "Target"; }
void put(W& w, IndexType t) {
  static constexpr std::string_view k[] = {"Unspecified", "Range", "Text", "Point",
                                           "Fulltext", "Vector", "Lookup"};
  w.out += k[static_cast<int>(t)];
}
void put(W& w, EdgeFilterPredicate::Op op) {
  static constexpr std::string_view k[] = {"Eq", "Ne", "Gt", "Ge", "Lt",
                                           "Le", "StartsWith", "Contains", "EndsWith"};
  w.out += k[static_cast<int>(op)];
}

// ---- values -----------------------------------------------------------------------------------

void put(W& w, const Value& v) {
  if (v.is_null()) return unit(w, "Null");
  if (v.is_boolean()) return tuple(w, "Boolean", v.as_bool());
  if (v.is_int64()) {
    w.out += "Int64(";
    w.out += std::to_string(v.as_int64());
    w.out += ")";
    return;
  }
  if (v.is_float64()) {
    w.out += "Float64(";
    w.out += format_float_debug(v.as_float64());
    w.out += ")";
    return;
  }
  if (v.is_string()) {
    w.out += "String(";
    w.out += debug_quote(v.as_str());
    w.out += ")";
    return;
  }
  if (v.is_list()) {
    w.out += "List([";
    bool first = true;
    for (const auto& x : v.as_list()) {
      if (!first) w.out += ", ";
      first = false;
      put(w, x);
    }
    w.out += "])";
    return;
  }
  // The other kinds never come from query text; planning may place them in a tree.
  w.out += "Value(";
  w.out += v.to_cypher_string();
  w.out += ")";
}

void put(W& w, const MembershipSet& s) { tuple(w, "MembershipSet", s.values()); }

// ---- expressions ------------------------------------------------------------------------------

void put_kind(W& w, const Expression::PropertyAccess& x) {
  Rec(w, "PropertyAccess").f("variable", x.variable).f("property", x.property).end();
}
void put_kind(W& w, const Expression::Variable& x) { tuple(w, "Variable", x.name); }
void put_kind(W& w, const Expression::Literal& x) { tuple(w, "Literal", x.value); }
void put_kind(W& w, const Expression::FunctionCall& x) {
  Rec(w, "FunctionCall").f("name", x.name).f("args", x.args).f("distinct", x.distinct).end();
}
void put_kind(W& w, const Expression::Add& x) { tuple(w, "Add", x.left, x.right); }
void put_kind(W& w, const Expression::Subtract& x) { tuple(w, "Subtract", x.left, x.right); }
void put_kind(W& w, const Expression::Multiply& x) { tuple(w, "Multiply", x.left, x.right); }
void put_kind(W& w, const Expression::Divide& x) { tuple(w, "Divide", x.left, x.right); }
void put_kind(W& w, const Expression::Modulo& x) { tuple(w, "Modulo", x.left, x.right); }
void put_kind(W& w, const Expression::Concat& x) { tuple(w, "Concat", x.left, x.right); }
void put_kind(W& w, const Expression::Negate& x) { tuple(w, "Negate", x.operand); }
void put_kind(W& w, const Expression::Star&) { unit(w, "Star"); }
void put_kind(W& w, const Expression::ListLiteral& x) { tuple(w, "ListLiteral", x.items); }
void put_kind(W& w, const Expression::Case& x) {
  Rec(w, "Case").f("operand", x.operand).f("when_clauses", x.when_clauses)
      .f("else_expr", x.else_expr).end();
}
void put_kind(W& w, const Expression::Parameter& x) { tuple(w, "Parameter", x.name); }
void put_kind(W& w, const Expression::ListComprehension& x) {
  Rec(w, "ListComprehension").f("variable", x.variable).f("list_expr", x.list_expr)
      .f("filter", x.filter).f("map_expr", x.map_expr).end();
}
void put_kind(W& w, const Expression::IndexAccess& x) {
  Rec(w, "IndexAccess").f("expr", x.expr).f("index", x.index).end();
}
void put_kind(W& w, const Expression::ListSlice& x) {
  Rec(w, "ListSlice").f("expr", x.expr).f("start", x.start).f("end", x.end).end();
}
void put_kind(W& w, const Expression::MapProjection& x) {
  Rec(w, "MapProjection").f("variable", x.variable).f("items", x.items).end();
}
void put_kind(W& w, const Expression::IsNull& x) { tuple(w, "IsNull", x.operand); }
void put_kind(W& w, const Expression::IsNotNull& x) { tuple(w, "IsNotNull", x.operand); }
void put_kind(W& w, const Expression::MapLiteral& x) { tuple(w, "MapLiteral", x.entries); }
void put_kind(W& w, const Expression::QuantifiedList& x) {
  Rec(w, "QuantifiedList").f("quantifier", x.quantifier).f("variable", x.variable)
      .f("list_expr", x.list_expr).f("filter", x.filter).end();
}
void put_kind(W& w, const Expression::Reduce& x) {
  Rec(w, "Reduce").f("accumulator", x.accumulator).f("init", x.init).f("variable", x.variable)
      .f("list_expr", x.list_expr).f("body", x.body).end();
}
void put_kind(W& w, const Expression::PredicateExpr& x) { tuple(w, "PredicateExpr", x.predicate); }
void put_kind(W& w, const Expression::ExprPropertyAccess& x) {
  Rec(w, "ExprPropertyAccess").f("expr", x.expr).f("property", x.property).end();
}
void put_kind(W& w, const Expression::WindowFunction& x) {
  Rec(w, "WindowFunction").f("name", x.name).f("partition_by", x.partition_by)
      .f("order_by", x.order_by).end();
}
void put_kind(W& w, const Expression::CountSubquery& x) {
  Rec(w, "CountSubquery").f("patterns", x.patterns).f("pattern_groups", x.pattern_groups)
      .f("where_clause", x.where_clause).end();
}

void put(W& w, const Expression& e) {
  ensure_stack([&] { std::visit([&](const auto& k) { put_kind(w, k); }, e.kind); });
}

void put(W& w, const CaseCondition& c) {
  if (const auto* p = std::get_if<Predicate>(&c.kind)) return tuple(w, "Predicate", *p);
  tuple(w, "Expression", std::get<Expression>(c.kind));
}
void put(W& w, const CaseWhen& c) {
  w.out += "(";
  put(w, c.condition);
  w.out += ", ";
  put(w, c.result);
  w.out += ")";
}
void put(W& w, const MapEntry& m) {
  w.out += "(";
  put(w, m.key);
  w.out += ", ";
  put(w, m.value);
  w.out += ")";
}
void put(W& w, const MapProjectionItem& m) {
  if (const auto* p = std::get_if<MapProjectionItem::Property>(&m.kind)) {
    return tuple(w, "Property", p->name);
  }
  if (const auto* a = std::get_if<MapProjectionItem::Alias>(&m.kind)) {
    return Rec(w, "Alias").f("key", a->key).f("expr", a->expr).end();
  }
  unit(w, "AllProperties");
}
void put(W& w, const OrderItem& o) {
  Rec(w, "OrderItem").f("expression", o.expression).f("ascending", o.ascending)
      .f("nulls", o.nulls).end();
}

// ---- predicates -------------------------------------------------------------------------------

void put_kind(W& w, const Predicate::Comparison& x) {
  Rec(w, "Comparison").f("left", x.left).f("operator", x.op).f("right", x.right).end();
}
void put_kind(W& w, const Predicate::And& x) { tuple(w, "And", x.left, x.right); }
void put_kind(W& w, const Predicate::Or& x) { tuple(w, "Or", x.left, x.right); }
void put_kind(W& w, const Predicate::Xor& x) { tuple(w, "Xor", x.left, x.right); }
void put_kind(W& w, const Predicate::Not& x) { tuple(w, "Not", x.operand); }
void put_kind(W& w, const Predicate::IsNull& x) { tuple(w, "IsNull", x.expr); }
void put_kind(W& w, const Predicate::IsNotNull& x) { tuple(w, "IsNotNull", x.expr); }
void put_kind(W& w, const Predicate::In& x) {
  Rec(w, "In").f("expr", x.expr).f("list", x.list).end();
}
void put_kind(W& w, const Predicate::InLiteralSet& x) {
  Rec(w, "InLiteralSet").f("expr", x.expr).f("values", x.values).end();
}
void put_kind(W& w, const Predicate::StartsWith& x) {
  Rec(w, "StartsWith").f("expr", x.expr).f("pattern", x.pattern).end();
}
void put_kind(W& w, const Predicate::EndsWith& x) {
  Rec(w, "EndsWith").f("expr", x.expr).f("pattern", x.pattern).end();
}
void put_kind(W& w, const Predicate::Contains& x) {
  Rec(w, "Contains").f("expr", x.expr).f("pattern", x.pattern).end();
}
void put_kind(W& w, const Predicate::Exists& x) {
  Rec(w, "Exists").f("patterns", x.patterns).f("pattern_groups", x.pattern_groups)
      .f("where_clause", x.where_clause).end();
}
void put_kind(W& w, const Predicate::InExpression& x) {
  Rec(w, "InExpression").f("expr", x.expr).f("list_expr", x.list_expr).end();
}
void put_kind(W& w, const Predicate::LabelCheck& x) {
  Rec(w, "LabelCheck").f("variable", x.variable).f("label", x.label)
      .f("label_param", x.label_param).end();
}

void put(W& w, const Predicate& p) {
  ensure_stack([&] { std::visit([&](const auto& k) { put_kind(w, k); }, p.kind); });
}

// ---- patterns ---------------------------------------------------------------------------------

void put_kind(W& w, const EdgeFilterPredicate::True&) { unit(w, "True"); }
void put_kind(W& w, const EdgeFilterPredicate::False&) { unit(w, "False"); }
void put_kind(W& w, const EdgeFilterPredicate::TypeIn& x) { tuple(w, "TypeIn", x.types); }
void put_kind(W& w, const EdgeFilterPredicate::Property& x) {
  Rec(w, "Property").f("prop", x.prop).f("op", x.op).f("value", x.value).end();
}
void put_kind(W& w, const EdgeFilterPredicate::StartNodeIsPeer&) { unit(w, "StartNodeIsPeer"); }
void put_kind(W& w, const EdgeFilterPredicate::EndNodeIsPeer&) { unit(w, "EndNodeIsPeer"); }
void put_kind(W& w, const EdgeFilterPredicate::StartNodeIs& x) {
  w.out += fmt::format("StartNodeIs(NodeIndex({}))", x.node);
}
void put_kind(W& w, const EdgeFilterPredicate::EndNodeIs& x) {
  w.out += fmt::format("EndNodeIs(NodeIndex({}))", x.node);
}
void put_kind(W& w, const EdgeFilterPredicate::And& x) { tuple(w, "And", x.items); }
void put_kind(W& w, const EdgeFilterPredicate::Or& x) { tuple(w, "Or", x.items); }
void put_kind(W& w, const EdgeFilterPredicate::Not& x) { tuple(w, "Not", x.operand); }

void put(W& w, const EdgeFilterPredicate& p) {
  ensure_stack([&] { std::visit([&](const auto& k) { put_kind(w, k); }, p.kind); });
}

void put_kind(W& w, const PropertyMatcher::Equals& x) { tuple(w, "Equals", x.value); }
void put_kind(W& w, const PropertyMatcher::EqualsParam& x) { tuple(w, "EqualsParam", x.name); }
void put_kind(W& w, const PropertyMatcher::EqualsVar& x) { tuple(w, "EqualsVar", x.name); }
void put_kind(W& w, const PropertyMatcher::EqualsNodeProp& x) {
  Rec(w, "EqualsNodeProp").f("var", x.var).f("prop", x.prop).end();
}
void put_kind(W& w, const PropertyMatcher::EqualsExpr& x) { tuple(w, "EqualsExpr", x.expr); }
void put_kind(W& w, const PropertyMatcher::In& x) { tuple(w, "In", x.values); }
void put_kind(W& w, const PropertyMatcher::GreaterThan& x) { tuple(w, "GreaterThan", x.value); }
void put_kind(W& w, const PropertyMatcher::GreaterOrEqual& x) {
  tuple(w, "GreaterOrEqual", x.value);
}
void put_kind(W& w, const PropertyMatcher::LessThan& x) { tuple(w, "LessThan", x.value); }
void put_kind(W& w, const PropertyMatcher::LessOrEqual& x) { tuple(w, "LessOrEqual", x.value); }
void put_kind(W& w, const PropertyMatcher::Range& x) {
  Rec(w, "Range").f("lower", x.lower).f("lower_inclusive", x.lower_inclusive)
      .f("upper", x.upper).f("upper_inclusive", x.upper_inclusive).end();
}
void put_kind(W& w, const PropertyMatcher::StartsWith& x) { tuple(w, "StartsWith", x.text); }
void put_kind(W& w, const PropertyMatcher::Contains& x) { tuple(w, "Contains", x.text); }
void put_kind(W& w, const PropertyMatcher::EndsWith& x) { tuple(w, "EndsWith", x.text); }

void put(W& w, const PropertyMatcher& m) {
  std::visit([&](const auto& k) { put_kind(w, k); }, m.kind);
}

void put(W& w, const ParamLabel& p) {
  Rec(w, "ParamLabel").f("slot", p.slot).f("param", p.param).end();
}
void put(W& w, const RelEdgeFilter& f) {
  Rec(w, "RelEdgeFilter").f("predicate", f.predicate).f("anchor", f.anchor).end();
}
void put(W& w, const VarLength& v) {
  w.out += fmt::format("({}, {})", v.min, v.max);
}
void put(W& w, const NodePattern& n) {
  Rec(w, "NodePattern").f("variable", n.variable).f("node_type", n.node_type)
      .f("extra_labels", n.extra_labels).f("alt_labels", n.alt_labels)
      .f("properties", n.properties).f("label_params", n.label_params).end();
}
void put(W& w, const EdgePattern& e) {
  Rec(w, "EdgePattern").f("variable", e.variable).f("connection_type", e.connection_type)
      .f("connection_types", e.connection_types).f("direction", e.direction)
      .f("properties", e.properties).f("var_length", e.var_length)
      .f("var_length_max_written", e.var_length_max_written)
      .f("needs_path_info", e.needs_path_info)
      .f("skip_target_type_check", e.skip_target_type_check).f("edge_filter", e.edge_filter)
      .f("type_params", e.type_params).end();
}
void put(W& w, const PatternElement& e) {
  if (const auto* n = e.node()) return tuple(w, "Node", *n);
  tuple(w, "Edge", *e.edge());
}
void put(W& w, const Pattern& p) { Rec(w, "Pattern").f("elements", p.elements).end(); }
void put(W& w, const PathAssignment& p) {
  Rec(w, "PathAssignment").f("variable", p.variable).f("pattern_index", p.pattern_index)
      .f("is_shortest_path", p.is_shortest_path).f("all_shortest", p.all_shortest).end();
}

// ---- clause payloads --------------------------------------------------------------------------

void put(W& w, const WhereClause& c) { Rec(w, "WhereClause").f("predicate", c.predicate).end(); }
void put(W& w, const DistinctNodeHint& h) {
  Rec(w, "DistinctNodeHint").f("var", h.var).f("aggregate_only", h.aggregate_only).end();
}
void put(W& w, const MatchClause& m) {
  Rec(w, "MatchClause").f("patterns", m.patterns).f("path_assignments", m.path_assignments)
      .f("limit_hint", m.limit_hint).f("distinct_node_hint", m.distinct_node_hint)
      .f("where_clause", m.where_clause).f("node_anchors", m.node_anchors).end();
}
void put(W& w, const ReturnItem& r) {
  Rec(w, "ReturnItem").f("expression", r.expression).f("alias", r.alias).end();
}
void put(W& w, const ReturnClause& r) {
  Rec(w, "ReturnClause").f("items", r.items).f("distinct", r.distinct).f("having", r.having)
      .f("lazy_eligible", r.lazy_eligible).f("group_limit_hint", r.group_limit_hint).end();
}
void put(W& w, const WithClause& r) {
  Rec(w, "WithClause").f("items", r.items).f("distinct", r.distinct)
      .f("where_clause", r.where_clause).f("group_limit_hint", r.group_limit_hint).end();
}
void put(W& w, const OrderByClause& o) { Rec(w, "OrderByClause").f("items", o.items).end(); }
void put(W& w, const SkipClause& s) { Rec(w, "SkipClause").f("count", s.count).end(); }
void put(W& w, const LimitClause& s) { Rec(w, "LimitClause").f("count", s.count).end(); }
void put(W& w, const UnwindClause& u) {
  Rec(w, "UnwindClause").f("expression", u.expression).f("alias", u.alias)
      .f("consume_source", u.consume_source).end();
}
void put(W& w, const LoadCsvClause& l) {
  Rec(w, "LoadCsvClause").f("with_headers", l.with_headers).f("source", l.source)
      .f("variable", l.variable).f("field_terminator", l.field_terminator).end();
}
void put(W& w, const UnionClause& u) {
  Rec(w, "UnionClause").f("all", u.all).f("query", u.query).f("kind", u.kind).end();
}
void put(W& w, const PropertyEntry& p) { put(w, std::pair<std::string, Expression>(p.key, p.value)); }
void put(W& w, const CreateNodePattern& n) {
  Rec(w, "CreateNodePattern").f("variable", n.variable).f("label", n.label)
      .f("extra_labels", n.extra_labels).f("properties", n.properties)
      .f("label_params", n.label_params).end();
}
void put(W& w, const CreateEdgePattern& e) {
  Rec(w, "CreateEdgePattern").f("variable", e.variable).f("connection_type", e.connection_type)
      .f("direction", e.direction).f("properties", e.properties).f("type_param", e.type_param)
      .end();
}
void put(W& w, const CreateElement& e) {
  if (const auto* n = std::get_if<CreateNodePattern>(&e.kind)) return tuple(w, "Node", *n);
  tuple(w, "Edge", std::get<CreateEdgePattern>(e.kind));
}
void put(W& w, const CreatePattern& p) {
  Rec(w, "CreatePattern").f("elements", p.elements).end();
}
void put(W& w, const CreateClause& c) { Rec(w, "CreateClause").f("patterns", c.patterns).end(); }
void put(W& w, const SetPathStep& s) {
  if (const auto* i = std::get_if<SetPathStep::Index>(&s.kind)) return tuple(w, "Index", i->index);
  tuple(w, "Field", std::get<SetPathStep::Field>(s.kind).name);
}
void put(W& w, const SetItem& s) {
  if (const auto* p = std::get_if<SetItem::Property>(&s.kind)) {
    return Rec(w, "Property").f("variable", p->variable).f("property", p->property)
        .f("path", p->path).f("expression", p->expression).end();
  }
  if (const auto* l = std::get_if<SetItem::Label>(&s.kind)) {
    return Rec(w, "Label").f("variable", l->variable).f("label", l->label)
        .f("label_param", l->label_param).end();
  }
  const auto& m = std::get<SetItem::Map>(s.kind);
  Rec(w, "Map").f("variable", m.variable).f("expression", m.expression)
      .f("replace", m.replace).end();
}
void put(W& w, const SetClause& s) { Rec(w, "SetClause").f("items", s.items).end(); }
void put(W& w, const DeleteClause& d) {
  Rec(w, "DeleteClause").f("detach", d.detach).f("expressions", d.expressions).end();
}
void put(W& w, const RemoveItem& r) {
  if (const auto* l = std::get_if<RemoveItem::Label>(&r.kind)) {
    return Rec(w, "Label").f("variable", l->variable).f("label", l->label)
        .f("label_param", l->label_param).end();
  }
  const auto& p = std::get<RemoveItem::Property>(r.kind);
  Rec(w, "Property").f("variable", p.variable).f("property", p.property).end();
}
void put(W& w, const RemoveClause& r) { Rec(w, "RemoveClause").f("items", r.items).end(); }
void put(W& w, const MergeClause& m) {
  Rec(w, "MergeClause").f("pattern", m.pattern).f("on_create", m.on_create)
      .f("on_match", m.on_match).end();
}
void put(W& w, const YieldItem& y) {
  Rec(w, "YieldItem").f("name", y.name).f("alias", y.alias).end();
}
void put(W& w, const CallParameter& p) { put(w, std::pair<std::string, Expression>(p.name, p.value)); }
void put(W& w, const CallClause& c) {
  Rec(w, "CallClause").f("procedure_name", c.procedure_name).f("parameters", c.parameters)
      .f("yield_items", c.yield_items).end();
}

// ---- schema -----------------------------------------------------------------------------------

void put(W& w, const IndexTarget& t) {
  if (const auto* n = std::get_if<IndexTarget::Node>(&t.kind)) {
    return Rec(w, "Node").f("variable", n->variable).f("label", n->label).end();
  }
  const auto& r = std::get<IndexTarget::Relationship>(t.kind);
  Rec(w, "Relationship").f("variable", r.variable).f("rel_type", r.rel_type).end();
}
void put(W& w, const CreateIndex& c) {
  Rec(w, "CreateIndex").f("name", c.name).f("index_type", c.index_type)
      .f("if_not_exists", c.if_not_exists).f("target", c.target).f("properties", c.properties)
      .f("has_options", c.has_options).end();
}
void put(W& w, const IndexSelector& s) {
  if (const auto* n = std::get_if<IndexSelector::Name>(&s.kind)) return tuple(w, "Name", n->name);
  const auto& d = std::get<IndexSelector::Descriptor>(s.kind);
  Rec(w, "Descriptor").f("target", d.target).f("properties", d.properties).end();
}
void put(W& w, const DropIndex& d) {
  Rec(w, "DropIndex").f("selector", d.selector).f("if_exists", d.if_exists).end();
}
void put(W& w, const ConstraintRequirement& r) {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ConstraintRequirement::Unique>) unit(w, "Unique");
        else if constexpr (std::is_same_v<T, ConstraintRequirement::Key>) unit(w, "Key");
        else if constexpr (std::is_same_v<T, ConstraintRequirement::NotNull>) unit(w, "NotNull");
        else tuple(w, "PropertyType", k.type);
      },
      r.kind);
}
void put(W& w, const CreateConstraint& c) {
  Rec(w, "CreateConstraint").f("name", c.name).f("if_not_exists", c.if_not_exists)
      .f("target", c.target).f("properties", c.properties).f("requirement", c.requirement).end();
}
void put(W& w, const ConstraintCommand& c) {
  if (const auto* cr = std::get_if<ConstraintCommand::Create>(&c.kind)) {
    return tuple(w, "Create", cr->constraint);
  }
  if (const auto* d = std::get_if<ConstraintCommand::Drop>(&c.kind)) {
    return Rec(w, "Drop").f("name", d->name).f("if_exists", d->if_exists).end();
  }
  unit(w, "Show");
}
void put(W& w, const SchemaCommand& s) {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        using S = SchemaCommand;
        if constexpr (std::is_same_v<T, S::ShowOntology>) unit(w, "ShowOntology");
        else if constexpr (std::is_same_v<T, S::CreateIndexCmd>) tuple(w, "CreateIndex", k.index);
        else if constexpr (std::is_same_v<T, S::UnsupportedIndexType>)
          Rec(w, "UnsupportedIndexType").f("index_type", k.index_type).f("name", k.name).end();
        else if constexpr (std::is_same_v<T, S::DropIndexCmd>) tuple(w, "DropIndex", k.drop);
        else if constexpr (std::is_same_v<T, S::ShowIndexes>) unit(w, "ShowIndexes");
        else if constexpr (std::is_same_v<T, S::ShowProcedures>)
          Rec(w, "ShowProcedures").f("yield_items", k.yield_items).end();
        else if constexpr (std::is_same_v<T, S::ShowFunctions>)
          Rec(w, "ShowFunctions").f("yield_items", k.yield_items).end();
        else tuple(w, "Constraint", k.command);
      },
      s.kind);
}
void put(W& w, const SubqueryImport& s) {
  if (const auto* l = std::get_if<SubqueryImport::Legacy>(&s.kind)) return tuple(w, "Legacy", l->names);
  if (const auto* n = std::get_if<SubqueryImport::Named>(&s.kind)) return tuple(w, "Named", n->names);
  if (std::holds_alternative<SubqueryImport::All>(s.kind)) return unit(w, "All");
  unit(w, "Empty");
}

// ---- fused records ----------------------------------------------------------------------------

void put(W& w, const FusedSortKey& k) {
  Rec(w, "FusedSortKey").f("return_item", k.return_item).f("expression", k.expression)
      .f("ascending", k.ascending).f("nulls_last", k.nulls_last).end();
}
void put(W& w, const AggregateTopK& k) {
  Rec(w, "AggregateTopK").f("limit", k.limit).f("descending", k.descending).end();
}
void put(W& w, const ItemTopK& k) {
  w.out += fmt::format("({}, {}, {})", k.item_index, k.descending, k.limit);
}

// ---- clauses ----------------------------------------------------------------------------------

void put_kind(W& w, const Clause::Match& c) { tuple(w, "Match", c.clause); }
void put_kind(W& w, const Clause::OptionalMatch& c) { tuple(w, "OptionalMatch", c.clause); }
void put_kind(W& w, const Clause::Where& c) { tuple(w, "Where", c.clause); }
void put_kind(W& w, const Clause::Filter& c) { tuple(w, "Filter", c.clause); }
void put_kind(W& w, const Clause::Return& c) { tuple(w, "Return", c.clause); }
void put_kind(W& w, const Clause::Finish&) { unit(w, "Finish"); }
void put_kind(W& w, const Clause::With& c) { tuple(w, "With", c.clause); }
void put_kind(W& w, const Clause::OrderBy& c) { tuple(w, "OrderBy", c.clause); }
void put_kind(W& w, const Clause::Skip& c) { tuple(w, "Skip", c.clause); }
void put_kind(W& w, const Clause::Limit& c) { tuple(w, "Limit", c.clause); }
void put_kind(W& w, const Clause::Unwind& c) { tuple(w, "Unwind", c.clause); }
void put_kind(W& w, const Clause::LoadCsv& c) { tuple(w, "LoadCsv", c.clause); }
void put_kind(W& w, const Clause::Union& c) { tuple(w, "Union", c.clause); }
void put_kind(W& w, const Clause::Create& c) { tuple(w, "Create", c.clause); }
void put_kind(W& w, const Clause::Set& c) { tuple(w, "Set", c.clause); }
void put_kind(W& w, const Clause::Delete& c) { tuple(w, "Delete", c.clause); }
void put_kind(W& w, const Clause::Remove& c) { tuple(w, "Remove", c.clause); }
void put_kind(W& w, const Clause::Merge& c) { tuple(w, "Merge", c.clause); }
void put_kind(W& w, const Clause::Foreach& c) {
  Rec(w, "Foreach").f("variable", c.variable).f("list", c.list).f("body", c.body).end();
}
void put_kind(W& w, const Clause::Call& c) { tuple(w, "Call", c.clause); }
void put_kind(W& w, const Clause::Schema& c) { tuple(w, "Schema", c.command); }
void put_kind(W& w, const Clause::CallSubquery& c) {
  Rec(w, "CallSubquery").f("import", c.import).f("body", c.body).end();
}
void put_kind(W& w, const Clause::FusedOptionalMatchAggregate& c) {
  Rec(w, "FusedOptionalMatchAggregate").f("match_clause", c.match_clause)
      .f("with_clause", c.with_clause).end();
}
void put_kind(W& w, const Clause::FusedVectorScoreTopK& c) {
  Rec(w, "FusedVectorScoreTopK").f("return_clause", c.return_clause)
      .f("score_item_index", c.score_item_index).f("score_call", c.score_call)
      .f("descending", c.descending).f("limit", c.limit).f("non_null_only", c.non_null_only)
      .end();
}
void put_kind(W& w, const Clause::FusedTextBm25TopK& c) {
  Rec(w, "FusedTextBm25TopK").f("return_clause", c.return_clause)
      .f("score_item_index", c.score_item_index).f("score_call", c.score_call)
      .f("sort_keys", c.sort_keys).f("limit", c.limit).end();
}
void put_kind(W& w, const Clause::FusedMatchReturnAggregate& c) {
  Rec(w, "FusedMatchReturnAggregate").f("match_clause", c.match_clause)
      .f("return_clause", c.return_clause).f("top_k", c.top_k)
      .f("candidate_emit", c.candidate_emit).f("distinct_count", c.distinct_count).end();
}
void put_kind(W& w, const Clause::FusedMatchWithAggregate& c) {
  Rec(w, "FusedMatchWithAggregate").f("match_clause", c.match_clause)
      .f("with_clause", c.with_clause).f("secondary_match", c.secondary_match)
      .f("top_k", c.top_k).f("distinct_count", c.distinct_count).end();
}
void put_kind(W& w, const Clause::FusedOrderByTopK& c) {
  Rec(w, "FusedOrderByTopK").f("return_clause", c.return_clause).f("sort_keys", c.sort_keys)
      .f("limit", c.limit).end();
}
void put_kind(W& w, const Clause::FusedCountAll& c) {
  Rec(w, "FusedCountAll").f("alias", c.alias).end();
}
void put_kind(W& w, const Clause::FusedCountAllEdges& c) {
  Rec(w, "FusedCountAllEdges").f("alias", c.alias).end();
}
void put_kind(W& w, const Clause::FusedCountByType& c) {
  Rec(w, "FusedCountByType").f("type_alias", c.type_alias).f("count_alias", c.count_alias)
      .f("type_as_list", c.type_as_list).end();
}
void put_kind(W& w, const Clause::FusedCountEdgesByType& c) {
  Rec(w, "FusedCountEdgesByType").f("type_alias", c.type_alias)
      .f("count_alias", c.count_alias).end();
}
void put_kind(W& w, const Clause::FusedCountTypedNode& c) {
  Rec(w, "FusedCountTypedNode").f("node_type", c.node_type).f("alias", c.alias).end();
}
void put_kind(W& w, const Clause::FusedCountLabelUnion& c) {
  Rec(w, "FusedCountLabelUnion").f("labels", c.labels).f("alias", c.alias).end();
}
void put_kind(W& w, const Clause::FusedCountTypedEdge& c) {
  Rec(w, "FusedCountTypedEdge").f("edge_type", c.edge_type).f("alias", c.alias)
      .f("undirected", c.undirected).end();
}
void put_kind(W& w, const Clause::FusedCountAnchoredEdges& c) {
  w.out += "FusedCountAnchoredEdges { anchor_idx: ";
  w.out += fmt::format("NodeIndex({})", c.anchor_idx);
  w.out += ", anchor_direction: ";
  put(w, c.anchor_direction);
  w.out += ", edge_types: ";
  put(w, c.edge_types);
  w.out += ", alias: ";
  put(w, c.alias);
  w.out += " }";
}
void put_kind(W& w, const Clause::FusedNodeScanAggregate& c) {
  Rec(w, "FusedNodeScanAggregate").f("match_clause", c.match_clause)
      .f("where_predicate", c.where_predicate).f("return_clause", c.return_clause).end();
}
void put_kind(W& w, const Clause::FusedNodeScanTopK& c) {
  Rec(w, "FusedNodeScanTopK").f("match_clause", c.match_clause)
      .f("where_predicate", c.where_predicate).f("return_clause", c.return_clause)
      .f("sort_keys", c.sort_keys).f("limit", c.limit).end();
}
void put_kind(W& w, const Clause::SpatialJoin& c) {
  Rec(w, "SpatialJoin").f("container_var", c.container_var).f("probe_var", c.probe_var)
      .f("container_type", c.container_type).f("probe_type", c.probe_type)
      .f("probe_kind", c.probe_kind).f("remainder", c.remainder).end();
}

void put(W& w, const Clause& c) {
  ensure_stack([&] { std::visit([&](const auto& k) { put_kind(w, k); }, c.kind); });
}

void put(W& w, const CypherQuery& q) {
  Rec(w, "CypherQuery").f("clauses", q.clauses).f("explain", q.explain).f("profile", q.profile)
      .f("output_format", q.output_format).f("optimizer_tags", q.optimizer_tags).end();
}

template <class T>
std::string render(const T& x) {
  W w;
  put(w, x);
  return std::move(w.out);
}

}  // namespace

std::string debug_text(const CypherQuery& q) { return render(q); }
std::string debug_text(const Clause& c) { return render(c); }
std::string debug_text(const std::vector<Clause>& clauses) { return render(clauses); }
std::string debug_text(const Expression& e) { return render(e); }
std::string debug_text(const Predicate& p) { return render(p); }
std::string debug_text(const Pattern& p) { return render(p); }
std::string debug_text(const PropertyMatcher& m) { return render(m); }
std::string debug_text(const EdgeFilterPredicate& p) { return render(p); }
std::string debug_text(const SchemaCommand& s) { return render(s); }
std::string debug_text(const Value& v) { return render(v); }

}  // namespace tovlex::cypher
