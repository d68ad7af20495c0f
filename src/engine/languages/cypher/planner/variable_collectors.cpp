/*
 * Gathers the variable names that Cypher clauses read or bind, and keeps track of which names are
 * in scope from one clause to the next. The clause-level functions pick out the patterns,
 * predicates and expressions of a clause and hand them to one recursive walker, whose expression
 * and predicate steps call each other. Names are inserted into a set the caller owns, so results
 * of several calls add up; the exception is the scope update, which first empties the set at a
 * WITH without a star. That update must be given the clauses in query order, because each step
 * builds on the scope left by the one before.
 */
#include "engine/languages/cypher/planner/variable_collectors.h"

#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "engine/languages/cypher/ast/expression_text.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// The column names of the last RETURN of a body: alias, else the expression's text.
void add_last_return_columns(const CypherQuery& body, NameSet& out) {
  // Scans backwards and stops at the first RETURN met, so earlier ones are ignored. Just the
  // body's own clauses are looked at: a RETURN inside a UNION's query is not found, and a body
  // without a RETURN adds nothing.
  for (auto it = body.clauses.rbegin(); it != body.clauses.rend(); ++it) {
    if (const auto* r = it->as<Clause::Return>()) {
      for (const auto& item : r->clause.items) {
        // An unaliased item such as b.age still yields a name here, its text, whereas
        // projection_output_name gives null for it.
        out.insert(item.alias ? *item.alias : expression_to_text(item.expression));
      }
      return;
    }
  }
}

// Items without an output name are skipped: WITH a, b.age, c AS d adds a and d.
void add_projection_outputs(const std::vector<ReturnItem>& items, NameSet& out) {
  for (const auto& item : items) {
    if (const std::string* name = projection_output_name(item)) out.insert(*name);
  }
}

}  // namespace

// The result points into `c`, so it must not outlive the clause. A match fused with an aggregate
// is a different clause kind and gives null here; closing_with returns its match part instead.
const MatchClause* match_clause_of(const Clause& c) {
  if (const auto* m = c.as<Clause::Match>()) return &m->clause;
  if (const auto* m = c.as<Clause::OptionalMatch>()) return &m->clause;
  return nullptr;
}

// The alias wins over the variable's own name: n AS m gives m, plain n gives n, and an unaliased
// n.age gives null. The pointer refers to storage inside `item`.
const std::string* projection_output_name(const ReturnItem& item) {
  if (item.alias) return &*item.alias;
  if (const auto* v = item.expression.as<E::Variable>()) return &v->name;
  return nullptr;
}

namespace {

// One walker for both collectors. With `free_only` the names that a list comprehension, a
// quantifier or reduce binds for its own inner expressions are left out of what those inner
// expressions read; without it every name met is kept.
struct VariableWalker {
  // Borrowed from the caller and not cleared. A nested walker made by `scoped` writes to a local
  // set instead.
  NameSet& out;
  bool free_only;

  // Walks `inner` into a set of its own and drops the names bound around it.
  template <class F>
  void scoped(std::initializer_list<const std::string*> bound, F&& inner) {
    // With free_only off, the inner expressions write straight to `out`, so a bound name is kept
    // when they read it. For [x IN xs WHERE x > y | x] this mode collects xs, x and y, and
    // free_only collects xs and y.
    if (!free_only) {
      inner(*this);
      return;
    }
    // The separate set protects an outer variable of the same name. In x + size([x IN xs | x]) the
    // first x is already in `out`; erasing the bound x from `out` itself would lose that real
    // read.
    NameSet local;
    // The nested walker keeps free_only on, so a comprehension inside another drops its own names
    // first and the outer level then drops its own from what is left.
    VariableWalker nested{local, true};
    inner(nested);
    for (const std::string* name : bound) local.erase(*name);
    out.merge(local);
  }

  // Matcher kinds other than these three add no names. For a comparison with another node's
  // property it is the node's variable that is recorded, not the property.
  void matcher(const PropertyMatcher& m) {
    if (const auto* v = m.as<PropertyMatcher::EqualsVar>()) {
      out.insert(v->name);
    } else if (const auto* np = m.as<PropertyMatcher::EqualsNodeProp>()) {
      out.insert(np->var);
    } else if (const auto* ex = m.as<PropertyMatcher::EqualsExpr>()) {
      expr(ex->expr);
    }
  }

  void properties(const std::optional<PropertyMatcherMap>& props) {
    if (!props) return;
    for (const auto& [key, m] : *props) matcher(m);
  }

  void patterns(const std::vector<Pattern>& ps) {
    for (const auto& pattern : ps) {
      for (const auto& el : pattern.elements) element(el);
    }
  }

  // Adds the element's own variable as well as what its property map reads, so callers get names
  // the pattern introduces mixed with names it refers to. collect_pattern_map_reads gives the
  // second group alone.
  void element(const PatternElement& el) {
    if (const auto* n = el.node()) {
      if (n->variable) out.insert(*n->variable);
      properties(n->properties);
    } else if (const auto* r = el.edge()) {
      if (r->variable) out.insert(*r->variable);
      properties(r->properties);
    }
  }

  // Dispatches on the expression kind at compile time. A kind without a branch compiles and adds
  // nothing, so a new kind that holds names or subexpressions needs its own branch here, or its
  // reads go missing without an error.
  void expr(const Expression& e) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, E::PropertyAccess>) {
            out.insert(k.variable);
          } else if constexpr (std::is_same_v<K, E::Variable>) {
            out.insert(k.name);
          } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
            for (const auto& a : k.args) expr(a);
          } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                               std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                               std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
            expr(*k.left);
            expr(*k.right);
          } else if constexpr (std::is_same_v<K, E::Negate> || std::is_same_v<K, E::IsNull> ||
                               std::is_same_v<K, E::IsNotNull>) {
            expr(*k.operand);
          } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
            expr(*k.expr);
          } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
            for (const auto& i : k.items) expr(i);
          } else if constexpr (std::is_same_v<K, E::Case>) {
            // The operand is there in the form CASE x WHEN 1 and absent in CASE WHEN x > 1. Each
            // condition is accordingly held as a predicate or as an expression, and both are
            // walked.
            if (k.operand) expr(**k.operand);
            for (const auto& w : k.when_clauses) {
              if (const auto* p = std::get_if<Predicate>(&w.condition.kind)) {
                pred(*p);
              } else {
                expr(std::get<Expression>(w.condition.kind));
              }
              expr(w.result);
            }
            if (k.else_expr) expr(**k.else_expr);
          } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
            // The list is walked outside the scope because it is evaluated before the variable is
            // bound. In [x IN x | x + 1] the x after IN is an outer variable and stays in the free
            // set.
            expr(*k.list_expr);
            scoped({&k.variable}, [&](VariableWalker& w) {
              if (k.filter) w.pred(**k.filter);
              if (k.map_expr) w.expr(**k.map_expr);
            });
          } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
            expr(*k.expr);
            expr(*k.index);
          } else if constexpr (std::is_same_v<K, E::ListSlice>) {
            expr(*k.expr);
            if (k.start) expr(**k.start);
            if (k.end) expr(**k.end);
          } else if constexpr (std::is_same_v<K, E::MapProjection>) {
            // The projected variable is itself read. Of the items, just the aliased ones carry an
            // expression to walk.
            out.insert(k.variable);
            for (const auto& item : k.items) {
              if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.kind)) expr(a->expr);
            }
          } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
            for (const auto& entry : k.entries) expr(entry.value);
          } else if constexpr (std::is_same_v<K, E::QuantifiedList>) {
            expr(*k.list_expr);
            scoped({&k.variable}, [&](VariableWalker& w) { w.pred(*k.filter); });
          } else if constexpr (std::is_same_v<K, E::Reduce>) {
            // The start value and the list are read outside the scope, the body inside it. For
            // reduce(acc = s, x IN xs | acc + x * k) the free names are s, xs and k.
            expr(*k.init);
            expr(*k.list_expr);
            scoped({&k.accumulator, &k.variable}, [&](VariableWalker& w) { w.expr(*k.body); });
          } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
            pred(*k.predicate);
          } else if constexpr (std::is_same_v<K, E::WindowFunction>) {
            for (const auto& p : k.partition_by) expr(p);
            for (const auto& o : k.order_by) expr(o.expression);
          } else if constexpr (std::is_same_v<K, E::CountSubquery>) {
            // Pattern variables are added even with free_only on, since the walker has no record
            // of which ones were bound outside the subquery. Names introduced by the subquery's
            // own pattern are therefore reported too.
            patterns(k.patterns);
            if (k.where_clause) pred(**k.where_clause);
          }
          // Literal, Star, Parameter: nothing.
        },
        e.kind);
  }

  // Counterpart of `expr` for predicates, with the same rule: a kind without a branch adds
  // nothing, so a new kind needs one.
  void pred(const Predicate& p) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, P::Comparison>) {
            expr(k.left);
            expr(k.right);
          } else if constexpr (std::is_same_v<K, P::StartsWith> ||
                               std::is_same_v<K, P::EndsWith> || std::is_same_v<K, P::Contains>) {
            expr(k.expr);
            expr(k.pattern);
          } else if constexpr (std::is_same_v<K, P::InExpression>) {
            expr(k.expr);
            expr(k.list_expr);
          } else if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> ||
                               std::is_same_v<K, P::Xor>) {
            pred(*k.left);
            pred(*k.right);
          } else if constexpr (std::is_same_v<K, P::Not>) {
            // The literal set in the next branch holds no variables, so the tested expression is
            // all there is to walk; a plain IN list can hold arbitrary expressions and has its
            // items walked.
            pred(*k.operand);
          } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull> ||
                               std::is_same_v<K, P::InLiteralSet>) {
            expr(k.expr);
          } else if constexpr (std::is_same_v<K, P::In>) {
            expr(k.expr);
            for (const auto& item : k.list) expr(item);
          } else if constexpr (std::is_same_v<K, P::Exists>) {
            // As with a counting subquery, the pattern's variables are added without scoping,
            // whether they come from outside or are new.
            patterns(k.patterns);
            if (k.where_clause) pred(**k.where_clause);
          } else if constexpr (std::is_same_v<K, P::LabelCheck>) {
            out.insert(k.variable);
          }
        },
        p.kind);
  }
};

// The names a CREATE or MERGE pattern reads: the nodes it joins (bound before, or made by it;
// its relationships are always new) and what its property maps read.
void add_create_pattern_reads(const CreatePattern& pattern, NameSet& out) {
  for (const CreateElement& element : pattern.elements) {
    std::visit(
        [&](const auto& x) {
          // A relationship's variable is passed over here but its properties are still walked:
          // CREATE (a)-[r:KNOWS {since: y}]->(b) adds a, b and y.
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, CreateNodePattern>) {
            if (x.variable) out.insert(*x.variable);
          }
          for (const PropertyEntry& entry : x.properties) VariableWalker{out, false}.expr(entry.value);
        },
        element.kind);
  }
}

void add_set_item_reads(const SetItem& item, NameSet& out) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The target counts as a read in each kind of item, since the entity must exist before it
        // can be changed. Kinds without a value expression, which match neither branch below, add
        // nothing more.
        out.insert(k.variable);
        if constexpr (std::is_same_v<K, SetItem::Property>) {
          // An index inside the target path is an expression too: SET n.a[i] = v reads n, i and v.
          for (const SetPathStep& step : k.path) {
            if (const auto* i = std::get_if<SetPathStep::Index>(&step.kind)) VariableWalker{out, false}.expr(i->index);
          }
          VariableWalker{out, false}.expr(k.expression);
        } else if constexpr (std::is_same_v<K, SetItem::Map>) {
          VariableWalker{out, false}.expr(k.expression);
        }
      },
      item.kind);
}

}  // namespace

// Keeps names bound inside comprehensions, quantifiers and reduce when their inner expressions
// read them, so the result can hold more than the expression needs from outside. Use
// collect_free_expression_variables when that difference matters.
void collect_expression_variables(const Expression& e, NameSet& out) {
  VariableWalker{out, false}.expr(e);
}

// For [x IN xs | x + k] adds xs and k, where collect_expression_variables adds x as well.
void collect_free_expression_variables(const Expression& e, NameSet& out) {
  VariableWalker{out, true}.expr(e);
}

void collect_predicate_variables(const Predicate& p, NameSet& out) {
  VariableWalker{out, false}.pred(p);
}

void collect_pattern_variables(const std::vector<Pattern>& patterns, NameSet& out) {
  VariableWalker{out, false}.patterns(patterns);
}

void collect_pattern_element_variables(const PatternElement& element, NameSet& out) {
  VariableWalker{out, false}.element(element);
}

// The result is a wide set of names the clause mentions, not strictly those it needs from earlier
// clauses: variables that a MATCH, LOAD CSV or FOREACH introduces are included. A caller that
// wants outside names must subtract the bound ones itself.
void collect_clause_read_variables(const Clause& c, NameSet& out) {
  if (const MatchClause* m = match_clause_of(c)) {
    collect_pattern_variables(m->patterns, out);
    for (const auto& pa : m->path_assignments) out.insert(pa.variable);
    if (m->where_clause) collect_predicate_variables(m->where_clause->predicate, out);
  } else if (const auto* w = c.as<Clause::Where>()) {
    collect_predicate_variables(w->clause.predicate, out);
  } else if (const auto* f = c.as<Clause::Filter>()) {
    collect_predicate_variables(f->clause.predicate, out);
  } else if (const auto* r = c.as<Clause::Return>()) {
    // Aliases are left out because they are outputs, not reads: RETURN a.x AS y adds a.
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
    // The loop variable and whatever the body binds are not removed afterwards, so they stay in
    // the result next to the outer names.
    collect_expression_variables(fe->list, out);
    out.insert(fe->variable);
    for (const auto& inner : fe->body) collect_clause_read_variables(inner, out);
  } else if (const auto* call = c.as<Clause::Call>()) {
    for (const auto& p : call->clause.parameters) collect_expression_variables(p.value, out);
  } else if (const auto* cr = c.as<Clause::Create>()) {
    for (const auto& pattern : cr->clause.patterns) add_create_pattern_reads(pattern, out);
  } else if (const auto* me = c.as<Clause::Merge>()) {
    add_create_pattern_reads(me->clause.pattern, out);
    // Both action lists are optional and have the same type, so one loop over their addresses
    // handles them. The test on *items skips a MERGE without that action.
    for (const auto* items : {&me->clause.on_create, &me->clause.on_match}) {
      if (*items) {
        for (const SetItem& item : **items) add_set_item_reads(item, out);
      }
    }
  } else if (const auto* set = c.as<Clause::Set>()) {
    for (const SetItem& item : set->clause.items) add_set_item_reads(item, out);
  } else if (const auto* del = c.as<Clause::Delete>()) {
    for (const auto& e : del->clause.expressions) collect_expression_variables(e, out);
  } else if (const auto* rm = c.as<Clause::Remove>()) {
    for (const RemoveItem& item : rm->clause.items) {
      std::visit([&](const auto& k) { out.insert(k.variable); }, item.kind);
    }
  } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
    // Names from an explicit import list count as reads even if the body does not use them. For
    // other import forms, outer names are still picked up by the walk through the body below.
    if (const auto* l = std::get_if<SubqueryImport::Legacy>(&sub->import.kind)) {
      out.insert(l->names.begin(), l->names.end());
    } else if (const auto* n = std::get_if<SubqueryImport::Named>(&sub->import.kind)) {
      out.insert(n->names.begin(), n->names.end());
    }
    // The subquery's result columns are counted here too, and collect_clause_bound_variables adds
    // the same columns as bound names.
    add_last_return_columns(*sub->body, out);
    for (const auto& inner : sub->body->clauses) collect_clause_read_variables(inner, out);
  }
}

// Adds the names a clause makes available to later ones. Nothing is added for FOREACH or UNION, so
// their inner names do not leak out. Nothing is removed either: that a WITH hides earlier names is
// handled in update_scope_after_clause.
void collect_clause_bound_variables(const Clause& c, NameSet& out) {
  if (const MatchClause* m = match_clause_of(c)) {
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
  } else if (const auto* f = c.as<Clause::FusedMatchWithAggregate>()) {
    add_projection_outputs(f->with_clause.items, out);
  } else if (const auto* f = c.as<Clause::FusedOptionalMatchAggregate>()) {
    add_projection_outputs(f->with_clause.items, out);
  } else if (const auto* u = c.as<Clause::Unwind>()) {
    out.insert(u->clause.alias);
  } else if (const auto* csv = c.as<Clause::LoadCsv>()) {
    out.insert(csv->clause.variable);
  } else if (const auto* cr = c.as<Clause::Create>()) {
    for (const auto& pattern : cr->clause.patterns) {
      for (const auto& el : pattern.elements) {
        // Unlike the read side, this takes relationship variables as well as node variables,
        // because a created relationship can be used by later clauses.
        std::visit([&](const auto& x) { if (x.variable) out.insert(*x.variable); }, el.kind);
      }
    }
  } else if (const auto* me = c.as<Clause::Merge>()) {
    for (const auto& el : me->clause.pattern.elements) {
      std::visit([&](const auto& x) { if (x.variable) out.insert(*x.variable); }, el.kind);
    }
  } else if (const auto* call = c.as<Clause::Call>()) {
    // YIELD a AS b binds b alone; YIELD a binds a.
    for (const auto& y : call->clause.yield_items) out.insert(y.alias ? *y.alias : y.name);
  } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
    add_last_return_columns(*sub->body, out);
  }
}

// Treats a projection and the ORDER BY, SKIP and LIMIT clauses right after it as one unit. `j`
// must be a valid index. With WITH, ORDER BY, LIMIT, MATCH and j = 0, clauses 0 to 2 are read and
// the walk stops at the MATCH; a later LIMIT behind that MATCH is not reached.
void collect_projection_tail_read_variables(const std::vector<Clause>& clauses, std::size_t j,
                                            NameSet& out) {
  collect_clause_read_variables(clauses[j], out);
  for (std::size_t k = j + 1; k < clauses.size(); ++k) {
    if (!clauses[k].is<Clause::OrderBy>() && !clauses[k].is<Clause::Skip>() &&
        !clauses[k].is<Clause::Limit>()) {
      break;
    }
    collect_clause_read_variables(clauses[k], out);
  }
}

namespace {

// The WITH a clause ends in, and the match before it when the clause is a match fused with
// the WITH that groups its rows.
std::pair<const WithClause*, const MatchClause*> closing_with(const Clause& c) {
  // The match pointer is null for a plain WITH, and both are null for a clause that does not end
  // in one. The pointers refer into `c`.
  if (const auto* w = c.as<Clause::With>()) return {&w->clause, nullptr};
  if (const auto* f = c.as<Clause::FusedMatchWithAggregate>()) return {&f->with_clause, &f->match_clause};
  if (const auto* f = c.as<Clause::FusedOptionalMatchAggregate>()) {
    return {&f->with_clause, &f->match_clause};
  }
  return {nullptr, nullptr};
}

}  // namespace

// Turns the scope before `c` into the scope after it. From {a, b}, WITH a, count(b) AS c leaves
// {a, c}, and WITH *, 1 AS d leaves {a, b, d}. A clause that does not end in a WITH just adds its
// bound names.
void update_scope_after_clause(NameSet& scope, const Clause& c) {
  const auto [with, matched] = closing_with(c);
  if (with == nullptr) {
    collect_clause_bound_variables(c, scope);
    return;
  }
  bool star = std::any_of(with->items.begin(), with->items.end(),
                          [](const ReturnItem& i) { return i.expression.is<E::Star>(); });
  // Clearing has to come before the outputs are added at the end. A variable passed through, such
  // as a in WITH a, survives because it is added again as an output.
  if (!star) {
    scope.clear();
  } else if (matched != nullptr) {
    // A star after a fused match also passes on what that match binds. With a plain WITH * those
    // names are in the scope already, from the separate MATCH clause; here the match is part of
    // this same clause, so they must be added now.
    for (const auto& pattern : matched->patterns) {
      for (const auto& el : pattern.elements) {
        if (const auto* n = el.node(); n && n->variable) scope.insert(*n->variable);
        if (const auto* r = el.edge(); r && r->variable) scope.insert(*r->variable);
      }
    }
    for (const auto& pa : matched->path_assignments) scope.insert(pa.variable);
  }
  add_projection_outputs(with->items, scope);
}

// Gives what the property maps need from elsewhere, without the variables of the elements
// themselves. For (b {id: a.id, tags: [x IN xs | x]}) it adds a and xs, but not b or x.
void collect_pattern_map_reads(const std::vector<PatternElement>& elements, NameSet& out) {
  auto entries = [&](const std::optional<PropertyMatcherMap>& props) {
    if (!props) return;
    for (const auto& [key, m] : *props) {
      if (const auto* v = m.as<PropertyMatcher::EqualsVar>()) out.insert(v->name);
      if (const auto* np = m.as<PropertyMatcher::EqualsNodeProp>()) out.insert(np->var);
      if (const auto* ex = m.as<PropertyMatcher::EqualsExpr>()) collect_free_expression_variables(ex->expr, out);
    }
  };
  for (const PatternElement& el : elements) {
    if (const NodePattern* n = el.node()) entries(n->properties);
    if (const EdgePattern* r = el.edge()) entries(r->properties);
  }
}

// Looks at the property maps of a match and not at its WHERE. An empty `names` gives false, as
// does a clause that is neither a match nor a union.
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
        // Uses the collector that keeps inner bound names, so the answer leans towards true: with
        // names {x}, the map {tags: [x IN xs | x]} counts as a reference although that x is local
        // to the comprehension.
        collect_expression_variables(ex->expr, used);
        for (const auto& n : names) {
          if (used.contains(n)) return true;
        }
      }
    }
    return false;
  };
  if (const MatchClause* m = match_clause_of(c)) {
    for (const auto& pattern : m->patterns) {
      for (const auto& el : pattern.elements) {
        if (const auto* n = el.node(); n && props_reference(n->properties)) return true;
        if (const auto* r = el.edge(); r && props_reference(r->properties)) return true;
      }
    }
    return false;
  }
  // A union is searched through its nested query, and the recursion also covers unions inside that
  // query.
  if (const auto* u = c.as<Clause::Union>()) {
    for (const auto& inner : u->clause.query->clauses) {
      if (match_properties_reference_any(names, inner)) return true;
    }
  }
  return false;
}

}  // namespace tovlex::cypher
