#include "engine/languages/cypher/planner/variable_collectors.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "engine/languages/cypher/ast/expression_text.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

void collect_matcher_variables(const PropertyMatcher& m, NameSet& out) {
  if (const auto* v = m.as<PropertyMatcher::EqualsVar>()) {
    out.insert(v->name);
  } else if (const auto* np = m.as<PropertyMatcher::EqualsNodeProp>()) {
    out.insert(np->var);
  } else if (const auto* ex = m.as<PropertyMatcher::EqualsExpr>()) {
    collect_expression_variables(ex->expr, out);
  }
}

void collect_properties(const std::optional<PropertyMatcherMap>& props, NameSet& out) {
  if (!props) return;
  for (const auto& [key, m] : *props) collect_matcher_variables(m, out);
}

const MatchClause* match_of(const Clause& c) {
  if (const auto* m = c.as<Clause::Match>()) return &m->clause;
  if (const auto* m = c.as<Clause::OptionalMatch>()) return &m->clause;
  return nullptr;
}

// The column names of the last RETURN of a body: alias, else the expression's text.
void add_last_return_columns(const CypherQuery& body, NameSet& out) {
  for (auto it = body.clauses.rbegin(); it != body.clauses.rend(); ++it) {
    if (const auto* r = it->as<Clause::Return>()) {
      for (const auto& item : r->clause.items) {
        out.insert(item.alias ? *item.alias : expression_to_text(item.expression));
      }
      return;
    }
  }
}

void add_projection_outputs(const std::vector<ReturnItem>& items, NameSet& out) {
  for (const auto& item : items) {
    if (const std::string* name = projection_output_name(item)) out.insert(*name);
  }
}

}  // namespace

const std::string* projection_output_name(const ReturnItem& item) {
  if (item.alias) return &*item.alias;
  if (const auto* v = item.expression.as<E::Variable>()) return &v->name;
  return nullptr;
}

void collect_expression_variables(const Expression& e, NameSet& out) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::PropertyAccess>) {
          out.insert(k.variable);
        } else if constexpr (std::is_same_v<K, E::Variable>) {
          out.insert(k.name);
        } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
          for (const auto& a : k.args) collect_expression_variables(a, out);
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          collect_expression_variables(*k.left, out);
          collect_expression_variables(*k.right, out);
        } else if constexpr (std::is_same_v<K, E::Negate> || std::is_same_v<K, E::IsNull> ||
                             std::is_same_v<K, E::IsNotNull>) {
          collect_expression_variables(*k.operand, out);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          collect_expression_variables(*k.expr, out);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          for (const auto& i : k.items) collect_expression_variables(i, out);
        } else if constexpr (std::is_same_v<K, E::Case>) {
          if (k.operand) collect_expression_variables(**k.operand, out);
          for (const auto& w : k.when_clauses) {
            if (const auto* p = std::get_if<Predicate>(&w.condition.kind)) {
              collect_predicate_variables(*p, out);
            } else {
              collect_expression_variables(std::get<Expression>(w.condition.kind), out);
            }
            collect_expression_variables(w.result, out);
          }
          if (k.else_expr) collect_expression_variables(**k.else_expr, out);
        } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
          collect_expression_variables(*k.list_expr, out);
          if (k.filter) collect_predicate_variables(**k.filter, out);
          if (k.map_expr) collect_expression_variables(**k.map_expr, out);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          collect_expression_variables(*k.expr, out);
          collect_expression_variables(*k.index, out);
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          collect_expression_variables(*k.expr, out);
          if (k.start) collect_expression_variables(**k.start, out);
          if (k.end) collect_expression_variables(**k.end, out);
        } else if constexpr (std::is_same_v<K, E::MapProjection>) {
          out.insert(k.variable);
          for (const auto& item : k.items) {
            if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.kind)) {
              collect_expression_variables(a->expr, out);
            }
          }
        } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
          for (const auto& entry : k.entries) collect_expression_variables(entry.value, out);
        } else if constexpr (std::is_same_v<K, E::QuantifiedList>) {
          collect_expression_variables(*k.list_expr, out);
          collect_predicate_variables(*k.filter, out);
        } else if constexpr (std::is_same_v<K, E::Reduce>) {
          collect_expression_variables(*k.init, out);
          collect_expression_variables(*k.list_expr, out);
          collect_expression_variables(*k.body, out);
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          collect_predicate_variables(*k.predicate, out);
        } else if constexpr (std::is_same_v<K, E::WindowFunction>) {
          for (const auto& p : k.partition_by) collect_expression_variables(p, out);
          for (const auto& o : k.order_by) collect_expression_variables(o.expression, out);
        } else if constexpr (std::is_same_v<K, E::CountSubquery>) {
          collect_pattern_variables(k.patterns, out);
          if (k.where_clause) collect_predicate_variables(**k.where_clause, out);
        }
        // Literal, Star, Parameter: nothing.
      },
      e.kind);
}

void collect_predicate_variables(const Predicate& p, NameSet& out) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::Comparison>) {
          collect_expression_variables(k.left, out);
          collect_expression_variables(k.right, out);
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          collect_expression_variables(k.expr, out);
          collect_expression_variables(k.pattern, out);
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          collect_expression_variables(k.expr, out);
          collect_expression_variables(k.list_expr, out);
        } else if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> ||
                             std::is_same_v<K, P::Xor>) {
          collect_predicate_variables(*k.left, out);
          collect_predicate_variables(*k.right, out);
        } else if constexpr (std::is_same_v<K, P::Not>) {
          collect_predicate_variables(*k.operand, out);
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull> ||
                             std::is_same_v<K, P::InLiteralSet>) {
          collect_expression_variables(k.expr, out);
        } else if constexpr (std::is_same_v<K, P::In>) {
          collect_expression_variables(k.expr, out);
          for (const auto& item : k.list) collect_expression_variables(item, out);
        } else if constexpr (std::is_same_v<K, P::Exists>) {
          collect_pattern_variables(k.patterns, out);
          if (k.where_clause) collect_predicate_variables(**k.where_clause, out);
        } else if constexpr (std::is_same_v<K, P::LabelCheck>) {
          out.insert(k.variable);
        }
      },
      p.kind);
}

void collect_pattern_variables(const std::vector<Pattern>& patterns, NameSet& out) {
  for (const auto& pattern : patterns) {
    for (const auto& el : pattern.elements) {
      if (const auto* n = el.node()) {
        if (n->variable) out.insert(*n->variable);
        collect_properties(n->properties, out);
      } else if (const auto* r = el.edge()) {
        if (r->variable) out.insert(*r->variable);
        collect_properties(r->properties, out);
      }
    }
  }
}

void collect_clause_read_variables(const Clause& c, NameSet& out) {
  if (const MatchClause* m = match_of(c)) {
    collect_pattern_variables(m->patterns, out);
    for (const auto& pa : m->path_assignments) out.insert(pa.variable);
    if (m->where_clause) collect_predicate_variables(m->where_clause->predicate, out);
  } else if (const auto* w = c.as<Clause::Where>()) {
    collect_predicate_variables(w->clause.predicate, out);
  } else if (const auto* f = c.as<Clause::Filter>()) {
    collect_predicate_variables(f->clause.predicate, out);
  } else if (const auto* r = c.as<Clause::Return>()) {
    for (const auto& item : r->clause.items) collect_expression_variables(item.expression, out);
    if (r->clause.having) collect_predicate_variables(*r->clause.having, out);
  } else if (const auto* wi = c.as<Clause::With>()) {
    for (const auto& item : wi->clause.items) collect_expression_variables(item.expression, out);
    if (wi->clause.where_clause) collect_predicate_variables(wi->clause.where_clause->predicate, out);
  } else if (const auto* o = c.as<Clause::OrderBy>()) {
    for (const auto& item : o->clause.items) collect_expression_variables(item.expression, out);
  } else if (const auto* s = c.as<Clause::Skip>()) {
    collect_expression_variables(s->clause.count, out);
  } else if (const auto* l = c.as<Clause::Limit>()) {
    collect_expression_variables(l->clause.count, out);
  } else if (const auto* u = c.as<Clause::Unwind>()) {
    collect_expression_variables(u->clause.expression, out);
  } else if (const auto* csv = c.as<Clause::LoadCsv>()) {
    collect_expression_variables(csv->clause.source, out);
    out.insert(csv->clause.variable);
  } else if (const auto* un = c.as<Clause::Union>()) {
    for (const auto& inner : un->clause.query->clauses) collect_clause_read_variables(inner, out);
  } else if (const auto* fe = c.as<Clause::Foreach>()) {
    collect_expression_variables(fe->list, out);
    out.insert(fe->variable);
    for (const auto& inner : fe->body) collect_clause_read_variables(inner, out);
  } else if (const auto* call = c.as<Clause::Call>()) {
    for (const auto& p : call->clause.parameters) collect_expression_variables(p.value, out);
  } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
    if (const auto* l = std::get_if<SubqueryImport::Legacy>(&sub->import.kind)) {
      out.insert(l->names.begin(), l->names.end());
    } else if (const auto* n = std::get_if<SubqueryImport::Named>(&sub->import.kind)) {
      out.insert(n->names.begin(), n->names.end());
    }
    add_last_return_columns(*sub->body, out);
    for (const auto& inner : sub->body->clauses) collect_clause_read_variables(inner, out);
  }
}

void collect_clause_bound_variables(const Clause& c, NameSet& out) {
  if (const MatchClause* m = match_of(c)) {
    for (const auto& pattern : m->patterns) {
      for (const auto& el : pattern.elements) {
        if (const auto* n = el.node(); n && n->variable) out.insert(*n->variable);
        if (const auto* r = el.edge(); r && r->variable) out.insert(*r->variable);
      }
    }
    for (const auto& pa : m->path_assignments) out.insert(pa.variable);
  } else if (const auto* r = c.as<Clause::Return>()) {
    add_projection_outputs(r->clause.items, out);
  } else if (const auto* w = c.as<Clause::With>()) {
    add_projection_outputs(w->clause.items, out);
  } else if (const auto* u = c.as<Clause::Unwind>()) {
    out.insert(u->clause.alias);
  } else if (const auto* csv = c.as<Clause::LoadCsv>()) {
    out.insert(csv->clause.variable);
  } else if (const auto* cr = c.as<Clause::Create>()) {
    for (const auto& pattern : cr->clause.patterns) {
      for (const auto& el : pattern.elements) {
        std::visit([&](const auto& x) { if (x.variable) out.insert(*x.variable); }, el.kind);
      }
    }
  } else if (const auto* me = c.as<Clause::Merge>()) {
    for (const auto& el : me->clause.pattern.elements) {
      std::visit([&](const auto& x) { if (x.variable) out.insert(*x.variable); }, el.kind);
    }
  } else if (const auto* call = c.as<Clause::Call>()) {
    for (const auto& y : call->clause.yield_items) out.insert(y.alias ? *y.alias : y.name);
  } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
    add_last_return_columns(*sub->body, out);
  }
}

void update_scope_after_clause(NameSet& scope, const Clause& c) {
  const auto* w = c.as<Clause::With>();
  if (w == nullptr) {
    collect_clause_bound_variables(c, scope);
    return;
  }
  bool star = std::any_of(w->clause.items.begin(), w->clause.items.end(),
                          [](const ReturnItem& i) { return i.expression.is<E::Star>(); });
  if (!star) scope.clear();
  add_projection_outputs(w->clause.items, scope);
}

bool match_properties_reference_any(const std::vector<std::string>& names, const Clause& c) {
  auto named = [&](const std::string& v) {
    return std::find(names.begin(), names.end(), v) != names.end();
  };
  auto props_reference = [&](const std::optional<PropertyMatcherMap>& props) {
    if (!props) return false;
    for (const auto& [key, m] : *props) {
      if (const auto* v = m.as<PropertyMatcher::EqualsVar>(); v && named(v->name)) return true;
      if (const auto* np = m.as<PropertyMatcher::EqualsNodeProp>(); np && named(np->var)) {
        return true;
      }
      if (const auto* ex = m.as<PropertyMatcher::EqualsExpr>()) {
        NameSet used;
        collect_expression_variables(ex->expr, used);
        for (const auto& n : names) {
          if (used.contains(n)) return true;
        }
      }
    }
    return false;
  };
  if (const MatchClause* m = match_of(c)) {
    for (const auto& pattern : m->patterns) {
      for (const auto& el : pattern.elements) {
        if (const auto* n = el.node(); n && props_reference(n->properties)) return true;
        if (const auto* r = el.edge(); r && props_reference(r->properties)) return true;
      }
    }
    return false;
  }
  if (const auto* u = c.as<Clause::Union>()) {
    for (const auto& inner : u->clause.query->clauses) {
      if (match_properties_reference_any(names, inner)) return true;
    }
  }
  return false;
}

}  // namespace tovlex::cypher
