/*
 * Writes debug text for tokens, expressions, predicates, patterns, clauses and whole queries into
 * a DebugWriter. Types with fixed members hand them to the writer's record and tuple builders, and
 * nested nodes are printed by the debug_fmt overload for their own type, so the text follows the
 * shape of the tree. Types that hold a variant are visited or tested first, and the larger ones
 * pass the active alternative to a private set of fmt_kind overloads. The writer is the only state
 * passed along, so the order of calls is the order of the text. The optimizer compares some of
 * these texts, so adding, dropping or reordering a field can affect more than what a reader sees.
 */
#include "engine/languages/cypher/ast/ast_debug.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/datatypes/format.h"
#include "engine/languages/cypher/parser/pattern_text.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {

namespace {

// Looks up an enumerator's name by its numeric value. The table therefore has to list the names in
// the order of the enum's values: in the ListQuantifier table, value 2 gives "None". Inserting an
// enumerator in the middle without touching the table shifts the name of every later one, and the
// compiler does not notice.
template <std::size_t N>
void enum_name(DebugWriter& w, const std::array<std::string_view, N>& names, std::size_t i) {
  // The bounds check of at() matters: a value past the end of the table throws std::out_of_range
  // instead of reading beyond the array.
  w.write(names.at(i));
}

// The graph container's own text of a node index.
void node_index(DebugWriter& w, std::uint32_t index) {
  // The text is built by hand because the index arrives as a bare 32-bit number with no type of
  // its own to choose a printer. Index 7 becomes NodeIndex(7).
  std::string s = "NodeIndex(";
  s += std::to_string(index);
  s += ')';
  w.write(s);
}

// Runs f on the active alternative. The callers pass a generic lambda, so the body is compiled
// once per alternative and one without a fitting printer is a compile error rather than a gap in
// the text. A variant left valueless by an exception makes std::visit throw.
template <class Variant, class F>
void visit_kind(const Variant& v, F&& f) {
  std::visit(std::forward<F>(f), v);
}

}  // namespace

// ---- tokens -----------------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, const Token& t) {
  // The name comes from the tokenizer's own table, so only the choice of payload is decided here:
  // the kind tells which one of the token's value members is worth printing.
  const std::string_view name = token_kind_name(t.kind);
  switch (t.kind) {
    case TokenKind::Parameter:
    case TokenKind::Identifier:
    case TokenKind::StringLit: w.tuple_of(name, t.text); return;
    case TokenKind::IntLit: w.tuple_of(name, t.int_value); return;
    case TokenKind::FloatLit: w.tuple_of(name, t.float_value); return;
    // Kinds that carry no payload print as the bare name. A new kind that does carry a value also
    // lands here, and shows no value until it gets a case above.
    default: w.write(name); return;
  }
}

void debug_fmt(DebugWriter& w, const PatternToken& t) {
  using K = PatternTokenKind;
  // Indexed by the value of PatternTokenKind, so the order must match that enum: value 8 is "Dash"
  // and value 20, the last, is "Parameter". The declared size also has to grow with the enum. A
  // size larger than the list would compile and leave empty names at the end.
  static constexpr std::array<std::string_view, 21> k = {
      "LParen", "RParen", "LBracket", "RBracket", "LBrace",    "RBrace",    "Colon",
      "Comma",  "Dash",   "GreaterThan", "LessThan", "Star",   "DotDot",    "Dot",
      "Pipe",   "Identifier", "StringLit", "IntLit", "FloatLit", "BoolLit", "Parameter"};
  // The name is fetched before the switch, so a kind outside the table throws here and nothing is
  // written for the token.
  const std::string_view name = k.at(static_cast<std::size_t>(t.kind));
  switch (t.kind) {
    case K::Identifier:
    case K::StringLit:
    case K::Parameter: w.tuple_of(name, t.text); return;
    case K::IntLit: w.tuple_of(name, t.int_value); return;
    case K::FloatLit: w.tuple_of(name, t.float_value); return;
    // Pattern tokens have a boolean payload that the main tokenizer's printer above has no case
    // for.
    case K::BoolLit: w.tuple_of(name, t.bool_value); return;
    default: w.write(name); return;
  }
}

// ---- enumerations -----------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, ComparisonOp op) {
  // Positions follow the values of ComparisonOp, so value 3 prints "LessThanEq". The edge filter
  // operators further down have a table of their own with shorter names, and the two enums cannot
  // share one.
  static constexpr std::array<std::string_view, 7> k = {
      "Equals", "NotEquals", "LessThan", "LessThanEq", "GreaterThan", "GreaterThanEq",
      "RegexMatch"};
  enum_name(w, k, static_cast<std::size_t>(op));
}
void debug_fmt(DebugWriter& w, const Clause::HopEndComparison& c) {
  w.record("HopEndComparison")
      .field("start_property", c.start_property)
      .field("op", c.op)
      .field("far_property", c.far_property)
      .finish();
}
void debug_fmt(DebugWriter& w, ListQuantifier q) {
  static constexpr std::array<std::string_view, 4> k = {"Any", "All", "None", "Single"};
  enum_name(w, k, static_cast<std::size_t>(q));
}
// A two-way choice without a table: First is tested and anything else prints as "Last". A third
// enumerator would print as "Last" too, with no error.
void debug_fmt(DebugWriter& w, NullsOrder n) { w.write(n == NullsOrder::First ? "First" : "Last"); }
// Only Default is tested, so another format added to the enum would be shown as "Csv" until this
// line is extended.
void debug_fmt(DebugWriter& w, OutputFormat f) {
  w.write(f == OutputFormat::Default ? "Default" : "Csv");
}
void debug_fmt(DebugWriter& w, UnionKind u) {
  static constexpr std::array<std::string_view, 3> k = {"Union", "Intersect", "Except"};
  enum_name(w, k, static_cast<std::size_t>(u));
}
// Direction has a third value, "Both", which is why it needs a table while CreateDirection below
// gets by with a single test.
void debug_fmt(DebugWriter& w, Direction d) {
  static constexpr std::array<std::string_view, 3> k = {"Outgoing", "Incoming", "Both"};
  enum_name(w, k, static_cast<std::size_t>(d));
}
// Anything other than Outgoing prints as "Incoming"; there is no "Both" here.
void debug_fmt(DebugWriter& w, CreateDirection d) {
  w.write(d == CreateDirection::Outgoing ? "Outgoing" : "Incoming");
}
void debug_fmt(DebugWriter& w, ProbeKind p) {
  w.write(p == ProbeKind::Location ? "Location" : "Centroid");
}
void debug_fmt(DebugWriter& w, EdgeAnchor a) { w.write(a == EdgeAnchor::Source ? "Source" : "Target"); }
void debug_fmt(DebugWriter& w, IndexType t) {
  // "Unspecified" takes position 0, so a zero IndexType still prints a name of its own instead of
  // passing for a real index type.
  static constexpr std::array<std::string_view, 7> k = {"Unspecified", "Range", "Text", "Point",
                                                        "Fulltext", "Vector", "Lookup"};
  enum_name(w, k, static_cast<std::size_t>(t));
}
void debug_fmt(DebugWriter& w, EdgeFilterPredicate::Op op) {
  // The order is Eq, Ne, then Gt and Ge before Lt and Le. ComparisonOp lists the less-than pair
  // first, so copying entries from one table to the other would swap the meanings.
  static constexpr std::array<std::string_view, 9> k = {
      "Eq", "Ne", "Gt", "Ge", "Lt", "Le", "StartsWith", "Contains", "EndsWith"};
  enum_name(w, k, static_cast<std::size_t>(op));
}

// ---- expressions ------------------------------------------------------------------------------

namespace {

using E = Expression;

// First of the overloads for the alternatives of Expression. They must stay above debug_fmt(const
// Expression&): its generic lambda finds them by ordinary lookup at the point where it is written,
// and argument-dependent lookup does not see into an unnamed namespace. An overload added below it
// would not be found.
void fmt_kind(DebugWriter& w, const E::PropertyAccess& x) {
  w.record("PropertyAccess").field("variable", x.variable).field("property", x.property).finish();
}
void fmt_kind(DebugWriter& w, const E::Variable& x) { w.tuple_of("Variable", x.name); }
void fmt_kind(DebugWriter& w, const E::Literal& x) { w.tuple_of("Literal", x.value); }
void fmt_kind(DebugWriter& w, const E::FunctionCall& x) {
  w.record("FunctionCall")
      .field("name", x.name)
      .field("args", x.args)
      .field("distinct", x.distinct)
      .finish();
}
// Binary operators print positionally with the left operand first. For Subtract, Divide, Modulo
// and Concat that order is the only sign of which side is which, so it must not be swapped.
void fmt_kind(DebugWriter& w, const E::Add& x) { w.tuple_of("Add", x.left, x.right); }
void fmt_kind(DebugWriter& w, const E::Subtract& x) { w.tuple_of("Subtract", x.left, x.right); }
void fmt_kind(DebugWriter& w, const E::Multiply& x) { w.tuple_of("Multiply", x.left, x.right); }
void fmt_kind(DebugWriter& w, const E::Divide& x) { w.tuple_of("Divide", x.left, x.right); }
void fmt_kind(DebugWriter& w, const E::Modulo& x) { w.tuple_of("Modulo", x.left, x.right); }
void fmt_kind(DebugWriter& w, const E::Concat& x) { w.tuple_of("Concat", x.left, x.right); }
void fmt_kind(DebugWriter& w, const E::Negate& x) { w.tuple_of("Negate", x.operand); }
void fmt_kind(DebugWriter& w, const E::Star&) { w.write("Star"); }
void fmt_kind(DebugWriter& w, const E::ListLiteral& x) { w.tuple_of("ListLiteral", x.items); }
// The operand and the else part are printed even when the CASE has none, so the record keeps the
// same three fields in each text and two CASE expressions can be compared field by field.
void fmt_kind(DebugWriter& w, const E::Case& x) {
  w.record("Case")
      .field("operand", x.operand)
      .field("when_clauses", x.when_clauses)
      .field("else_expr", x.else_expr)
      .finish();
}
void fmt_kind(DebugWriter& w, const E::Parameter& x) { w.tuple_of("Parameter", x.name); }
void fmt_kind(DebugWriter& w, const E::ListComprehension& x) {
  w.record("ListComprehension")
      .field("variable", x.variable)
      .field("list_expr", x.list_expr)
      .field("filter", x.filter)
      .field("map_expr", x.map_expr)
      .finish();
}
void fmt_kind(DebugWriter& w, const E::IndexAccess& x) {
  w.record("IndexAccess").field("expr", x.expr).field("index", x.index).finish();
}
void fmt_kind(DebugWriter& w, const E::ListSlice& x) {
  w.record("ListSlice").field("expr", x.expr).field("start", x.start).field("end", x.end).finish();
}
void fmt_kind(DebugWriter& w, const E::MapProjection& x) {
  w.record("MapProjection").field("variable", x.variable).field("items", x.items).finish();
}
// Predicate has alternatives printed under the same names, IsNull and IsNotNull. There the member
// is called expr and here operand, but the tuple shows no member names, so only the surrounding
// text tells the two apart.
void fmt_kind(DebugWriter& w, const E::IsNull& x) { w.tuple_of("IsNull", x.operand); }
void fmt_kind(DebugWriter& w, const E::IsNotNull& x) { w.tuple_of("IsNotNull", x.operand); }
void fmt_kind(DebugWriter& w, const E::MapLiteral& x) { w.tuple_of("MapLiteral", x.entries); }
void fmt_kind(DebugWriter& w, const E::QuantifiedList& x) {
  w.record("QuantifiedList")
      .field("quantifier", x.quantifier)
      .field("variable", x.variable)
      .field("list_expr", x.list_expr)
      .field("filter", x.filter)
      .finish();
}
void fmt_kind(DebugWriter& w, const E::Reduce& x) {
  w.record("Reduce")
      .field("accumulator", x.accumulator)
      .field("init", x.init)
      .field("variable", x.variable)
      .field("list_expr", x.list_expr)
      .field("body", x.body)
      .finish();
}
// The bridge from expressions to predicates. Predicates print expressions in turn, so the two
// printers call each other, and the depth of a text is the combined nesting of both kinds of node.
void fmt_kind(DebugWriter& w, const E::PredicateExpr& x) { w.tuple_of("PredicateExpr", x.predicate); }
void fmt_kind(DebugWriter& w, const E::ExprPropertyAccess& x) {
  w.record("ExprPropertyAccess").field("expr", x.expr).field("property", x.property).finish();
}
void fmt_kind(DebugWriter& w, const E::WindowFunction& x) {
  w.record("WindowFunction")
      .field("name", x.name)
      .field("partition_by", x.partition_by)
      .field("order_by", x.order_by)
      .finish();
}
// Prints the same three fields in the same order as the Exists predicate, so a change to how a
// subquery is stored usually has to be made in both places.
void fmt_kind(DebugWriter& w, const E::CountSubquery& x) {
  w.record("CountSubquery")
      .field("patterns", x.patterns)
      .field("pattern_groups", x.pattern_groups)
      .field("where_clause", x.where_clause)
      .finish();
}

}  // namespace

// The recursion passes through here once per nested expression: for (a + b) + c the outer Add
// re-enters for its left operand, which re-enters for a and b. The depth is set by the query, not
// by this code, which is why the visit is wrapped in ensure_stack. Taking the wrapper away would
// leave deep trees to the plain call stack.
void debug_fmt(DebugWriter& w, const Expression& e) {
  ensure_stack([&] { visit_kind(e.kind, [&](const auto& k) { fmt_kind(w, k); }); });
}

void debug_fmt(DebugWriter& w, const CaseCondition& c) {
  // tuple_of returns void, so returning its result both prints and leaves the function. This form
  // is used wherever an early alternative is tested.
  if (const auto* p = std::get_if<Predicate>(&c.kind)) return w.tuple_of("Predicate", *p);
  w.tuple_of("Expression", std::get<Expression>(c.kind));
}

// The pair is positional: the condition comes first and the result second.
void debug_fmt(DebugWriter& w, const CaseWhen& c) { w.tuple_of("", c.condition, c.result); }

void debug_fmt(DebugWriter& w, const MapEntry& m) { w.tuple_of("", m.key, m.value); }

// Tests Property and Alias, then treats whatever is left as the alternative without data. A fourth
// alternative would silently print as "AllProperties" unless it is tested before the last line.
void debug_fmt(DebugWriter& w, const MapProjectionItem& m) {
  if (const auto* p = std::get_if<MapProjectionItem::Property>(&m.kind)) {
    return w.tuple_of("Property", p->name);
  }
  if (const auto* a = std::get_if<MapProjectionItem::Alias>(&m.kind)) {
    return w.record("Alias").field("key", a->key).field("expr", a->expr).finish();
  }
  w.write("AllProperties");
}

void debug_fmt(DebugWriter& w, const OrderItem& o) {
  w.record("OrderItem")
      .field("expression", o.expression)
      .field("ascending", o.ascending)
      .field("nulls", o.nulls)
      .finish();
}

// The kind decides how the shared word is read: as an integer, as float bits, as a truth value or
// as the date part of a timestamp. The switch has no default, so a kind without a case prints
// nothing at all.
void debug_fmt(DebugWriter& w, const MembershipKey& k) {
  switch (k.kind) {
    case MembershipKey::Kind::Int: w.tuple_of("Int", k.word); return;
    // The float's bit pattern, not the float: keys compare by bits.
    case MembershipKey::Kind::Float: w.tuple_of("Float", static_cast<std::uint64_t>(k.word)); return;
    // Any nonzero word counts as true, so the text shows a boolean rather than the stored number.
    case MembershipKey::Kind::Bool: w.tuple_of("Bool", k.word != 0); return;
    case MembershipKey::Kind::Timestamp: {
      // A timestamp is the one key that needs more than the word: seconds and nanos complete it.
      // The word is narrowed to 32 bits for the formatter, so a date part outside that range would
      // not survive the cast.
      const std::string text =
          format_date_time(static_cast<std::int32_t>(k.word), k.seconds, k.nanos, 'T');
      // The finished text goes in through write instead of being passed as a value, which bypasses
      // the formatting the tuple would apply to a string.
      w.tuple("Timestamp").entry_with([&] { w.write(text); }).finish();
      return;
    }
  }
}

namespace {

// A hash set prints in sorted order, so that two indexes built from the same list print alike
// whatever their hash layout (the optimizer compares these texts).
template <class Set, class Less>
void sorted_set(DebugWriter& w, const Set& set, Less less) {
  // Copies the members, because a hash set cannot be sorted in place. Each print therefore costs a
  // full copy and a sort, which counts for large IN lists.
  std::vector<typename Set::value_type> members(set.begin(), set.end());
  // std::sort is not stable, so the order must look at everything that makes two members
  // different. If less ranked two distinct members as equal, their order could vary with the hash
  // layout and the texts would no longer match.
  std::sort(members.begin(), members.end(), less);
  // The map builder is used only for its delimiters: each member is added as a single entry with
  // no key. An empty set still opens and closes the group.
  auto g = w.map();
  for (const auto& m : members) g.entry(m);
  g.finish();
}

// The index's hash sets are printed when the index exposes them (scalars() and strings()).
template <class Index>
void index_text(DebugWriter& w, const Index& ix) {
  auto g = w.record("MembershipIndex");
  // If either accessor is renamed or removed, the code still compiles and both sets vanish from
  // the text. Two indexes with different members could then print alike, so a change to
  // MembershipIndex should be checked against this condition.
  if constexpr (requires { ix.scalars(); ix.strings(); }) {
    // field() has no place for a comparator, so the name is written by hand and the sorted members
    // follow inside the same entry.
    g.entry_with([&] {
      w.write("scalars: ");
      sorted_set(w, ix.scalars(), [](const MembershipKey& a, const MembershipKey& b) {
        // Compares in the order kind, word, seconds, nanos. Keys are thus grouped by kind, and
        // seconds and nanos decide only between keys whose word is equal, such as two timestamps
        // that share a word and differ in seconds by 10 and 20: the one with 10 comes first.
        return std::tie(a.kind, a.word, a.seconds, a.nanos) <
               std::tie(b.kind, b.word, b.seconds, b.nanos);
      });
    });
    g.entry_with([&] {
      w.write("strings: ");
      sorted_set(w, ix.strings(), std::less<>());
    });
  }
  // The residual values are passed on as they are, without sorting, so whatever order the index
  // returns them in is the order of the text.
  g.field("residual", ix.residual());
  g.finish();
}

}  // namespace

void debug_fmt(DebugWriter& w, const MembershipIndex& ix) { index_text(w, ix); }

void debug_fmt(DebugWriter& w, const MembershipSet& s) {
  // Prints the values as well as the index over them, so two sets with the same members in a
  // different order can still differ in the values field even though the index part is sorted.
  w.record("MembershipSet")
      .field("values", s.values())
      .field("has_null", s.has_null())
      .entry_with([&] {
        w.write("index: ");
        // The index may be absent. The test comes before the dereference, and the two outcomes are
        // spelled Some and None so that a set without an index differs from one whose index is
        // empty.
        if (s.index()) {
          w.tuple_of("Some", *s.index());
        } else {
          w.write("None");
        }
      })
      .finish();
}

// ---- predicates -------------------------------------------------------------------------------

namespace {

using P = Predicate;

void fmt_kind(DebugWriter& w, const P::Comparison& x) {
  // The printed name is "operator" while the member is op, since operator is a C++ keyword and
  // cannot name a member.
  w.record("Comparison")
      .field("left", x.left)
      .field("operator", x.op)
      .field("right", x.right)
      .finish();
}
void fmt_kind(DebugWriter& w, const P::And& x) { w.tuple_of("And", x.left, x.right); }
void fmt_kind(DebugWriter& w, const P::Or& x) { w.tuple_of("Or", x.left, x.right); }
void fmt_kind(DebugWriter& w, const P::Xor& x) { w.tuple_of("Xor", x.left, x.right); }
void fmt_kind(DebugWriter& w, const P::Not& x) { w.tuple_of("Not", x.operand); }
void fmt_kind(DebugWriter& w, const P::IsNull& x) { w.tuple_of("IsNull", x.expr); }
void fmt_kind(DebugWriter& w, const P::IsNotNull& x) { w.tuple_of("IsNotNull", x.expr); }
// Three alternatives test membership: In, InLiteralSet and InExpression. Each prints under its own
// name with its own name for the right-hand side, so a rewrite from one form to another shows up
// in the text even when the tested values are the same.
void fmt_kind(DebugWriter& w, const P::In& x) {
  w.record("In").field("expr", x.expr).field("list", x.list).finish();
}
void fmt_kind(DebugWriter& w, const P::InLiteralSet& x) {
  w.record("InLiteralSet").field("expr", x.expr).field("values", x.values).finish();
}
void fmt_kind(DebugWriter& w, const P::StartsWith& x) {
  w.record("StartsWith").field("expr", x.expr).field("pattern", x.pattern).finish();
}
void fmt_kind(DebugWriter& w, const P::EndsWith& x) {
  w.record("EndsWith").field("expr", x.expr).field("pattern", x.pattern).finish();
}
void fmt_kind(DebugWriter& w, const P::Contains& x) {
  w.record("Contains").field("expr", x.expr).field("pattern", x.pattern).finish();
}
void fmt_kind(DebugWriter& w, const P::Exists& x) {
  w.record("Exists")
      .field("patterns", x.patterns)
      .field("pattern_groups", x.pattern_groups)
      .field("where_clause", x.where_clause)
      .finish();
}
void fmt_kind(DebugWriter& w, const P::InExpression& x) {
  w.record("InExpression").field("expr", x.expr).field("list_expr", x.list_expr).finish();
}
void fmt_kind(DebugWriter& w, const P::LabelCheck& x) {
  w.record("LabelCheck")
      .field("variable", x.variable)
      .field("label", x.label)
      .field("label_param", x.label_param)
      .finish();
}

}  // namespace

// Wrapped in ensure_stack for the same reason as the Expression printer. A long chain of AND
// conditions is usually a deep tree, since And holds just a left and a right operand: four
// conditions need three And nodes.
void debug_fmt(DebugWriter& w, const Predicate& p) {
  ensure_stack([&] { visit_kind(p.kind, [&](const auto& k) { fmt_kind(w, k); }); });
}

// ---- patterns ---------------------------------------------------------------------------------

namespace {

using F = EdgeFilterPredicate;

// Edge filter alternatives join the same overload set as expressions and predicates. Names such as
// And, Or, Not and Property recur, but the parameter types differ, so overload resolution keeps
// them apart.
void fmt_kind(DebugWriter& w, const F::True&) { w.write("True"); }
void fmt_kind(DebugWriter& w, const F::False&) { w.write("False"); }
void fmt_kind(DebugWriter& w, const F::TypeIn& x) { w.tuple_of("TypeIn", x.types); }
void fmt_kind(DebugWriter& w, const F::Property& x) {
  w.record("Property").field("prop", x.prop).field("op", x.op).field("value", x.value).finish();
}
void fmt_kind(DebugWriter& w, const F::StartNodeIsPeer&) { w.write("StartNodeIsPeer"); }
void fmt_kind(DebugWriter& w, const F::EndNodeIsPeer&) { w.write("EndNodeIsPeer"); }
void fmt_kind(DebugWriter& w, const F::StartNodeIs& x) {
  // The node is routed through node_index so that it prints as NodeIndex(5) for index 5. Passed as
  // a value, it would get the plain formatting of its type.
  w.tuple("StartNodeIs").entry_with([&] { node_index(w, x.node); }).finish();
}
void fmt_kind(DebugWriter& w, const F::EndNodeIs& x) {
  w.tuple("EndNodeIs").entry_with([&] { node_index(w, x.node); }).finish();
}
// Unlike the And and Or of Predicate, these hold a list of items, so a conjunction of three
// conditions is one tuple with one list rather than two nested nodes.
void fmt_kind(DebugWriter& w, const F::And& x) { w.tuple_of("And", x.items); }
void fmt_kind(DebugWriter& w, const F::Or& x) { w.tuple_of("Or", x.items); }
void fmt_kind(DebugWriter& w, const F::Not& x) { w.tuple_of("Not", x.operand); }

using M = PropertyMatcher;

void fmt_kind(DebugWriter& w, const M::Equals& x) { w.tuple_of("Equals", x.value); }
void fmt_kind(DebugWriter& w, const M::EqualsParam& x) { w.tuple_of("EqualsParam", x.name); }
void fmt_kind(DebugWriter& w, const M::EqualsVar& x) { w.tuple_of("EqualsVar", x.name); }
void fmt_kind(DebugWriter& w, const M::EqualsNodeProp& x) {
  w.record("EqualsNodeProp").field("var", x.var).field("prop", x.prop).finish();
}
void fmt_kind(DebugWriter& w, const M::EqualsExpr& x) { w.tuple_of("EqualsExpr", x.expr); }
void fmt_kind(DebugWriter& w, const M::In& x) { w.tuple_of("In", x.values); }
void fmt_kind(DebugWriter& w, const M::GreaterThan& x) { w.tuple_of("GreaterThan", x.value); }
void fmt_kind(DebugWriter& w, const M::GreaterOrEqual& x) { w.tuple_of("GreaterOrEqual", x.value); }
void fmt_kind(DebugWriter& w, const M::LessThan& x) { w.tuple_of("LessThan", x.value); }
void fmt_kind(DebugWriter& w, const M::LessOrEqual& x) { w.tuple_of("LessOrEqual", x.value); }
// Each bound is followed by its inclusive flag. The flags have to be printed, because ranges such
// as 1 to 5 with and without the end points would otherwise give the same text.
void fmt_kind(DebugWriter& w, const M::Range& x) {
  w.record("Range")
      .field("lower", x.lower)
      .field("lower_inclusive", x.lower_inclusive)
      .field("upper", x.upper)
      .field("upper_inclusive", x.upper_inclusive)
      .finish();
}
void fmt_kind(DebugWriter& w, const M::StartsWith& x) { w.tuple_of("StartsWith", x.text); }
void fmt_kind(DebugWriter& w, const M::Contains& x) { w.tuple_of("Contains", x.text); }
void fmt_kind(DebugWriter& w, const M::EndsWith& x) { w.tuple_of("EndsWith", x.text); }

}  // namespace

void debug_fmt(DebugWriter& w, const EdgeFilterPredicate& p) {
  // Not holds another filter and And and Or hold lists of them, so filters nest like predicates
  // and take the same ensure_stack wrapper.
  ensure_stack([&] { visit_kind(p.kind, [&](const auto& k) { fmt_kind(w, k); }); });
}

void debug_fmt(DebugWriter& w, const RelEdgeFilter& f) {
  w.record("RelEdgeFilter").field("predicate", f.predicate).field("anchor", f.anchor).finish();
}

void debug_fmt(DebugWriter& w, const PropertyMatcher& m) {
  // The visit runs without ensure_stack here. EqualsExpr leads into the Expression printer, which
  // applies the wrapper itself.
  visit_kind(m.kind, [&](const auto& k) { fmt_kind(w, k); });
}

void debug_fmt(DebugWriter& w, const ParamLabel& p) {
  w.record("ParamLabel").field("slot", p.slot).field("param", p.param).finish();
}

void debug_fmt(DebugWriter& w, const NodePattern& n) {
  w.record("NodePattern")
      .field("variable", n.variable)
      .field("node_type", n.node_type)
      .field("extra_labels", n.extra_labels)
      .field("alt_labels", n.alt_labels)
      .field("properties", n.properties)
      .field("label_params", n.label_params)
      .finish();
}

// Positional, with min before max: a length of 1 to 3 shows 1 first.
void debug_fmt(DebugWriter& w, const VarLength& v) { w.tuple_of("", v.min, v.max); }

void debug_fmt(DebugWriter& w, const EdgePattern& e) {
  // Flags such as needs_path_info and skip_target_type_check are printed beside the pattern's own
  // parts. Two edges that match the same types but carry different flags therefore give different
  // texts, which is needed wherever texts are compared.
  w.record("EdgePattern")
      .field("variable", e.variable)
      .field("connection_type", e.connection_type)
      .field("connection_types", e.connection_types)
      .field("direction", e.direction)
      .field("properties", e.properties)
      .field("var_length", e.var_length)
      .field("var_length_max_written", e.var_length_max_written)
      .field("needs_path_info", e.needs_path_info)
      .field("skip_target_type_check", e.skip_target_type_check)
      .field("edge_filter", e.edge_filter)
      .field("type_params", e.type_params)
      .finish();
}

void debug_fmt(DebugWriter& w, const PatternElement& e) {
  // node() serves as the test as well as the access: a null result means that the element is an
  // edge. The next line then dereferences edge() without a test, so it relies on an element being
  // one or the other.
  if (const auto* n = e.node()) return w.tuple_of("Node", *n);
  w.tuple_of("Edge", *e.edge());
}

void debug_fmt(DebugWriter& w, const Pattern& p) {
  w.record("Pattern").field("elements", p.elements).finish();
}

void debug_fmt(DebugWriter& w, const PathAssignment& p) {
  w.record("PathAssignment")
      .field("variable", p.variable)
      .field("pattern_index", p.pattern_index)
      .field("is_shortest_path", p.is_shortest_path)
      .field("all_shortest", p.all_shortest)
      .finish();
}

// ---- clause payloads --------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, const WhereClause& c) {
  w.record("WhereClause").field("predicate", c.predicate).finish();
}

void debug_fmt(DebugWriter& w, const DistinctNodeHint& h) {
  w.record("DistinctNodeHint").field("var", h.var).field("aggregate_only", h.aggregate_only).finish();
}

void debug_fmt(DebugWriter& w, const EarlyCheck& c) {
  w.record("EarlyCheck")
      .field("predicate", c.predicate)
      .field("reads", c.reads)
      .field("drop_on_false", c.drop_on_false)
      .field("drop_on_null", c.drop_on_null)
      .field("may_fail", c.may_fail)
      .finish();
}

void debug_fmt(DebugWriter& w, const MatchClause& m) {
  // The builder is kept in a variable because the last field is conditional, so the chain has to
  // be broken before finish. The calls to field and entry_with change this same object, which is
  // why the result of the chain can be dropped.
  auto record = w.record("MatchClause");
  record.field("patterns", m.patterns)
      .field("path_assignments", m.path_assignments)
      .field("limit_hint", m.limit_hint)
      .field("distinct_node_hint", m.distinct_node_hint)
      .field("distinct_limit_hint", m.distinct_limit_hint)
      .field("first_match_keys", m.first_match_keys)
      .field("where_clause", m.where_clause)
      .entry_with([&] {
        // The anchors are listed by hand because the second half of each pair is a node index and
        // needs the NodeIndex form. A variable p anchored at 12 shows p followed by NodeIndex(12).
        w.write("node_anchors: ");
        auto anchors = w.list();
        for (const auto& [var, index] : m.node_anchors) {
          // The captures with initializers give the lambda ordinary variables in place of the
          // structured bindings, which some compilers refuse to capture directly. var is held by
          // reference to avoid a copy, so the callback has to run before the loop moves on.
          anchors.entry_with([&, &var = var, index = index] {
            auto pair = w.tuple("");
            pair.entry(var);
            pair.entry_with([&] { node_index(w, index); });
            pair.finish();
          });
        }
        anchors.finish();
      });
  // Only a planned clause has early checks; the parser's trees print as before.
  if (!m.early_checks.empty()) record.field("early_checks", m.early_checks);
  // Must come after the conditional field, since finish closes the record.
  record.finish();
}

void debug_fmt(DebugWriter& w, const ReturnItem& r) {
  w.record("ReturnItem").field("expression", r.expression).field("alias", r.alias).finish();
}

void debug_fmt(DebugWriter& w, const ReturnClause& r) {
  w.record("ReturnClause")
      .field("items", r.items)
      .field("distinct", r.distinct)
      .field("having", r.having)
      .field("lazy_eligible", r.lazy_eligible)
      .field("group_limit_hint", r.group_limit_hint)
      .finish();
}

void debug_fmt(DebugWriter& w, const WithClause& r) {
  // Follows ReturnClause but has where_clause where that one has having, and no lazy_eligible. A
  // field added to one of the two projections often belongs in the other as well.
  w.record("WithClause")
      .field("items", r.items)
      .field("distinct", r.distinct)
      .field("where_clause", r.where_clause)
      .field("group_limit_hint", r.group_limit_hint)
      .finish();
}

void debug_fmt(DebugWriter& w, const OrderByClause& o) {
  w.record("OrderByClause").field("items", o.items).finish();
}

void debug_fmt(DebugWriter& w, const SkipClause& s) {
  w.record("SkipClause").field("count", s.count).finish();
}

void debug_fmt(DebugWriter& w, const LimitClause& s) {
  w.record("LimitClause").field("count", s.count).finish();
}

void debug_fmt(DebugWriter& w, const UnwindClause& u) {
  w.record("UnwindClause")
      .field("expression", u.expression)
      .field("alias", u.alias)
      .field("consume_source", u.consume_source)
      .finish();
}

void debug_fmt(DebugWriter& w, const LoadCsvClause& l) {
  w.record("LoadCsvClause")
      .field("with_headers", l.with_headers)
      .field("source", l.source)
      .field("variable", l.variable)
      .field("field_terminator", l.field_terminator)
      .finish();
}

void debug_fmt(DebugWriter& w, const UnionClause& u) {
  // all is separate from kind, so UNION ALL and UNION share the kind "Union" and differ only in
  // the flag.
  w.record("UnionClause").field("all", u.all).field("query", u.query).field("kind", u.kind).finish();
}

void debug_fmt(DebugWriter& w, const PropertyEntry& p) { w.tuple_of("", p.key, p.value); }

void debug_fmt(DebugWriter& w, const CreateNodePattern& n) {
  w.record("CreateNodePattern")
      .field("variable", n.variable)
      .field("label", n.label)
      .field("extra_labels", n.extra_labels)
      .field("properties", n.properties)
      .field("label_params", n.label_params)
      .finish();
}

void debug_fmt(DebugWriter& w, const CreateEdgePattern& e) {
  w.record("CreateEdgePattern")
      .field("variable", e.variable)
      .field("connection_type", e.connection_type)
      .field("direction", e.direction)
      .field("properties", e.properties)
      .field("type_param", e.type_param)
      .finish();
}

void debug_fmt(DebugWriter& w, const CreateElement& e) {
  // The node case is tested first and std::get takes what is left. If a third alternative were
  // added, std::get would throw std::bad_variant_access instead of printing it as an edge.
  if (const auto* n = std::get_if<CreateNodePattern>(&e.kind)) return w.tuple_of("Node", *n);
  w.tuple_of("Edge", std::get<CreateEdgePattern>(e.kind));
}

void debug_fmt(DebugWriter& w, const CreatePattern& p) {
  w.record("CreatePattern").field("elements", p.elements).finish();
}

void debug_fmt(DebugWriter& w, const CreateClause& c) {
  w.record("CreateClause").field("patterns", c.patterns).finish();
}

void debug_fmt(DebugWriter& w, const SetPathStep& s) {
  // Index and Field both print as a one-value tuple, so the tuple's name is what separates a list
  // position from a map key in a SET path.
  if (const auto* i = std::get_if<SetPathStep::Index>(&s.kind)) return w.tuple_of("Index", i->index);
  w.tuple_of("Field", std::get<SetPathStep::Field>(s.kind).name);
}

void debug_fmt(DebugWriter& w, const SetItem& s) {
  if (const auto* p = std::get_if<SetItem::Property>(&s.kind)) {
    return w.record("Property")
        .field("variable", p->variable)
        .field("property", p->property)
        .field("path", p->path)
        .field("expression", p->expression)
        .finish();
  }
  if (const auto* l = std::get_if<SetItem::Label>(&s.kind)) {
    return w.record("Label")
        .field("variable", l->variable)
        .field("label", l->label)
        .field("label_param", l->label_param)
        .finish();
  }
  // Only Map remains after the two tests above. The replace flag is what distinguishes replacing
  // an entity's properties from merging into them, so it has to stay in the text.
  const auto& m = std::get<SetItem::Map>(s.kind);
  w.record("Map")
      .field("variable", m.variable)
      .field("expression", m.expression)
      .field("replace", m.replace)
      .finish();
}

void debug_fmt(DebugWriter& w, const SetClause& s) {
  w.record("SetClause").field("items", s.items).finish();
}

void debug_fmt(DebugWriter& w, const DeleteClause& d) {
  w.record("DeleteClause").field("detach", d.detach).field("expressions", d.expressions).finish();
}

void debug_fmt(DebugWriter& w, const RemoveItem& r) {
  if (const auto* l = std::get_if<RemoveItem::Label>(&r.kind)) {
    return w.record("Label")
        .field("variable", l->variable)
        .field("label", l->label)
        .field("label_param", l->label_param)
        .finish();
  }
  // The alternative left over here is Property, while the SetItem printer tests Property first.
  // Check which alternative the final std::get names before copying code between the two.
  const auto& p = std::get<RemoveItem::Property>(r.kind);
  w.record("Property").field("variable", p.variable).field("property", p.property).finish();
}

void debug_fmt(DebugWriter& w, const RemoveClause& r) {
  w.record("RemoveClause").field("items", r.items).finish();
}

void debug_fmt(DebugWriter& w, const MergeClause& m) {
  w.record("MergeClause")
      .field("pattern", m.pattern)
      .field("on_create", m.on_create)
      .field("on_match", m.on_match)
      .finish();
}

void debug_fmt(DebugWriter& w, const YieldItem& y) {
  w.record("YieldItem").field("name", y.name).field("alias", y.alias).finish();
}

void debug_fmt(DebugWriter& w, const CallParameter& p) { w.tuple_of("", p.name, p.value); }

void debug_fmt(DebugWriter& w, const CallClause& c) {
  w.record("CallClause")
      .field("procedure_name", c.procedure_name)
      .field("parameters", c.parameters)
      .field("yield_items", c.yield_items)
      .finish();
}

// ---- schema commands --------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, const IndexTarget& t) {
  // The two targets use different names for their type, label for a node and rel_type for a
  // relationship, in addition to the record name.
  if (const auto* n = std::get_if<IndexTarget::Node>(&t.kind)) {
    return w.record("Node").field("variable", n->variable).field("label", n->label).finish();
  }
  const auto& r = std::get<IndexTarget::Relationship>(t.kind);
  w.record("Relationship").field("variable", r.variable).field("rel_type", r.rel_type).finish();
}

void debug_fmt(DebugWriter& w, const CreateIndex& c) {
  w.record("CreateIndex")
      .field("name", c.name)
      .field("index_type", c.index_type)
      .field("if_not_exists", c.if_not_exists)
      .field("target", c.target)
      .field("properties", c.properties)
      .field("has_options", c.has_options)
      .finish();
}

void debug_fmt(DebugWriter& w, const IndexSelector& s) {
  // An index is selected either by name or by what it covers. The second form prints the target
  // through the IndexTarget printer, so it reads the same as in CreateIndex.
  if (const auto* n = std::get_if<IndexSelector::Name>(&s.kind)) return w.tuple_of("Name", n->name);
  const auto& d = std::get<IndexSelector::Descriptor>(s.kind);
  w.record("Descriptor").field("target", d.target).field("properties", d.properties).finish();
}

void debug_fmt(DebugWriter& w, const DropIndex& d) {
  w.record("DropIndex").field("selector", d.selector).field("if_exists", d.if_exists).finish();
}

void debug_fmt(DebugWriter& w, const ConstraintRequirement& r) {
  using R = ConstraintRequirement;
  visit_kind(r.kind, [&](const auto& k) {
    using T = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<T, R::Unique>) {
      w.write("Unique");
    } else if constexpr (std::is_same_v<T, R::NotNull>) {
      w.write("NotNull");
    } else if constexpr (std::is_same_v<T, R::Key>) {
      w.write("Key");
    } else {
      // The test has to be if constexpr, because the type member is read only for the last
      // alternative and an ordinary if would compile this line for the others too. A new
      // alternative that has a type member would be printed as "PropertyType".
      w.tuple_of("PropertyType", k.type);
    }
  });
}

void debug_fmt(DebugWriter& w, const CreateConstraint& c) {
  w.record("CreateConstraint")
      .field("name", c.name)
      .field("if_not_exists", c.if_not_exists)
      .field("target", c.target)
      .field("properties", c.properties)
      .field("requirement", c.requirement)
      .finish();
}

void debug_fmt(DebugWriter& w, const ConstraintCommand& c) {
  if (const auto* cr = std::get_if<ConstraintCommand::Create>(&c.kind)) {
    return w.tuple_of("Create", cr->constraint);
  }
  if (const auto* d = std::get_if<ConstraintCommand::Drop>(&c.kind)) {
    return w.record("Drop").field("name", d->name).field("if_exists", d->if_exists).finish();
  }
  // Reached for the one remaining command, which has nothing to print beyond its name.
  w.write("Show");
}

void debug_fmt(DebugWriter& w, const SchemaCommand& s) {
  using S = SchemaCommand;
  visit_kind(s.kind, [&](const auto& k) {
    using T = std::decay_t<decltype(k)>;
    // The names written below are not always the C++ type names: CreateIndexCmd and DropIndexCmd
    // print without their suffix. Renaming a type therefore does not change the text, and the text
    // cannot be used to find the type by name.
    if constexpr (std::is_same_v<T, S::ShowOntology>) {
      w.write("ShowOntology");
    } else if constexpr (std::is_same_v<T, S::CreateIndexCmd>) {
      w.tuple_of("CreateIndex", k.index);
    } else if constexpr (std::is_same_v<T, S::UnsupportedIndexType>) {
      w.record("UnsupportedIndexType").field("index_type", k.index_type).field("name", k.name).finish();
    } else if constexpr (std::is_same_v<T, S::DropIndexCmd>) {
      w.tuple_of("DropIndex", k.drop);
    } else if constexpr (std::is_same_v<T, S::ShowIndexes>) {
      w.write("ShowIndexes");
    } else if constexpr (std::is_same_v<T, S::ShowProcedures>) {
      w.record("ShowProcedures").field("yield_items", k.yield_items).finish();
    } else if constexpr (std::is_same_v<T, S::ShowFunctions>) {
      w.record("ShowFunctions").field("yield_items", k.yield_items).finish();
    } else {
      // The final branch takes any alternative not listed above and prints its command member. A
      // new one without such a member stops the build here, which is the reminder to add a branch.
      w.tuple_of("Constraint", k.command);
    }
  });
}

void debug_fmt(DebugWriter& w, const SubqueryImport& s) {
  using I = SubqueryImport;
  // Legacy and Named both hold a list of names, so the tuple's name is the only difference between
  // them in the text.
  if (const auto* l = std::get_if<I::Legacy>(&s.kind)) return w.tuple_of("Legacy", l->names);
  if (const auto* n = std::get_if<I::Named>(&s.kind)) return w.tuple_of("Named", n->names);
  // Whatever is neither a list of names nor All prints as "Empty".
  w.write(std::holds_alternative<I::All>(s.kind) ? "All" : "Empty");
}

// ---- planner records --------------------------------------------------------------------------

void debug_fmt(DebugWriter& w, const FusedSortKey& k) {
  // The key stores a plain nulls_last flag, which is turned into a NullsOrder so that it prints as
  // First or Last: true gives Last. return_item has no counterpart in OrderItem.
  w.record("FusedSortKey")
      .field("expression", k.expression)
      .field("ascending", k.ascending)
      .field("nulls", k.nulls_last ? NullsOrder::Last : NullsOrder::First)
      .field("return_item", k.return_item)
      .finish();
}

void debug_fmt(DebugWriter& w, const AggregateTopK& k) {
  w.record("AggregateTopK").field("limit", k.limit).field("descending", k.descending).finish();
}

void debug_fmt(DebugWriter& w, const ItemTopK& k) {
  // Positional, with the limit last: item 2, descending, limit 10 prints as 2, true, 10.
  // AggregateTopK above prints its limit first, but with field names.
  w.tuple_of("", k.item_index, k.descending, k.limit);
}

// ---- clauses ----------------------------------------------------------------------------------

namespace {

using C = Clause;

// First of the overloads for the alternatives of Clause, which must stay above debug_fmt(const
// Clause&). Many alternatives only wrap a payload, and the payload writes its own record name, so
// a match shows Match on the outside and MatchClause within. That outer name is what separates
// Match from OptionalMatch and Where from Filter.
void fmt_kind(DebugWriter& w, const C::Match& c) { w.tuple_of("Match", c.clause); }
void fmt_kind(DebugWriter& w, const C::OptionalMatch& c) { w.tuple_of("OptionalMatch", c.clause); }
void fmt_kind(DebugWriter& w, const C::Where& c) { w.tuple_of("Where", c.clause); }
void fmt_kind(DebugWriter& w, const C::Filter& c) { w.tuple_of("Filter", c.clause); }
void fmt_kind(DebugWriter& w, const C::Return& c) { w.tuple_of("Return", c.clause); }
void fmt_kind(DebugWriter& w, const C::Finish&) { w.write("Finish"); }
void fmt_kind(DebugWriter& w, const C::With& c) { w.tuple_of("With", c.clause); }
void fmt_kind(DebugWriter& w, const C::OrderBy& c) { w.tuple_of("OrderBy", c.clause); }
void fmt_kind(DebugWriter& w, const C::Skip& c) { w.tuple_of("Skip", c.clause); }
void fmt_kind(DebugWriter& w, const C::Limit& c) { w.tuple_of("Limit", c.clause); }
void fmt_kind(DebugWriter& w, const C::Unwind& c) { w.tuple_of("Unwind", c.clause); }
void fmt_kind(DebugWriter& w, const C::LoadCsv& c) { w.tuple_of("LoadCsv", c.clause); }
void fmt_kind(DebugWriter& w, const C::Union& c) { w.tuple_of("Union", c.clause); }
void fmt_kind(DebugWriter& w, const C::Create& c) { w.tuple_of("Create", c.clause); }
void fmt_kind(DebugWriter& w, const C::Set& c) { w.tuple_of("Set", c.clause); }
void fmt_kind(DebugWriter& w, const C::Delete& c) { w.tuple_of("Delete", c.clause); }
void fmt_kind(DebugWriter& w, const C::Remove& c) { w.tuple_of("Remove", c.clause); }
void fmt_kind(DebugWriter& w, const C::Merge& c) { w.tuple_of("Merge", c.clause); }
void fmt_kind(DebugWriter& w, const C::Foreach& c) {
  // The body is printed inside the record, so the clauses of a FOREACH appear nested rather than
  // as neighbours of it in the query's list.
  w.record("Foreach").field("variable", c.variable).field("list", c.list).field("body", c.body).finish();
}
void fmt_kind(DebugWriter& w, const C::Call& c) { w.tuple_of("Call", c.clause); }
void fmt_kind(DebugWriter& w, const C::Schema& c) { w.tuple_of("Schema", c.command); }
void fmt_kind(DebugWriter& w, const C::CallSubquery& c) {
  w.record("CallSubquery").field("import", c.import).field("body", c.body).finish();
}
void fmt_kind(DebugWriter& w, const C::FusedOptionalMatchAggregate& c) {
  // From here on come the fused clauses, each standing for work that several plain clauses would
  // do. They print the clauses they absorbed through the ordinary payload printers, so an embedded
  // MatchClause also shows its early_checks when it has some.
  w.record("FusedOptionalMatchAggregate")
      .field("match_clause", c.match_clause)
      .field("with_clause", c.with_clause)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedVectorScoreTopK& c) {
  // Holds one descending flag for its single score, whereas the text-score variant below prints a
  // list of sort_keys and has no such flag.
  w.record("FusedVectorScoreTopK")
      .field("return_clause", c.return_clause)
      .field("score_item_index", c.score_item_index)
      .field("score_call", c.score_call)
      .field("descending", c.descending)
      .field("limit", c.limit)
      .field("non_null_only", c.non_null_only)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedTextBm25TopK& c) {
  w.record("FusedTextBm25TopK")
      .field("return_clause", c.return_clause)
      .field("score_item_index", c.score_item_index)
      .field("score_call", c.score_call)
      .field("sort_keys", c.sort_keys)
      .field("limit", c.limit)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedMatchReturnAggregate& c) {
  w.record("FusedMatchReturnAggregate")
      .field("match_clause", c.match_clause)
      .field("return_clause", c.return_clause)
      .field("top_k", c.top_k)
      .field("candidate_emit", c.candidate_emit)
      .field("distinct_count", c.distinct_count)
      .field("chain_walk", c.chain_walk)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedMatchWithAggregate& c) {
  // Mirrors FusedMatchReturnAggregate with a WITH clause in place of RETURN. It adds
  // secondary_match and leaves out candidate_emit, so the two records cannot be read field by
  // field against each other.
  w.record("FusedMatchWithAggregate")
      .field("match_clause", c.match_clause)
      .field("with_clause", c.with_clause)
      .field("secondary_match", c.secondary_match)
      .field("top_k", c.top_k)
      .field("distinct_count", c.distinct_count)
      .field("chain_walk", c.chain_walk)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedOrderByTopK& c) {
  w.record("FusedOrderByTopK")
      .field("return_clause", c.return_clause)
      .field("sort_keys", c.sort_keys)
      .field("limit", c.limit)
      .field("row_weight", c.row_weight)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountAll& c) {
  w.record("FusedCountAll").field("alias", c.alias).finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountAllEdges& c) {
  w.record("FusedCountAllEdges").field("alias", c.alias).finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountByType& c) {
  w.record("FusedCountByType")
      .field("type_alias", c.type_alias)
      .field("count_alias", c.count_alias)
      .field("type_as_list", c.type_as_list)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountEdgesByType& c) {
  // Like FusedCountByType without type_as_list; the record name is what tells a count of edges
  // from a count of nodes.
  w.record("FusedCountEdgesByType")
      .field("type_alias", c.type_alias)
      .field("count_alias", c.count_alias)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountTypedNode& c) {
  w.record("FusedCountTypedNode").field("node_type", c.node_type).field("alias", c.alias).finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountLabelUnion& c) {
  w.record("FusedCountLabelUnion").field("labels", c.labels).field("alias", c.alias).finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountTypedEdge& c) {
  w.record("FusedCountTypedEdge")
      .field("edge_type", c.edge_type)
      .field("alias", c.alias)
      .field("undirected", c.undirected)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountAnchoredEdges& c) {
  // Kept in a variable because the last field depends on the data and finish has to follow it.
  auto g = w.record("FusedCountAnchoredEdges");
  g.field("anchor_idx", c.anchor_idx)
      .field("anchor_direction", c.anchor_direction)
      .field("edge_types", c.edge_types)
      .field("alias", c.alias);
  // With a single anchor the field is left out altogether, so the text has no empty list. A reader
  // or test that looks for extra_anchors must accept its absence as meaning none.
  if (!c.extra_anchors.empty()) g.field("extra_anchors", c.extra_anchors);
  g.finish();
}
void fmt_kind(DebugWriter& w, const C::FusedCountFilteredHop& c) {
  auto g = w.record("FusedCountFilteredHop");
  g.field("pattern", c.pattern).field("alias", c.alias);
  // Left out when empty, like extra_anchors above. Hops that compare no end properties print only
  // the pattern and the alias.
  if (!c.compared.empty()) g.field("compared", c.compared);
  g.finish();
}
void fmt_kind(DebugWriter& w, const C::FusedNodeScanAggregate& c) {
  w.record("FusedNodeScanAggregate")
      .field("match_clause", c.match_clause)
      .field("where_predicate", c.where_predicate)
      .field("return_clause", c.return_clause)
      .field("leads_with", c.leads_with)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::FusedNodeScanTopK& c) {
  w.record("FusedNodeScanTopK")
      .field("match_clause", c.match_clause)
      .field("where_predicate", c.where_predicate)
      .field("return_clause", c.return_clause)
      .field("sort_keys", c.sort_keys)
      .field("limit", c.limit)
      .finish();
}
void fmt_kind(DebugWriter& w, const C::SpatialJoin& c) {
  w.record("SpatialJoin")
      .field("container_var", c.container_var)
      .field("probe_var", c.probe_var)
      .field("container_type", c.container_type)
      .field("probe_type", c.probe_type)
      .field("probe_kind", c.probe_kind)
      .field("remainder", c.remainder)
      .finish();
}

}  // namespace

void debug_fmt(DebugWriter& w, const Clause& c) {
  // Clauses nest through the body of FOREACH, the body of a CALL subquery and the query of a
  // UNION, so this printer can be re-entered and is wrapped in ensure_stack like those for
  // expressions and predicates.
  ensure_stack([&] { visit_kind(c.kind, [&](const auto& k) { fmt_kind(w, k); }); });
}

void debug_fmt(DebugWriter& w, const CypherQuery& q) {
  // The root of the text. The explain and profile flags, the output format and the optimizer tags
  // follow the clauses, so two queries with identical clauses still print differently when, for
  // example, only one of them carries a tag.
  w.record("CypherQuery")
      .field("clauses", q.clauses)
      .field("explain", q.explain)
      .field("profile", q.profile)
      .field("output_format", q.output_format)
      .field("optimizer_tags", q.optimizer_tags)
      .finish();
}

}  // namespace tovlex::cypher
