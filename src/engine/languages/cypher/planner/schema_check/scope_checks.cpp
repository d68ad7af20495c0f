/*
 * Checks that each variable a statement reads is bound at the point where it is read, and that new
 * names do not clash with those a subquery imports or returns. validate_query_semantics starts
 * validate_walk with an empty scope; the walk goes through the clauses in order, checks what each
 * one reads and then adds or replaces the names it leaves visible. Expressions and predicates are
 * checked by two functions that call each other and copy the scope wherever a construct binds a
 * local name. CALL bodies, UNION branches and FOREACH bodies get a walk of their own with their
 * own starting scope. The first violation is thrown as a SchemaError.
 */
#include "engine/languages/cypher/planner/schema_check/scope_checks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/ast/output_columns.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/schema_check/node_type_checks.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/with_boundary.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// Name clashes, repeated imports and ORDER BY refusals are raised through here as well, so the
// kind UndefinedVariable does not always mean that a name is missing.
SchemaError undefined(std::string message) {
  return SchemaError(SchemaErrorKind::UndefinedVariable, std::move(message));
}

// Adds node and relationship variables only; path variables are added by validate_walk, which
// first checks them against the imported names. A name that is already bound stays as it is, since
// the pattern then refers to the bound element.
void add_pattern_element_variables(const std::vector<Pattern>& patterns, NameSet& scope) {
  for (const auto& p : patterns) {
    for (const auto& el : p.elements) {
      if (const auto* n = el.node(); n && n->variable) scope.insert(*n->variable);
      if (const auto* r = el.edge(); r && r->variable) scope.insert(*r->variable);
    }
  }
}

void add_create_pattern_variables(const CreatePattern& p, NameSet& scope) {
  for (const auto& el : p.elements) {
    // The generic lambda is compiled for each kind of create element, so a new kind must also have
    // an optional variable member.
    std::visit([&](const auto& x) { if (x.variable) scope.insert(*x.variable); }, el.kind);
  }
}

// Checks all values against one fixed scope, so the order of the elements plays no part. MERGE
// uses this; CREATE goes through check_create_path_in_order instead.
void check_create_pattern_values(const CreatePattern& p, const NameSet& scope) {
  for (const auto& el : p.elements) {
    std::visit(
        [&](const auto& x) {
          for (const auto& entry : x.properties) check_expression_scope(entry.value, scope);
        },
        el.kind);
  }
}

// Declared ahead because the expression, predicate and pattern versions call one another: an
// expression can hold a predicate, and either can hold patterns.
bool predicate_reads_whole(const Predicate& p, const std::string& name);
bool expression_reads_whole(const Expression& e, const std::string& name);

// A pattern of a COUNT { } or EXISTS { } that names the variable matches it by identity and
// ends, so it reads it whole; so does a property value of the pattern that reads it whole.
bool patterns_read_whole(const std::vector<Pattern>& patterns, const std::string& name) {
  for (const auto& p : patterns) {
    for (const auto& el : p.elements) {
      // An element without a variable holds an empty optional, which never equals a string, so
      // anonymous nodes and relationships do not match.
      if (const auto* n = el.node(); n && n->variable == name) return true;
      if (const auto* r = el.edge(); r && r->variable == name) return true;
    }
    // The visitor has no way to stop the walk, so the result is gathered in a flag; once it is
    // set, the later calls skip the costly descent.
    bool found = false;
    for_each_pattern_property_matcher(p, [&](const PropertyMatcher& m) {
      if (const auto* v = m.as<PropertyMatcher::EqualsVar>(); v && v->name == name) found = true;
      if (const auto* x = m.as<PropertyMatcher::EqualsExpr>()) {
        found = found || expression_reads_whole(x->expr, name);
      }
    });
    if (found) return true;
  }
  return false;
}

// Whether `e` reads the variable other than as name.key, type(name) or properties(name).
bool expression_reads_whole(const Expression& e, const std::string& name) {
  if (const auto* v = e.as<E::Variable>()) return v->name == name;
  // For the variable r: r.key ends here with false, type(r) and properties(r) return false below,
  // and a bare r or a map projection of r counts as whole. A list such as [type(r), r] is decided
  // by its children, so it reads r whole.
  if (e.is<E::PropertyAccess>()) return false;
  if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && f->args.size() == 1) {
    const auto* arg = f->args.front().as<E::Variable>();
    const std::string fn = normalised_function_name(f->name);
    if (arg != nullptr && arg->name == name && (fn == "type" || fn == "properties")) return false;
  }
  if (const auto* mp = e.as<E::MapProjection>(); mp != nullptr && mp->variable == name) return true;
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& x) { found = found || expression_reads_whole(x, name); },
      [&](const Predicate& x) { found = found || predicate_reads_whole(x, name); },
      [&](const std::vector<Pattern>& x) { found = found || patterns_read_whole(x, name); });
  return found;
}

bool predicate_reads_whole(const Predicate& p, const std::string& name) {
  if (const auto* l = p.as<P::LabelCheck>()) return l->variable == name;
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& x) { found = found || expression_reads_whole(x, name); },
      [&](const Predicate& x) { found = found || predicate_reads_whole(x, name); },
      [&](const std::vector<Pattern>& x) { found = found || patterns_read_whole(x, name); });
  return found;
}

// A CREATE path writes its elements in path order, and each reads only what is written by
// then: the variables bound before the clause and its earlier elements (of this path and of
// the patterns before it). A relationship is stored once both its ends are, so the node it
// leads to reads only its type and properties, which are known by then.
void check_create_path_in_order(const CreatePattern& p, NameSet& scope) {
  // Points at the name of the relationship just passed, until the node it leads to has been
  // checked. In (a)-[r:R]->(b {x: r}) the value is refused, while {x: r.k} passes. In
  // (a)-[r:R]->(b)-[:S]->(c {x: r}) it passes too, because b has cleared the pointer.
  const std::string* pending_relationship = nullptr;
  for (const auto& el : p.elements) {
    if (const auto* node = std::get_if<CreateNodePattern>(&el.kind)) {
      for (const auto& entry : node->properties) {
        check_expression_scope(entry.value, scope);
        if (pending_relationship != nullptr &&
            expression_reads_whole(entry.value, *pending_relationship)) {
          throw undefined(fmt::format(
              "CREATE reads the relationship '{0}' whole in the node it leads to, before '{0}' "
              "is stored: that node can read only type({0}), properties({0}) or {0}.key. Read "
              "the relationship itself in a later pattern or clause.",
              *pending_relationship));
        }
      }
      // Added only after the node's own values are checked, so (a {x: a.y}) is refused unless a
      // was bound earlier. Relationships follow the same order below.
      if (node->variable) scope.insert(*node->variable);
      pending_relationship = nullptr;
    } else if (const auto* edge = std::get_if<CreateEdgePattern>(&el.kind)) {
      for (const auto& entry : edge->properties) check_expression_scope(entry.value, scope);
      if (edge->variable) {
        scope.insert(*edge->variable);
        pending_relationship = &*edge->variable;
      }
    }
  }
}

bool is_star(const ReturnItem& item) { return item.expression.is<E::Star>(); }

// The items of one RETURN or WITH. The OVER clause of a window item may also name the column of
// a window item of the same clause: the window values are set one item after another, so an
// earlier one reads its value and a later one reads null.
void check_projection_items_scope(const std::vector<ReturnItem>& items, const NameSet& scope) {
  NameSet with_windows;
  for (const auto& item : items) {
    // with_windows stays empty until the first aliased window item, and that emptiness is tested
    // again below. All window aliases are gathered before any item is checked, so an OVER clause
    // may name a column that stands later in the list.
    if (item.alias && item.expression.is<E::WindowFunction>()) {
      if (with_windows.empty()) with_windows = scope;
      with_windows.insert(*item.alias);
    }
  }
  for (const auto& item : items) {
    // Other items keep the plain scope: in RETURN row_number() OVER (ORDER BY n.x) AS a, a + 1 the
    // second item is refused unless a was bound before the RETURN.
    const bool window = item.expression.is<E::WindowFunction>() && !with_windows.empty();
    check_expression_scope(item.expression, window ? with_windows : scope);
  }
}

std::string join_names(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

// Built by an aggregating RETURN; lives while ORDER BY, SKIP and LIMIT follow.
struct AggregateOrderContext {
  // Holds the names a sort key may read. RETURN n.city AS c, count(*) AS k gives {c, k, n} here,
  // since n is read by a non-aggregate item, but only {c, k} in projected_columns, which serves
  // the error messages.
  NameSet grouping_names;
  std::vector<std::string> projected_columns;
  // Keyed like the aggregate values themselves: two aggregates that print alike stay apart.
  std::map<std::string, std::optional<std::string>> aggregate_aliases;

  // Empty when no column has a usable name, so the message can put its full stop straight after
  // the suffix.
  std::string suffix() const {
    if (projected_columns.empty()) return {};
    return fmt::format(", or order by a projected column ({})", join_names(projected_columns));
  }
};

AggregateOrderContext build_aggregate_context(const std::vector<ReturnItem>& items) {
  AggregateOrderContext ctx;
  for (const auto& item : items) {
    if (item.alias) {
      ctx.grouping_names.insert(*item.alias);
      ctx.projected_columns.push_back(*item.alias);
    } else if (const auto* v = item.expression.as<E::Variable>()) {
      ctx.grouping_names.insert(v->name);
      ctx.projected_columns.push_back(v->name);
    }
    if (expression_contains_aggregate(item.expression)) {
      // An aggregate without an alias is stored with an empty value, which
      // check_order_item_against_groups reads as "may be ordered by directly". If the same
      // aggregate is projected twice, the later item wins: count(*) AS a, count(*) AS b leaves b.
      ctx.aggregate_aliases[executor::aggregate_value_key(item.expression)] = item.alias;
    } else {
      collect_free_expression_variables(item.expression, ctx.grouping_names);
    }
  }
  return ctx;
}

// `scope` is the scope the item was checked in: a name outside it was bound by a pattern
// inside the item itself (COUNT { }, EXISTS), not read from the row.
void check_order_item_against_groups(const OrderItem& item, const AggregateOrderContext& ctx,
                                     const NameSet& scope) {
  const Expression& e = item.expression;
  // A sort key without an aggregate may read only grouping names. After MATCH (n), (m) RETURN
  // n.city AS c, count(*) AS k, sorting by c or n.city passes, while m.age is refused because a
  // group has no single m.
  if (!expression_contains_aggregate(e)) {
    NameSet reads;
    collect_free_expression_variables(e, reads);
    for (const auto& v : reads) {
      if (ctx.grouping_names.contains(v) || !scope.contains(v)) continue;
      throw undefined(fmt::format(
          "ORDER BY cannot use '{0}' after an aggregating RETURN: '{0}' is not part of the "
          "grouping keys, so it has no single value per group. Add the sort key to the RETURN "
          "list (e.g. `RETURN ..., {0}.<property> AS sort_key ORDER BY sort_key`){1}.",
          v, ctx.suffix()));
    }
    return;
  }
  // Used for the message only. The lookup goes by aggregate_value_key, because different
  // aggregates can print alike.
  const std::string text = expression_to_text(e);
  auto it = ctx.aggregate_aliases.find(executor::aggregate_value_key(e));
  if (it == ctx.aggregate_aliases.end()) {
    throw undefined(fmt::format(
        "ORDER BY cannot compute the aggregate '{0}' after an aggregating RETURN. Project it "
        "first (e.g. `RETURN ..., {0} AS sort_key ORDER BY sort_key`){1}.",
        text, ctx.suffix()));
  }
  // The aggregate was projected, but under an alias. After RETURN count(*) AS k, ORDER BY count(*)
  // is refused in favour of ORDER BY k; after a plain RETURN count(*) it passes.
  if (it->second) {
    throw undefined(fmt::format(
        "ORDER BY '{0}' cannot be resolved after an aggregating RETURN because that aggregate "
        "is projected as '{1}'. Order by the alias instead (`ORDER BY {1}`).",
        text, *it->second));
  }
}

std::vector<std::string> sorted_names(const NameSet& s) { return {s.begin(), s.end()}; }

// Takes the scope by value, so names bound inside a nested walk do not reach the caller. A caller
// that needs new names outside, such as check_call_subquery, adds them itself.
void validate_walk(const std::vector<Clause>& clauses, NameSet scope, const NameSet& imported);

// Each UNION branch of a CALL { } body with an importing WITH is checked on its own.
void validate_legacy_union_body(const std::vector<Clause>& clauses, const NameSet& inner) {
  auto first_union = std::find_if(clauses.begin(), clauses.end(),
                                  [](const Clause& c) { return c.is<Clause::Union>(); });
  std::vector<Clause> branch(clauses.begin(), first_union);
  const bool starts_with_with = !branch.empty() && branch.front().is<Clause::With>();
  // Only a branch that opens with WITH sees the imports; another starts from nothing. In CALL {
  // WITH a RETURN a.x AS v UNION MATCH (b) RETURN b.x AS v } the second branch could not read a.
  validate_walk(branch, starts_with_with ? inner : NameSet{}, NameSet{});
  if (first_union == clauses.end()) return;
  const auto* u = first_union->as<Clause::Union>();
  if (u == nullptr) {
    // Cannot happen while the search above uses the same test for a UNION clause; it guards
    // against the two drifting apart.
    throw InternalError("scope_checks",
                        "internal error: entered unreachable code: set index must point to set "
                        "operation");
  }
  // The right-hand side is a full clause list that may hold a UNION itself, so it is split in the
  // same way. The recursion ends at a list without one.
  validate_legacy_union_body(u->clause.query->clauses, inner);
}

// Works on three name sets: scope is the outer one, which gains the returned columns at the end;
// inner is what the body starts with; body_imported is what the body may not redeclare.
void check_call_subquery(const Clause::CallSubquery& sub, NameSet& scope) {
  NameSet inner;
  const std::vector<std::string>* listed = nullptr;
  const bool legacy = std::holds_alternative<SubqueryImport::Legacy>(sub.import.kind);
  const bool named = std::holds_alternative<SubqueryImport::Named>(sub.import.kind);
  const bool all = std::holds_alternative<SubqueryImport::All>(sub.import.kind);
  if (const auto* l = std::get_if<SubqueryImport::Legacy>(&sub.import.kind)) listed = &l->names;
  if (const auto* n = std::get_if<SubqueryImport::Named>(&sub.import.kind)) listed = &n->names;
  if (listed) {
    for (const auto& name : *listed) {
      check_variable_defined(name, scope);
      // insert reports false for a name already present, which is how a repeated import is
      // noticed. The check above comes first, so an unknown name is reported as undefined.
      if (!inner.insert(name).second) {
        throw undefined(fmt::format("CALL scope lists variable `{}` more than once", name));
      }
    }
  } else if (all) {
    inner = scope;
  }
  // Left empty for the legacy form: there the imports come through an ordinary WITH, and the body
  // may drop or rebind them later.
  const NameSet body_imported = (named || all) ? inner : NameSet{};
  const auto& body = sub.body->clauses;
  const bool has_union = std::any_of(body.begin(), body.end(),
                                     [](const Clause& c) { return c.is<Clause::Union>(); });
  if (legacy && has_union) {
    validate_legacy_union_body(body, inner);
  } else {
    validate_walk(body, inner, body_imported);
  }
  const std::vector<std::string> inner_sorted = sorted_names(inner);
  OutputColumns cols = check_union_columns(
      body, inner_sorted, (named || all) ? inner_sorted : std::vector<std::string>{});
  if (cols.error) throw undefined(*cols.error);
  for (const auto& col : cols.columns) {
    // The columns are joined to the outer rows, so a column may not take a name that is already
    // visible there. Those that pass become readable by the clauses after the CALL.
    if (scope.contains(col)) {
      throw undefined(fmt::format(
          "CALL {{ }} subquery returns a column `{}` that already exists in the outer scope; "
          "rename the subquery's RETURN alias",
          col));
    }
    scope.insert(col);
  }
}

void validate_walk(const std::vector<Clause>& clauses, NameSet scope, const NameSet& imported) {
  // Kept because the right side of a UNION starts from what this walk was given, not from the
  // names the left side has bound.
  const NameSet initial = scope;
  std::optional<AggregateOrderContext> agg;
  for (const Clause& c : clauses) {
    const bool keeps_context =
        c.is<Clause::OrderBy>() || c.is<Clause::Skip>() || c.is<Clause::Limit>();
    // The context outlives its RETURN only through directly following ORDER BY, SKIP and LIMIT
    // clauses. Any other clause drops it, so a later ORDER BY is not measured against old groups.
    if (!keeps_context) agg.reset();

    const MatchClause* m = nullptr;
    if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m) {
      // Bound before the WHERE is checked, since the condition may read them. Imported names are
      // allowed here because a pattern that names a bound node refers to it; a path variable is
      // always a new binding and is therefore checked.
      add_pattern_element_variables(m->patterns, scope);
      for (const auto& pa : m->path_assignments) {
        check_not_imported(pa.variable, imported);
        scope.insert(pa.variable);
      }
      if (m->where_clause) check_predicate_scope(m->where_clause->predicate, scope);
    } else if (const auto* w = c.as<Clause::Where>()) {
      check_predicate_scope(w->clause.predicate, scope);
    } else if (const auto* f = c.as<Clause::Filter>()) {
      check_predicate_scope(f->clause.predicate, scope);
    } else if (const auto* r = c.as<Clause::Return>()) {
      const auto& items = r->clause.items;
      // Checked before the aliases join the scope, so an ordinary item cannot read the alias of
      // another. HAVING and ORDER BY run after that and may use the aliases as well as the earlier
      // names.
      check_projection_items_scope(items, scope);
      for (const auto& item : items) {
        if (item.alias) scope.insert(*item.alias);
      }
      if (r->clause.having) check_predicate_scope(*r->clause.having, scope);
      const bool aggregates = std::any_of(items.begin(), items.end(), [](const ReturnItem& i) {
        return expression_contains_aggregate(i.expression);
      });
      // With a star the projected columns are not spelled out in the items, so no context is built
      // and ORDER BY is checked against the scope alone.
      if (aggregates && std::none_of(items.begin(), items.end(), is_star)) {
        agg = build_aggregate_context(items);
      }
    } else if (const auto* wi = c.as<Clause::With>()) {
      const auto& items = wi->clause.items;
      if (!imported.empty()) {
        for (const auto& item : items) {
          const std::string* out = projection_output_name(item);
          if (out == nullptr || !imported.contains(*out)) continue;
          // Passing an imported variable on under its own name is not a redeclaration. With a
          // imported, WITH a is accepted and WITH b AS a is refused.
          if (!item.alias && item.expression.is<E::Variable>()) continue;
          check_not_imported(*out, imported);
        }
      }
      check_projection_items_scope(items, scope);
      // WITH replaces the scope: from {a, b}, WITH a, b.x AS c leaves {a, c}, and its WHERE can no
      // longer read b. A star starts from the full old scope instead. Imported names are put back
      // afterwards, so a WITH inside the subquery cannot drop them.
      NameSet next;
      if (std::any_of(items.begin(), items.end(), is_star)) next = scope;
      for (const auto& item : items) {
        if (const std::string* out = projection_output_name(item)) next.insert(*out);
      }
      next.insert(imported.begin(), imported.end());
      if (wi->clause.where_clause) check_predicate_scope(wi->clause.where_clause->predicate, next);
      scope = std::move(next);
    } else if (const auto* o = c.as<Clause::OrderBy>()) {
      // All sort keys pass the plain scope check before the group check, so a misspelt name is
      // reported as undefined rather than as missing from the grouping keys.
      for (const auto& item : o->clause.items) check_expression_scope(item.expression, scope);
      if (agg) {
        for (const auto& item : o->clause.items) {
          check_order_item_against_groups(item, *agg, scope);
        }
      }
    } else if (const auto* s = c.as<Clause::Skip>()) {
      check_expression_scope(s->clause.count, scope);
    } else if (const auto* l = c.as<Clause::Limit>()) {
      check_expression_scope(l->clause.count, scope);
    } else if (const auto* u = c.as<Clause::Unwind>()) {
      check_not_imported(u->clause.alias, imported);
      // The expression is checked before the alias is added, so UNWIND x AS x reads the earlier x
      // and is refused if there is none. LOAD CSV below keeps the same order.
      check_expression_scope(u->clause.expression, scope);
      scope.insert(u->clause.alias);
    } else if (const auto* csv = c.as<Clause::LoadCsv>()) {
      check_not_imported(csv->clause.variable, imported);
      check_expression_scope(csv->clause.source, scope);
      scope.insert(csv->clause.variable);
    } else if (const auto* un = c.as<Clause::Union>()) {
      validate_walk(un->clause.query->clauses, initial, imported);
    } else if (const auto* cr = c.as<Clause::Create>()) {
      // The scope is passed on from pattern to pattern, so a later pattern of the same CREATE can
      // read what an earlier one binds.
      for (const auto& p : cr->clause.patterns) check_create_path_in_order(p, scope);
    } else if (const auto* st = c.as<Clause::Set>()) {
      check_set_items_scope(st->clause.items, scope);
    } else if (const auto* d = c.as<Clause::Delete>()) {
      for (const auto& e : d->clause.expressions) check_expression_scope(e, scope);
    } else if (const auto* rm = c.as<Clause::Remove>()) {
      for (const auto& item : rm->clause.items) {
        std::visit([&](const auto& x) { check_variable_defined(x.variable, scope); }, item.kind);
      }
    } else if (const auto* me = c.as<Clause::Merge>()) {
      // Unlike CREATE, the names of the whole pattern are in scope before its values are checked,
      // so element order does not matter. ON CREATE and ON MATCH see them as well.
      add_create_pattern_variables(me->clause.pattern, scope);
      check_create_pattern_values(me->clause.pattern, scope);
      if (me->clause.on_create) check_set_items_scope(*me->clause.on_create, scope);
      if (me->clause.on_match) check_set_items_scope(*me->clause.on_match, scope);
    } else if (const auto* fe = c.as<Clause::Foreach>()) {
      check_expression_scope(fe->list, scope);
      // A copy, so neither the loop variable nor a name bound in the body is visible after the
      // FOREACH. The list is checked before that, without the loop variable.
      NameSet body_scope = scope;
      body_scope.insert(fe->variable);
      validate_walk(fe->body, std::move(body_scope), NameSet{});
    } else if (const auto* call = c.as<Clause::Call>()) {
      for (const auto& p : call->clause.parameters) check_expression_scope(p.value, scope);
      for (const auto& y : call->clause.yield_items) {
        // The alias, when given, is the name that enters the scope, so YIELD x AS y clashes only
        // with an existing y. Each name is added at once, so two items yielding the same name are
        // refused too.
        const std::string& name = y.alias ? *y.alias : y.name;
        check_not_imported(name, imported);
        if (scope.contains(name)) {
          throw undefined(fmt::format(
              "CALL procedure YIELD column `{}` already exists in the outer scope; rename it "
              "with YIELD ... AS ...",
              name));
        }
        scope.insert(name);
      }
    } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
      check_call_subquery(*sub, scope);
    }
    // Finish, schema commands and fused clauses: nothing to check.
  }
}

}  // namespace

void check_variable_defined(std::string_view name, const NameSet& scope) {
  if (!scope.contains(name)) throw undefined(fmt::format("Undefined variable '{}'", name));
}

void check_not_imported(std::string_view name, const NameSet& imported) {
  if (imported.contains(name)) {
    throw undefined(fmt::format(
        "Variable `{}` is imported by a CALL scope clause and cannot be redeclared inside the "
        "subquery",
        name));
  }
}

// Constructs that bind local names or hold patterns are handled one by one and return early; the
// rest fall through to the generic child walk. A new construct that binds a name needs a branch
// here, or the reads of that name inside it are reported as undefined.
void check_expression_scope(const Expression& e, const NameSet& scope) {
  if (const auto* v = e.as<E::Variable>()) return check_variable_defined(v->name, scope);
  if (const auto* pa = e.as<E::PropertyAccess>()) return check_variable_defined(pa->variable, scope);
  if (const auto* mp = e.as<E::MapProjection>()) {
    // No return here: the expressions inside the projection still have to be checked by the child
    // walk at the end.
    check_variable_defined(mp->variable, scope);
  } else if (const auto* lc = e.as<E::ListComprehension>()) {
    // The list is evaluated outside the binding, so it is checked without the local variable: [x
    // IN x WHERE x > 1] needs an outer x for the list, while the filter reads the element.
    check_expression_scope(*lc->list_expr, scope);
    NameSet inner = scope;
    inner.insert(lc->variable);
    if (lc->filter) check_predicate_scope(**lc->filter, inner);
    if (lc->map_expr) check_expression_scope(**lc->map_expr, inner);
    return;
  } else if (const auto* q = e.as<E::QuantifiedList>()) {
    check_expression_scope(*q->list_expr, scope);
    NameSet inner = scope;
    inner.insert(q->variable);
    check_predicate_scope(*q->filter, inner);
    return;
  } else if (const auto* r = e.as<E::Reduce>()) {
    // The initial value and the list see only the outer scope; the body sees the accumulator and
    // the element as well.
    check_expression_scope(*r->init, scope);
    check_expression_scope(*r->list_expr, scope);
    NameSet inner = scope;
    inner.insert(r->accumulator);
    inner.insert(r->variable);
    check_expression_scope(*r->body, inner);
    return;
  } else if (const auto* cs = e.as<E::CountSubquery>()) {
    // The pattern variables are local to the subquery, so they go into a copy that serves its
    // WHERE alone. Without a WHERE there is no condition to check, and the early return keeps the
    // child walk from running.
    if (cs->where_clause) {
      NameSet inner = scope;
      add_pattern_element_variables(cs->patterns, inner);
      check_predicate_scope(**cs->where_clause, inner);
    }
    return;
  }
  for_each_expression_child(
      e, [&](const Expression& x) { check_expression_scope(x, scope); },
      [&](const Predicate& x) { check_predicate_scope(x, scope); },
      [](const std::vector<Pattern>&) {});
}

// EXISTS follows the same rule as COUNT { }: its condition sees the outer names plus those of its
// patterns, and nothing bound there reaches the predicate around it.
void check_predicate_scope(const Predicate& p, const NameSet& scope) {
  if (const auto* l = p.as<P::LabelCheck>()) return check_variable_defined(l->variable, scope);
  if (const auto* ex = p.as<P::Exists>()) {
    if (ex->where_clause) {
      NameSet inner = scope;
      add_pattern_element_variables(ex->patterns, inner);
      check_predicate_scope(**ex->where_clause, inner);
    }
    return;
  }
  for_each_predicate_child(
      p, [&](const Expression& x) { check_expression_scope(x, scope); },
      [&](const Predicate& x) { check_predicate_scope(x, scope); },
      [](const std::vector<Pattern>&) {});
}

// SET does not bind names, so each target must already be in scope, including the variable of a
// label item, which has no value to check.
void check_set_items_scope(const std::vector<SetItem>& items, const NameSet& scope) {
  for (const auto& item : items) {
    if (const auto* m = std::get_if<SetItem::Map>(&item.kind)) {
      check_variable_defined(m->variable, scope);
      check_expression_scope(m->expression, scope);
    } else if (const auto* l = std::get_if<SetItem::Label>(&item.kind)) {
      check_variable_defined(l->variable, scope);
    } else if (const auto* p = std::get_if<SetItem::Property>(&item.kind)) {
      check_variable_defined(p->variable, scope);
      check_expression_scope(p->expression, scope);
    }
  }
}

// Lets a caller check a clause list that starts with names already bound; the scope is copied, so
// the caller's set is left as it was.
void validate_clause_scopes(const std::vector<Clause>& clauses, const NameSet& scope,
                            const NameSet& imported) {
  validate_walk(clauses, scope, imported);
}

void validate_query_semantics(const CypherQuery& query, const PlanningGraphView& graph) {
  // Scopes are checked first, so a statement with both an undefined variable and an unknown
  // property reports the variable. A graph with an empty catalogue and no node types skips the
  // second check, since it has no names to compare with.
  validate_walk(query.clauses, NameSet{}, NameSet{});
  if (!graph.catalogue_empty() || graph.node_type_count() > 0) {
    check_query_node_types(query, graph);
  }
}

}  // namespace tovlex::cypher
