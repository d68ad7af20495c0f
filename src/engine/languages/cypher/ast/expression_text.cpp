/*
 * Turns an expression into its column text by visiting the held kind and recursing into its
 * children. Argument lists, list items and partition keys go through join_texts, which calls back
 * into expression_to_text. Operators are written without parentheses and some sub-expressions
 * shrink to a fixed placeholder, so different trees can share one text. Because the text names a
 * column, changing even a space here renames columns.
 */
#include "engine/languages/cypher/ast/expression_text.h"

#include <fmt/format.h>

#include "engine/datatypes/format.h"

namespace tovlex::cypher {
namespace {

// A string prints bare, without quotes, so the literal 'n' and the variable n both read n. Kinds
// with no branch of their own take the value's display string.
std::string literal_text(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.as_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_float64()) return format_float_cypher(v.as_float64());
  if (v.is_string()) return std::string(v.as_str());
  return v.to_display_string();
}

// The operator's numeric value indexes the table, so the entries must stay in the declaration
// order of ComparisonOp; an operator added there without an entry here would read past the end.
std::string comparison_op_text(ComparisonOp op) {
  static constexpr std::string_view kOps[] = {"=", "<>", "<", "<=", ">", ">=", "=~"};
  return std::string(kOps[static_cast<int>(op)]);
}

// An empty list gives an empty string, so a call without arguments reads f() and an empty list
// literal reads [].
std::string join_texts(const std::vector<Expression>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += expression_to_text(items[i]);
  }
  return out;
}

}  // namespace

std::string expression_to_text(const Expression& e) {
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        using E = Expression;
        if constexpr (std::is_same_v<T, E::PropertyAccess>) {
          return k.variable + "." + k.property;
        } else if constexpr (std::is_same_v<T, E::Variable>) {
          return k.name;
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          return literal_text(k.value);
        } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
          return fmt::format("{}({}{})", k.name, k.distinct ? "DISTINCT " : "", join_texts(k.args));
        } else if constexpr (std::is_same_v<T, E::Add>) {
          // Operands are joined as they are: (a + b) * c and a + b * c both read a + b * c. The
          // grouping survives only in the tree.
          return expression_to_text(*k.left) + " + " + expression_to_text(*k.right);
        } else if constexpr (std::is_same_v<T, E::Subtract>) {
          return expression_to_text(*k.left) + " - " + expression_to_text(*k.right);
        } else if constexpr (std::is_same_v<T, E::Multiply>) {
          return expression_to_text(*k.left) + " * " + expression_to_text(*k.right);
        } else if constexpr (std::is_same_v<T, E::Divide>) {
          return expression_to_text(*k.left) + " / " + expression_to_text(*k.right);
        } else if constexpr (std::is_same_v<T, E::Modulo>) {
          return expression_to_text(*k.left) + " % " + expression_to_text(*k.right);
        } else if constexpr (std::is_same_v<T, E::Concat>) {
          return expression_to_text(*k.left) + " || " + expression_to_text(*k.right);
        } else if constexpr (std::is_same_v<T, E::Negate>) {
          return "-" + expression_to_text(*k.operand);
        } else if constexpr (std::is_same_v<T, E::Star>) {
          return "*";
        } else if constexpr (std::is_same_v<T, E::ListLiteral>) {
          return "[" + join_texts(k.items) + "]";
        } else if constexpr (std::is_same_v<T, E::Case>) {
          // Neither operand nor branches are shown, so every CASE has the same text.
          return "CASE";
        } else if constexpr (std::is_same_v<T, E::Parameter>) {
          return "$" + k.name;
        } else if constexpr (std::is_same_v<T, E::ListComprehension>) {
          std::string out = fmt::format("[{} IN {}", k.variable, expression_to_text(*k.list_expr));
          // The condition is replaced by dots while the mapped expression is written out: [x IN xs
          // WHERE ... | x.a]. Comprehensions that differ only in their conditions print alike.
          if (k.filter) out += " WHERE ...";
          if (k.map_expr) out += " | " + expression_to_text(**k.map_expr);
          return out + "]";
        } else if constexpr (std::is_same_v<T, E::IndexAccess>) {
          return expression_to_text(*k.expr) + "[" + expression_to_text(*k.index) + "]";
        } else if constexpr (std::is_same_v<T, E::ListSlice>) {
          // An absent bound prints as nothing, giving xs[1..] or xs[..3]. The first star opens the
          // optional, the second the Box inside it.
          return expression_to_text(*k.expr) + "[" +
                 (k.start ? expression_to_text(**k.start) : "") + ".." +
                 (k.end ? expression_to_text(**k.end) : "") + "]";
        } else if constexpr (std::is_same_v<T, E::MapProjection>) {
          std::string out = k.variable + " {";
          for (std::size_t i = 0; i < k.items.size(); ++i) {
            if (i) out += ", ";
            const auto& item = k.items[i].kind;
            // An item that is neither a property nor an alias prints as .*, so a new item kind
            // needs its own branch before that.
            if (const auto* p = std::get_if<MapProjectionItem::Property>(&item)) out += "." + p->name;
            else if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item))
              out += a->key + ": " + expression_to_text(a->expr);
            else out += ".*";
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return expression_to_text(*k.operand) + " IS NULL";
        } else if constexpr (std::is_same_v<T, E::IsNotNull>) {
          return expression_to_text(*k.operand) + " IS NOT NULL";
        } else if constexpr (std::is_same_v<T, E::MapLiteral>) {
          std::string out = "{";
          for (std::size_t i = 0; i < k.entries.size(); ++i) {
            if (i) out += ", ";
            out += k.entries[i].key + ": " + expression_to_text(k.entries[i].value);
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, E::QuantifiedList>) {
          // Looked up by the quantifier's numeric value, so the entries must follow the
          // declaration order of ListQuantifier.
          static constexpr std::string_view kQ[] = {"any", "all", "none", "single"};
          return fmt::format("{}({} IN {} WHERE ...)", kQ[static_cast<int>(k.quantifier)],
                             k.variable, expression_to_text(*k.list_expr));
        } else if constexpr (std::is_same_v<T, E::Reduce>) {
          return fmt::format("reduce({} = ..., {} IN {} | ...)", k.accumulator, k.variable,
                             expression_to_text(*k.list_expr));
        } else if constexpr (std::is_same_v<T, E::PredicateExpr>) {
          // A condition used as a value spells out comparisons, the three string tests and label
          // checks; any other condition, AND and OR included, reads predicate(...).
          const Predicate& p = *k.predicate;
          if (const auto* c = p.as<Predicate::Comparison>()) {
            return expression_to_text(c->left) + " " + comparison_op_text(c->op) + " " +
                   expression_to_text(c->right);
          }
          if (const auto* s = p.as<Predicate::StartsWith>()) {
            return expression_to_text(s->expr) + " STARTS WITH " + expression_to_text(s->pattern);
          }
          if (const auto* s = p.as<Predicate::EndsWith>()) {
            return expression_to_text(s->expr) + " ENDS WITH " + expression_to_text(s->pattern);
          }
          if (const auto* s = p.as<Predicate::Contains>()) {
            return expression_to_text(s->expr) + " CONTAINS " + expression_to_text(s->pattern);
          }
          if (const auto* l = p.as<Predicate::LabelCheck>()) return l->variable + ":" + l->label;
          return "predicate(...)";
        } else if constexpr (std::is_same_v<T, E::ExprPropertyAccess>) {
          return expression_to_text(*k.expr) + "." + k.property;
        } else if constexpr (std::is_same_v<T, E::WindowFunction>) {
          std::string out = k.name + "() OVER (";
          if (!k.partition_by.empty()) out += "PARTITION BY " + join_texts(k.partition_by);
          // The separating space is written only when both parts are there: row_number() OVER
          // (PARTITION BY n.a ORDER BY n.b DESC), but OVER (ORDER BY n.b) without a leading space.
          if (!k.partition_by.empty() && !k.order_by.empty()) out += " ";
          if (!k.order_by.empty()) {
            out += "ORDER BY ";
            for (std::size_t i = 0; i < k.order_by.size(); ++i) {
              if (i) out += ", ";
              out += expression_to_text(k.order_by[i].expression);
              if (!k.order_by[i].ascending) out += " DESC";
            }
          }
          return out + ")";
        } else {
          // Every kind without a branch above lands here, so a kind newly added to the variant
          // still compiles and prints as count{...}.
          return "count{...}";
        }
      },
      e.kind);
}

}  // namespace tovlex::cypher
