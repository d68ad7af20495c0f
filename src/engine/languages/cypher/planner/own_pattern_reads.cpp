#include "engine/languages/cypher/planner/own_pattern_reads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/planner/clause_expression_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

using M = PropertyMatcher;

// The variables a row-dependent entry reads; nothing for an entry of fixed values.
NameSet entry_reads(const PropertyMatcher& m) {
  NameSet out;
  if (const auto* v = m.as<M::EqualsVar>()) out.insert(v->name);
  if (const auto* p = m.as<M::EqualsNodeProp>()) out.insert(p->var);
  if (const auto* x = m.as<M::EqualsExpr>()) collect_free_expression_variables(x->expr, out);
  return out;
}

// The value an entry compares with, as an expression.
Expression entry_value(const PropertyMatcher& m) {
  if (const auto* v = m.as<M::EqualsVar>()) return Expression::Variable{v->name};
  if (const auto* p = m.as<M::EqualsNodeProp>()) return Expression::PropertyAccess{p->var, p->prop};
  return m.as<M::EqualsExpr>()->expr;
}

bool meets(const NameSet& reads, const NameSet& fresh) {
  for (const std::string& name : reads) {
    if (fresh.contains(name)) return true;
  }
  return false;
}

Predicate conjoin(std::optional<Predicate> left, Predicate right) {
  if (!left) return right;
  return Predicate(Predicate::And{std::move(*left), std::move(right)});
}

struct Rewriter {
  // Names given to elements a moved condition must refer to. They start with "__" and hold the
  // byte 0xFF, as the matcher's own internal names do: `*` never lists them and no query text
  // can spell them.
  std::uint64_t named = 0;

  std::string internal_name() { return fmt::format("__\xFFpattern_read_{}", ++named); }

  // The conditions of `patterns` whose map entries read a variable the same pattern binds and
  // `bound` does not hold, taken out of the maps. `bound` grows by each pattern's variables.
  std::optional<Predicate> take_conditions(std::vector<Pattern>& patterns, NameSet& bound,
                                           const std::vector<PathAssignment>& paths) {
    std::optional<Predicate> out;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      Pattern& pattern = patterns[p];
      // The names this pattern binds: its nodes, relationships and path.
      NameSet own;
      for (const PatternElement& element : pattern.elements) {
        if (const NodePattern* n = element.node(); n && n->variable) own.insert(*n->variable);
        if (const EdgePattern* r = element.edge(); r && r->variable) own.insert(*r->variable);
      }
      for (const PathAssignment& a : paths) {
        if (a.pattern_index == p) own.insert(a.variable);
      }
      NameSet fresh;
      for (const std::string& name : own) {
        if (!bound.contains(name)) fresh.insert(name);
      }
      // A shortest path is searched with its maps: a condition after it would change which
      // path is the shortest.
      bool shortest = false;
      for (const PathAssignment& a : paths) shortest = shortest || (a.pattern_index == p && a.is_shortest_path);
      if (!fresh.empty() && !shortest) {
        for (PatternElement& element : pattern.elements) {
          if (NodePattern* n = element.node()) {
            take_from(n->properties, n->variable, false, fresh, out);
          } else if (EdgePattern* r = element.edge()) {
            take_from(r->properties, r->variable, r->var_length.has_value(), fresh, out);
          }
        }
      }
      bound.insert(own.begin(), own.end());
    }
    return out;
  }

  void take_from(std::optional<PropertyMatcherMap>& props, std::optional<std::string>& variable,
                 bool many, const NameSet& fresh, std::optional<Predicate>& out) {
    if (!props) return;
    std::vector<std::string> moved;
    for (const auto& [key, m] : *props) {
      if (meets(entry_reads(m), fresh)) moved.push_back(key);
    }
    if (moved.empty()) return;
    if (!variable) variable = internal_name();
    for (const std::string& key : moved) {
      Expression value = entry_value(props->at(key));
      props->erase(key);
      if (!many) {
        out = conjoin(std::move(out),
                      Predicate(Predicate::Comparison{Expression::PropertyAccess{*variable, key},
                                                      ComparisonOp::Equals, std::move(value)}));
        continue;
      }
      // Every relationship of a variable-length match meets the entry.
      const std::string each = internal_name();
      Predicate each_meets(Predicate::Comparison{Expression::PropertyAccess{each, key},
                                                 ComparisonOp::Equals, std::move(value)});
      Expression all = Expression::QuantifiedList{ListQuantifier::All, each,
                                                  Expression(Expression::Variable{*variable}),
                                                  std::move(each_meets)};
      out = conjoin(std::move(out), Predicate(Predicate::Comparison{
                                        std::move(all), ComparisonOp::Equals,
                                        Expression(Expression::Literal{Value::boolean(true)})}));
    }
    if (props->empty()) props.reset();
  }

  // EXISTS subqueries inside a condition: the names `outer` holds are bound when they run.
  void condition(Predicate& p, const NameSet& outer) {
    std::visit(
        [&](auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Predicate::And> || std::is_same_v<K, Predicate::Or> ||
                        std::is_same_v<K, Predicate::Xor>) {
            condition(*k.left, outer);
            condition(*k.right, outer);
          } else if constexpr (std::is_same_v<K, Predicate::Not>) {
            condition(*k.operand, outer);
          } else if constexpr (std::is_same_v<K, Predicate::Exists>) {
            NameSet bound = outer;
            if (std::optional<Predicate> moved = take_conditions(k.patterns, bound, {})) {
              if (k.where_clause) {
                k.where_clause = Box<Predicate>(conjoin(std::move(moved), std::move(**k.where_clause)));
              } else {
                k.where_clause = Box<Predicate>(std::move(*moved));
              }
            }
            if (k.where_clause) condition(**k.where_clause, bound);
          }
        },
        p.kind);
  }

  // MERGE: a read of another element's property that the element's own map sets is that value.
  void merge(CreatePattern& pattern, const NameSet& bound) {
    std::vector<std::pair<std::string, const std::vector<PropertyEntry>*>> own;
    for (const CreateElement& e : pattern.elements) {
      std::visit(
          [&](const auto& x) {
            if (x.variable && !bound.contains(*x.variable)) own.emplace_back(*x.variable, &x.properties);
          },
          e.kind);
    }
    if (own.empty()) return;
    auto set_value = [&](const std::string& var, const std::string& prop) -> const Expression* {
      for (const auto& [name, props] : own) {
        if (name != var) continue;
        for (const PropertyEntry& entry : *props) {
          if (entry.key != prop) continue;
          NameSet reads;
          collect_free_expression_variables(entry.value, reads);
          for (const auto& [other, unused] : own) {
            (void)unused;
            if (reads.contains(other)) return nullptr;
          }
          return &entry.value;
        }
      }
      return nullptr;
    };
    for (CreateElement& e : pattern.elements) {
      std::visit(
          [&](auto& x) {
            for (PropertyEntry& entry : x.properties) {
              if (const auto* access = entry.value.template as<Expression::PropertyAccess>()) {
                if (x.variable && access->variable == *x.variable) continue;
                if (const Expression* value = set_value(access->variable, access->property)) {
                  entry.value = *value;
                }
              }
            }
          },
          e.kind);
    }
  }

  void clauses(std::vector<Clause>& list) {
    NameSet bound;
    for (std::size_t i = 0; i < list.size(); ++i) {
      Clause& c = list[i];
      // take_conditions adds to `bound` what each pattern binds, as the clause's own names join
      // it below anyway.
      if (auto* m = c.as<Clause::Match>()) {
        if (std::optional<Predicate> moved =
                take_conditions(m->clause.patterns, bound, m->clause.path_assignments)) {
          // A WHERE written after the MATCH is the next clause: the moved conditions join it.
          Clause::Where* where = i + 1 < list.size() ? list[i + 1].as<Clause::Where>() : nullptr;
          if (where != nullptr) {
            where->clause.predicate = conjoin(std::move(moved), std::move(where->clause.predicate));
          } else {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        Clause(Clause::Where{WhereClause{std::move(*moved)}}));
          }
        }
      } else if (auto* o = c.as<Clause::OptionalMatch>()) {
        if (std::optional<Predicate> moved =
                take_conditions(o->clause.patterns, bound, o->clause.path_assignments)) {
          if (o->clause.where_clause) {
            Predicate& p = o->clause.where_clause->predicate;
            p = conjoin(std::move(moved), std::move(p));
          } else {
            o->clause.where_clause = WhereClause{std::move(*moved)};
          }
        }
        if (o->clause.where_clause) {
          collect_clause_bound_variables(list[i], bound);
          condition(o->clause.where_clause->predicate, bound);
        }
      } else if (auto* w = list[i].as<Clause::Where>()) {
        condition(w->clause.predicate, bound);
      } else if (auto* me = c.as<Clause::Merge>()) {
        merge(me->clause.pattern, bound);
      } else if (auto* u = c.as<Clause::Union>()) {
        clauses(u->clause.query->clauses);
      } else if (auto* sub = c.as<Clause::CallSubquery>()) {
        clauses(sub->body->clauses);
      }
      // What later clauses may take as bound; a WITH or RETURN passes on only what it projects.
      if (list[i].as<Clause::With>() != nullptr || list[i].as<Clause::Return>() != nullptr) {
        bound.clear();
      }
      collect_clause_bound_variables(list[i], bound);
    }
  }
};

// COUNT { } subqueries, wherever an expression holds one: a map entry reading a name the
// subquery's own patterns bind joins its WHERE. A name of the outer row that the patterns
// mention counts as theirs here: the condition then reads it from the WHERE, which sees the same
// value.
struct CountSubqueryWalk : ClauseExpressionWalk<CountSubqueryWalk, false> {
  Rewriter& rewriter;
  explicit CountSubqueryWalk(Rewriter& r) : rewriter(r) {}

  void expr(Expression& e) {
    if (auto* count = e.as<Expression::CountSubquery>()) {
      NameSet bound;
      if (std::optional<Predicate> moved = rewriter.take_conditions(count->patterns, bound, {})) {
        if (count->where_clause) {
          count->where_clause =
              Box<Predicate>(conjoin(std::move(moved), std::move(**count->where_clause)));
        } else {
          count->where_clause = Box<Predicate>(std::move(*moved));
        }
      }
    }
    expression_children(e);
  }
};

}  // namespace

void decide_own_pattern_reads_after_binding(CypherQuery& query) {
  Rewriter rewriter;
  rewriter.clauses(query.clauses);
  CountSubqueryWalk counts(rewriter);
  counts.clauses(query.clauses);
}

}  // namespace tovlex::cypher
