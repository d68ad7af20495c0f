/*
 * Runs three separate walks over a parsed statement's clauses: one writes parameter values in as
 * label and relationship type names, one gathers parameter names without changing anything, and
 * one replaces constant pattern filters by their values. The walks hand each other no state; what
 * one leaves for the next is the clause tree itself. Binding empties the label parameters it has
 * used, so a caller that wants those names must collect them before it binds. Folding relies on
 * the volatility tests further down, which call each other to search nested expressions and
 * predicates.
 */
#include "engine/languages/cypher/planner/parameter_binding.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/languages/cypher/planner/clause_expression_walk.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// Builds the error without throwing it, so the throw stays visible at the call. For the name x the
// text reads "Missing parameter: $x".
EngineError missing_parameter(std::string_view name) {
  return EngineError::cypher_execution(fmt::format("Missing parameter: ${}", name));
}

// ---- binding ------------------------------------------------------------------------------------

struct Binder {
  // Held by reference: the map must outlive the walk, which it does because the Binder is a
  // temporary inside bind_dynamic_labels.
  const ParamMap& params;

  std::string resolve(const std::string& name) const { return resolve_label_parameter(params, name); }

  void clauses(std::vector<Clause>& cs) {
    for (auto& c : cs) clause(c);
  }

  // Sends a clause to the handler for its kind. Nested clause lists (UNION arms, FOREACH bodies,
  // CALL bodies) come back through clauses(), so binding reaches any depth. A kind not tested here
  // is left as it is.
  void clause(Clause& c) {
    if (auto* m = c.as<Clause::Match>()) {
      match(m->clause);
    } else if (auto* om = c.as<Clause::OptionalMatch>()) {
      match(om->clause);
    } else if (auto* w = c.as<Clause::Where>()) {
      pred(w->clause.predicate);
    } else if (auto* f = c.as<Clause::Filter>()) {
      pred(f->clause.predicate);
    } else if (auto* r = c.as<Clause::Return>()) {
      for (auto& item : r->clause.items) expr(item.expression);
    } else if (auto* wi = c.as<Clause::With>()) {
      for (auto& item : wi->clause.items) expr(item.expression);
      if (wi->clause.where_clause) pred(wi->clause.where_clause->predicate);
    } else if (auto* u = c.as<Clause::Union>()) {
      clauses(u->clause.query->clauses);
    } else if (auto* fe = c.as<Clause::Foreach>()) {
      clauses(fe->body);
    } else if (auto* sub = c.as<Clause::CallSubquery>()) {
      clauses(sub->body->clauses);
    } else if (auto* cr = c.as<Clause::Create>()) {
      for (auto& p : cr->clause.patterns) create_pattern(p);
    } else if (auto* me = c.as<Clause::Merge>()) {
      create_pattern(me->clause.pattern);
      if (me->clause.on_create) set_items(*me->clause.on_create);
      if (me->clause.on_match) set_items(*me->clause.on_match);
    } else if (auto* s = c.as<Clause::Set>()) {
      set_items(s->clause.items);
    } else if (auto* rm = c.as<Clause::Remove>()) {
      for (auto& item : rm->clause.items) {
        if (auto* l = std::get_if<RemoveItem::Label>(&item.kind); l && l->label_param) {
          // The exchange empties label_param before resolve runs. A bound label is therefore not
          // resolved again by a later walk, but if resolve throws, the parameter name is already
          // gone from the item, which is why a failed statement cannot be bound a second time.
          l->label = resolve(*std::exchange(l->label_param, std::nullopt));
        }
      }
    }
  }

  void match(MatchClause& m) {
    patterns(m.patterns);
    if (m.where_clause) pred(m.where_clause->predicate);
  }

  void set_items(std::vector<SetItem>& items) {
    for (auto& item : items) {
      if (auto* l = std::get_if<SetItem::Label>(&item.kind)) {
        if (l->label_param) l->label = resolve(*std::exchange(l->label_param, std::nullopt));
      } else if (auto* p = std::get_if<SetItem::Property>(&item.kind)) {
        expr(p->expression);
      } else if (auto* m = std::get_if<SetItem::Map>(&item.kind)) {
        expr(m->expression);
      }
    }
  }

  void patterns(std::vector<Pattern>& ps) {
    for (auto& p : ps) {
      for (auto& el : p.elements) element(el);
    }
  }

  // Binds the labels first and checks the property map afterwards, so with both a missing label
  // parameter and a missing property parameter on one element, the label is the one reported.
  void element(PatternElement& el) {
    const std::optional<PropertyMatcherMap>* props = nullptr;
    if (NodePattern* n = el.node()) {
      // The list is moved out into a temporary that lives until the loop ends, so the node is left
      // with no label parameters while pl still refers to valid entries.
      for (const ParamLabel& pl : std::exchange(n->label_params, {})) {
        std::string value = resolve(pl.param);
        if (n->alt_labels) {
          // Copied, not moved, because slot 0 needs the value again on the next line: with
          // alternatives, the first one is also kept in node_type.
          if (pl.slot < n->alt_labels->size()) (*n->alt_labels)[pl.slot] = value;
          if (pl.slot == 0) n->node_type = std::move(value);
        } else if (pl.slot == 0) {
          n->node_type = std::move(value);
        } else if (pl.slot <= n->extra_labels.size()) {
          // Slot 0 is node_type, so slot n sits at index n - 1 of extra_labels: slot 2 writes
          // extra_labels[1] and needs at least two entries there. The bound is <= for the same
          // reason.
          n->extra_labels[pl.slot - 1] = std::move(value);
        }
      }
      props = &n->properties;
    } else if (EdgePattern* r = el.edge()) {
      for (const ParamLabel& pl : std::exchange(r->type_params, {})) {
        std::string value = resolve(pl.param);
        if (r->connection_types) {
          // Alternative types are indexed directly by slot, and the first is mirrored in
          // connection_type, as for node labels.
          if (pl.slot < r->connection_types->size()) (*r->connection_types)[pl.slot] = value;
          if (pl.slot == 0) r->connection_type = std::move(value);
        } else if (pl.slot == 0) {
          r->connection_type = std::move(value);
        }
      }
      props = &r->properties;
    }
    if (props && *props) check_property_parameters(**props);
  }

  // Only checks that the parameters exist; the entries keep naming them. The smallest missing name
  // is reported, so the message does not depend on the map's iteration order: with $z and $c both
  // missing, the error names $c.
  void check_property_parameters(const PropertyMatcherMap& props) const {
    const std::string* smallest = nullptr;
    for (const auto& [key, m] : props) {
      const auto* p = m.as<PropertyMatcher::EqualsParam>();
      if (p == nullptr || params.contains(p->name)) continue;
      if (smallest == nullptr || p->name < *smallest) smallest = &p->name;
    }
    if (smallest) throw missing_parameter(*smallest);
  }

  // Created nodes have no alternatives to fill: slot 0 is the label, and higher slots go to
  // extra_labels shifted by one. An edge carries at most one type parameter.
  void create_pattern(CreatePattern& p) {
    for (auto& el : p.elements) {
      if (auto* r = std::get_if<CreateEdgePattern>(&el.kind)) {
        if (r->type_param) r->connection_type = resolve(*std::exchange(r->type_param, std::nullopt));
      } else if (auto* n = std::get_if<CreateNodePattern>(&el.kind)) {
        for (const ParamLabel& pl : std::exchange(n->label_params, {})) {
          std::string value = resolve(pl.param);
          if (pl.slot == 0) {
            n->label = std::move(value);
          } else if (pl.slot <= n->extra_labels.size()) {
            n->extra_labels[pl.slot - 1] = std::move(value);
          }
        }
      }
    }
  }

  // A parameter used as a plain value is not replaced or checked here. The descent serves to find
  // what lies deeper: label checks in nested predicates and patterns inside subqueries.
  void expr(Expression& e) {
    for_each_expression_child(
        e, [&](Expression& x) { expr(x); }, [&](Predicate& x) { pred(x); },
        [&](std::vector<Pattern>& x) { patterns(x); });
  }

  void pred(Predicate& p) {
    if (auto* l = p.as<P::LabelCheck>()) {
      if (l->label_param) l->label = resolve(*std::exchange(l->label_param, std::nullopt));
      return;
    }
    for_each_predicate_child(
        p, [&](Expression& x) { expr(x); }, [&](Predicate& x) { pred(x); },
        [&](std::vector<Pattern>& x) { patterns(x); });
  }
};

// ---- parameter collection -------------------------------------------------------------------------

// Every parameter a statement names: in expressions, as labels or relationship types, and as
// pattern property values. Expressions inside pattern property maps are not searched: they are
// evaluated while the pattern is matched, and that evaluation reports a missing parameter.
struct ParamCollector : ClauseExpressionWalk<ParamCollector, true> {
  // Nothing sorts the names later, so the ascending order of the result rests on this set's own
  // iteration order.
  NameSet out;

  void label_parameter(const std::string& name) { out.insert(name); }

  void property_matcher(const PropertyMatcher& m) {
    if (const auto* ep = m.as<PropertyMatcher::EqualsParam>()) out.insert(ep->name);
  }

  void expr(const Expression& e) {
    if (const auto* p = e.as<E::Parameter>()) {
      out.insert(p->name);
      return;
    }
    expression_children(e);
  }

  void pred(const Predicate& p) {
    if (const auto* l = p.as<P::LabelCheck>()) {
      if (l->label_param) out.insert(*l->label_param);
      return;
    }
    predicate_children(p);
  }
};

// ---- constant folding ------------------------------------------------------------------------------

struct Folder {
  const PlanningGraphView& graph;
  const ParamMap& params;
  std::unique_ptr<ConstantEvaluator> evaluator;
  // Kept apart from the pointer because the factory may return null: testing the pointer alone
  // would ask again for every constant filter.
  bool evaluator_tried = false;

  ConstantEvaluator* get_evaluator() {
    if (!evaluator_tried) {
      evaluator_tried = true;
      evaluator = planning_services()->make_constant_evaluator(graph, params);
    }
    return evaluator.get();
  }

  // Folds an entry only if it reads no variable and calls nothing volatile, since one value then
  // stands for every row. An expression entry of 20 + 1 becomes an equality with 21.
  void props(std::optional<PropertyMatcherMap>& map) {
    if (!map) return;
    for (auto& [key, m] : *map) {
      const auto* ex = m.as<PropertyMatcher::EqualsExpr>();
      if (ex == nullptr) continue;
      NameSet reads;
      collect_expression_variables(ex->expr, reads);
      if (!reads.empty() || expression_is_volatile(ex->expr)) continue;
      ConstantEvaluator* ev = get_evaluator();
      // Without an evaluator no entry can be folded, so the rest of the map stays as expressions.
      if (ev == nullptr) return;
      std::optional<Value> v = ev->evaluate(ex->expr);
      if (!v) continue;
      if (v->is_null()) {
        // Equality with null is never true in Cypher, and membership in an empty set says the same
        // without a null to compare. Assigning to m destroys the expression ex points to, so ex
        // must not be read from here on.
        m = PropertyMatcher::In{MembershipSet{}};
      } else {
        m = PropertyMatcher::Equals{std::move(*v)};
      }
    }
  }

  void clauses(std::vector<Clause>& cs) {
    for (auto& c : cs) {
      MatchClause* mc = nullptr;
      if (auto* m = c.as<Clause::Match>()) mc = &m->clause;
      if (auto* m = c.as<Clause::OptionalMatch>()) mc = &m->clause;
      if (mc) {
        for (auto& p : mc->patterns) {
          for (auto& el : p.elements) {
            if (NodePattern* n = el.node()) props(n->properties);
            if (EdgePattern* r = el.edge()) props(r->properties);
          }
        }
      } else if (auto* sub = c.as<Clause::CallSubquery>()) {
        clauses(sub->body->clauses);
      }
    }
  }
};

}  // namespace

// The name is lowered before the prefix is cut, so Tovlex.Rand is tested as rand; entries added to
// the tables must be in lower case and without the prefix. The second table counts only for calls
// without arguments: date() reads the clock, while date('2024-01-01') gives the same value each
// time and may be folded.
bool is_volatile_call(const E::FunctionCall& f) {
  std::string name = ascii_lower(f.name);
  if (name.rfind("tovlex.", 0) == 0) name.erase(0, 7);
  static constexpr std::string_view kAlways[] = {"rand", "random", "randomuuid", "timestamp"};
  static constexpr std::string_view kWithoutArgs[] = {"date", "datetime", "localdatetime",
                                                      "localtime", "time"};
  if (std::find(std::begin(kAlways), std::end(kAlways), name) != std::end(kAlways)) return true;
  return f.args.empty() &&
         std::find(std::begin(kWithoutArgs), std::end(kWithoutArgs), name) != std::end(kWithoutArgs);
}

namespace {

// Declared ahead because expressions can hold predicates and predicates hold expressions, so the
// two searches call each other.
bool predicate_is_volatile(const Predicate& p);

bool volatile_expr(const Expression& e) {
  if (const auto* f = e.as<E::FunctionCall>(); f && is_volatile_call(*f)) return true;
  bool found = false;
  // The walk cannot be stopped early, but once found is set the short circuit keeps it from
  // descending further.
  for_each_expression_child(
      e, [&](const Expression& x) { found = found || volatile_expr(x); },
      [&](const Predicate& x) { found = found || predicate_is_volatile(x); },
      [](const std::vector<Pattern>&) {});
  return found;
}

bool predicate_is_volatile(const Predicate& p) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& x) { found = found || volatile_expr(x); },
      [&](const Predicate& x) { found = found || predicate_is_volatile(x); },
      [](const std::vector<Pattern>&) {});
  return found;
}

}  // namespace

std::string resolve_label_parameter(const ParamMap& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) {
    throw EngineError::cypher_execution(
        fmt::format("Missing parameter: ${} (used as a label or relationship type)", name));
  }
  if (!it->second.is_string()) {
    throw EngineError::cypher_execution(fmt::format(
        "Parameter ${} is used as a label or relationship type, so it must be a string, but a {} "
        "was supplied.",
        name, value_type_name(it->second.tag())));
  }
  // Returns a copy, so the label does not depend on the parameter map once bound.
  return std::string(it->second.as_str());
}

void bind_dynamic_labels(std::vector<Clause>& clauses, const ParamMap& params) {
  Binder{params}.clauses(clauses);
}

std::vector<std::string> collect_statement_parameters(const CypherQuery& query) {
  ParamCollector c;
  c.clauses(query.clauses);
  return {c.out.begin(), c.out.end()};
}

void fold_constant_pattern_properties(std::vector<Clause>& clauses,
                                      const PlanningGraphView& graph, const ParamMap& params) {
  // The evaluator starts empty and is created at the first filter that can be folded; it is then
  // shared by the remaining filters and released when this call returns.
  Folder f{graph, params, nullptr};
  f.clauses(clauses);
}

bool expression_is_volatile(const Expression& e) { return volatile_expr(e); }

bool predicate_calls_volatile(const Predicate& p) { return predicate_is_volatile(p); }

}  // namespace tovlex::cypher
