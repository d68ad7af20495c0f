/*
 * Words notes about conditions whose two sides are of kinds that cannot match, such as a number
 * property tested against a string. check_cross_type_condition walks a predicate tree and hands
 * comparisons, string tests and IN lists to their own checks. Each check finds the property's type
 * through the node type its variable is bound to, sorts both sides into families and stays silent
 * when either is unknown. The context is shared by all of them: it supplies the graph, the
 * parameters and the variable types, and it collects the notes together with the texts already
 * seen.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/datatypes/value_type_words.h"
#include "engine/languages/cypher/planner/lints/schema_lints.h"

namespace tovlex::cypher {
namespace {

// Types are compared by family, so an integer property against a float value is no mismatch.
// Unclassified means that nothing can be said, and it silences the check that meets it.
enum class XtFamily : std::uint8_t { Number, String, Boolean, Temporal, Unclassified };

// The constraint code indexes this array directly, so codes must stay below 8 and the order must
// agree with the switch in family(): 2 and 3 are INTEGER and FLOAT, both Number, while 6 and 7
// fall to its default.
constexpr std::string_view kXtCodeNames[] = {"BOOLEAN", "STRING",         "INTEGER",  "FLOAT",
                                             "DATE",    "LOCAL DATETIME", "DURATION", "POINT"};

// The declared type of one property: a constraint code or a schema type name.
struct XtPropertyType {
  std::string node_type;
  // When this is set it decides the names and the family, and xt_resolve leaves schema_name empty.
  std::optional<std::uint8_t> code;
  std::string schema_name;

  bool declared() const { return code.has_value(); }
  std::string bare_name() const {
    return code ? std::string(kXtCodeNames[*code]) : schema_name;
  }
  std::string description() const {
    return code ? fmt::format("declared {}", kXtCodeNames[*code])
                : fmt::format("schema-defined {}", schema_name);
  }
  // A schema type name is lower-cased before it is looked up, so "Int64" becomes "int64" and gives
  // Number. A name in none of the lists gives Unclassified, which keeps the lints quiet about
  // types they do not know.
  XtFamily family() const {
    if (code) {
      switch (*code) {
        case 0: return XtFamily::Boolean;
        case 1: return XtFamily::String;
        case 2:
        case 3: return XtFamily::Number;
        case 4:
        case 5: return XtFamily::Temporal;
        default: return XtFamily::Unclassified;
      }
    }
    std::string n = schema_name;
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::string_view numbers[] = {"int",    "i64",    "f64",     "int64",   "float",
                                               "double", "number", "integer", "float64", "uniqueid"};
    if (std::find(std::begin(numbers), std::end(numbers), n) != std::end(numbers)) {
      return XtFamily::Number;
    }
    if (n == "str" || n == "string") return XtFamily::String;
    if (n == "bool" || n == "boolean") return XtFamily::Boolean;
    if (n == "date" || n == "datetime" || n == "timestamp") return XtFamily::Temporal;
    return XtFamily::Unclassified;
  }
};

// Unique ids count as numbers here just as "uniqueid" does in family(), so the two sides agree. A
// null passes none of these tests and ends as Unclassified, so comparing a property with null
// gives no note.
XtFamily xt_value_family(const Value& v) {
  if (v.is_unique_id() || v.is_int64() || v.is_float64()) return XtFamily::Number;
  if (v.is_string()) return XtFamily::String;
  if (v.is_boolean()) return XtFamily::Boolean;
  if (v.is_date_time() || v.is_timestamp()) return XtFamily::Temporal;
  return XtFamily::Unclassified;
}

// Strings and temporal values are taken as comparable, because a date is commonly written as a
// quoted string: a date property compared with such a literal gives no note.
bool xt_textual(XtFamily f) { return f == XtFamily::String || f == XtFamily::Temporal; }

std::string_view xt_value_type_word(const Value& v) {
  return v.is_null() ? std::string_view("NULL") : value_type_display(v);
}

const std::string* xt_variable_type(const CrossTypeLintContext& ctx, std::string_view variable) {
  auto it = ctx.variable_types.find(variable);
  return it == ctx.variable_types.end() ? nullptr : &it->second;
}

std::optional<XtPropertyType> xt_resolve(const CrossTypeLintContext& ctx,
                                         const Expression::PropertyAccess& pa) {
  const std::string& p = pa.property;
  // Every node answers these four names whatever its type declares, so no declared type is relied
  // on for them.
  if (p == "title" || p == "name" || p == "type" || p == "id") return std::nullopt;
  const std::string* type = xt_variable_type(ctx, pa.variable);
  // A name the type does not hold is a matter for the absent-property lint, and a type note on top
  // would report the same read twice.
  if (type == nullptr || is_unknown_property(ctx.graph, *type, p)) return std::nullopt;
  // A declared constraint comes first. The schema's field type is asked for only when there is no
  // constraint, and a property with neither gives nullopt, which ends the caller's check.
  XtPropertyType out{*type, ctx.graph.declared_property_type(*type, p), {}};
  if (out.code) return out;
  std::optional<DeclaredNodeSchema> schema = ctx.graph.declared_node_schema(*type);
  if (!schema || schema->field_types.empty()) return std::nullopt;
  auto it = schema->field_types.find(p);
  if (it == schema->field_types.end()) return std::nullopt;
  out.schema_name = it->second;
  return out;
}

void xt_push(CrossTypeLintContext& ctx, std::string message, bool from_declared_constraint) {
  // insert copies the text into the set, so the original can still be moved into the notes below.
  // A text already in the set is dropped, which keeps a condition repeated in the query from being
  // reported twice.
  if (!ctx.seen_messages.insert(message).second) return;
  ctx.notes.push_back({std::move(message), from_declared_constraint});
}

void xt_string_predicate(CrossTypeLintContext& ctx, const Expression& tested,
                         std::string_view op_word) {
  const auto* pa = tested.as<Expression::PropertyAccess>();
  if (pa == nullptr) return;
  std::optional<XtPropertyType> t = xt_resolve(ctx, *pa);
  if (!t) return;
  const XtFamily f = t->family();
  // Temporal is not let through here, unlike in comparisons: STARTS WITH on a date property is
  // reported, since the test needs a real string.
  if (f == XtFamily::String || f == XtFamily::Unclassified) return;
  xt_push(ctx,
          fmt::format("{} applies {} to {}.{} ({}) — string predicates only match STRING values, "
                      "so this filters out every row.",
                      ctx.clause_label, op_word, t->node_type, pa->property, t->description()),
          t->declared());
}

// A value the comparison meets: a literal, or a parameter the query was given. A parameter is
// named with its type only: its value may be a secret and warnings are printed.
struct XtOperand {
  // Borrowed from the query's literal or from the parameter map, so an operand must not outlive
  // either of them.
  const Value* value = nullptr;
  std::string description;
};

std::optional<XtOperand> xt_operand(const CrossTypeLintContext& ctx, const Expression& e) {
  if (const auto* lit = e.as<Expression::Literal>()) {
    return XtOperand{&lit->value, fmt::format("a {} literal {}", xt_value_type_word(lit->value),
                                              lint_literal_text(lit->value))};
  }
  if (const auto* param = e.as<Expression::Parameter>()) {
    auto it = ctx.parameters.find(param->name);
    // A parameter that was not supplied has no value to classify, so the comparison is left alone.
    if (it == ctx.parameters.end()) return std::nullopt;
    return XtOperand{&it->second,
                     fmt::format("a {} parameter ${}", xt_value_type_word(it->second), param->name)};
  }
  return std::nullopt;
}

void xt_comparison(CrossTypeLintContext& ctx, const Predicate::Comparison& c) {
  if (c.op == ComparisonOp::RegexMatch) {
    xt_string_predicate(ctx, c.left, "=~");
    return;
  }
  const auto* lp = c.left.as<Expression::PropertyAccess>();
  const auto* rp = c.right.as<Expression::PropertyAccess>();
  // Two properties need a known family on both sides. Number against Boolean is reported, while
  // String against Temporal passes as textual.
  if (lp != nullptr && rp != nullptr) {
    std::optional<XtPropertyType> lt = xt_resolve(ctx, *lp);
    std::optional<XtPropertyType> rt = xt_resolve(ctx, *rp);
    if (!lt || !rt) return;
    const XtFamily lf = lt->family();
    const XtFamily rf = rt->family();
    if (lf == XtFamily::Unclassified || rf == XtFamily::Unclassified) return;
    if (lf == rf || (xt_textual(lf) && xt_textual(rf))) return;
    std::string tail = cross_type_comparison_note(c.op, "both properties");
    if (tail.empty()) return;
    // The note counts as resting on a declared constraint only when both sides do; one type known
    // from the schema alone is enough to clear the flag.
    xt_push(ctx,
            fmt::format("{} compares {}.{} ({}) with {}.{} ({}) — {}", ctx.clause_label,
                        lt->node_type, lp->property, lt->description(), rt->node_type,
                        rp->property, rt->description(), tail),
            lt->declared() && rt->declared());
    return;
  }
  // The property may stand on either side: in `5 = n.name` the left side is no property, so pa is
  // n.name and the operand is the literal 5. The note's wording does not depend on the side, so no
  // operator has to be turned round.
  const auto* pa = lp != nullptr ? lp : rp;
  if (pa == nullptr) return;
  std::optional<XtOperand> other = xt_operand(ctx, lp != nullptr ? c.right : c.left);
  if (!other) return;
  std::optional<XtPropertyType> t = xt_resolve(ctx, *pa);
  if (!t) return;
  const XtFamily pf = t->family();
  if (pf == XtFamily::Unclassified) return;
  const XtFamily vf = xt_value_family(*other->value);
  if (vf == XtFamily::Unclassified) return;
  if ((vf == XtFamily::Number || vf == XtFamily::Boolean) && vf == pf) return;
  if (xt_textual(vf) && xt_textual(pf)) return;
  std::string tail = cross_type_comparison_note(c.op, "the property");
  if (tail.empty()) return;
  xt_push(ctx,
          fmt::format("{} compares {}.{} ({}) with {} — {}", ctx.clause_label, t->node_type,
                      pa->property, t->description(), other->description, tail),
          t->declared());
}

// Reports a list only when each element is a literal that cannot equal the property. For a Number
// property `IN ['a', true]` is reported, but `IN ['a', 3]` is not, because 3 keeps `report` false
// from then on. A single element that is no literal ends the check, wherever it stands.
void xt_in(CrossTypeLintContext& ctx, const Predicate::In& in) {
  const auto* pa = in.expr.as<Expression::PropertyAccess>();
  if (pa == nullptr || in.list.empty()) return;
  std::optional<XtPropertyType> t = xt_resolve(ctx, *pa);
  if (!t) return;
  const XtFamily pf = t->family();
  if (pf == XtFamily::Unclassified) return;
  bool report = true;
  for (const auto& e : in.list) {
    const auto* lit = e.as<Expression::Literal>();
    if (lit == nullptr) return;
    const XtFamily vf = xt_value_family(lit->value);
    // For String and Temporal just numbers and booleans count as mismatches, so a string in the
    // list of a date property blocks the report. An Unclassified element blocks it in all three
    // cases.
    switch (pf) {
      case XtFamily::String:
        report = report && (vf == XtFamily::Number || vf == XtFamily::Boolean);
        break;
      case XtFamily::Temporal:
        report = report && (vf == XtFamily::Number || vf == XtFamily::Boolean);
        break;
      default:
        report = report && vf != XtFamily::Unclassified && vf != pf;
        break;
    }
  }
  if (!report) return;
  xt_push(ctx,
          fmt::format("{} tests {}.{} ({}) with IN against a list holding no {} value — "
                      "cross-type values are never equal, so this filters out every row.",
                      ctx.clause_label, t->node_type, pa->property, t->description(),
                      t->bare_name()),
          t->declared());
}

}  // namespace

std::string lint_literal_text(const Value& v) {
  if (!v.is_string()) return v.to_display_string();
  std::string_view s = v.as_str();
  // Count characters, not bytes: a cut never splits a UTF-8 sequence.
  std::size_t chars = 0;
  std::size_t cut = s.size();
  // Bytes of the form 10xxxxxx continue a character and are skipped. The cut falls on the first
  // byte of the 41st character, so a string of exactly 40 characters is shown whole and without
  // the ellipsis.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == 40) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == s.size()) return fmt::format("'{}'", s);
  return fmt::format("'{}…'", s.substr(0, cut));
}

// The note depends on what the operator does with values of different types: equality drops the
// row, an ordering gives null and so drops it too, and the operators left to the default hold for
// rows that have the value.
std::string cross_type_comparison_note(ComparisonOp op, std::string_view subject) {
  switch (op) {
    case ComparisonOp::Equals:
      return fmt::format("cross-type values are never equal, so this filters out every row that has {}.",
                         subject);
    case ComparisonOp::LessThan:
    case ComparisonOp::LessThanEq:
    case ComparisonOp::GreaterThan:
    case ComparisonOp::GreaterThanEq:
      return "a cross-type ordering comparison is null in openCypher, so this filters out every row.";
    default:
      return fmt::format("this matches every row that has {} (cross-type values are never equal).",
                         subject);
  }
}

// Both sides of AND, OR and XOR are checked on their own, and NOT is looked through. Predicate
// kinds without a branch here, EXISTS among them, add no notes.
void check_cross_type_condition(CrossTypeLintContext& ctx, const Predicate& condition) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Predicate::And> || std::is_same_v<K, Predicate::Or> ||
                      std::is_same_v<K, Predicate::Xor>) {
          check_cross_type_condition(ctx, *k.left);
          check_cross_type_condition(ctx, *k.right);
        } else if constexpr (std::is_same_v<K, Predicate::Not>) {
          check_cross_type_condition(ctx, *k.operand);
        } else if constexpr (std::is_same_v<K, Predicate::Comparison>) {
          xt_comparison(ctx, k);
        } else if constexpr (std::is_same_v<K, Predicate::StartsWith>) {
          xt_string_predicate(ctx, k.expr, "STARTS WITH");
        } else if constexpr (std::is_same_v<K, Predicate::EndsWith>) {
          xt_string_predicate(ctx, k.expr, "ENDS WITH");
        } else if constexpr (std::is_same_v<K, Predicate::Contains>) {
          xt_string_predicate(ctx, k.expr, "CONTAINS");
        } else if constexpr (std::is_same_v<K, Predicate::In>) {
          xt_in(ctx, k);
        }
      },
      condition.kind);
}

}  // namespace tovlex::cypher
