/*
 * Removes or thins WITH clauses by restating later expressions over what the WITH computed them
 * from. Two passes, one for a WITH directly before the RETURN and one for a WITH whose sorting or
 * limiting stands before the RETURN, share a path: build a map from output name to expression,
 * check that no failure gets lost, rewrite a copy of the tail, then swap it in. A third pass moves
 * a WITH's WHERE in front of the WITH. Helpers report a form they can't restate with an empty
 * optional, and the passes then leave the clause list as it was.
 */
#include "engine/languages/cypher/planner/with_boundary.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/predicate_aliases.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

bool with_item_contains_aggregate(const Expression& e) { return executor::expression_contains_aggregate(e); }

// Rebuilds a node of the same operator from its two rewritten sides. One side that can't be
// restated gives up the whole node, so no half-rewritten expression gets out.
template <class Binary>
std::optional<Expression> substitute_binary(const Binary& b, const AliasMap& aliases) {
  auto left = substitute_expression_aliases(*b.left, aliases);
  if (!left) return std::nullopt;
  auto right = substitute_expression_aliases(*b.right, aliases);
  if (!right) return std::nullopt;
  return Expression{Binary{std::move(*left), std::move(*right)}};
}

// All or nothing: the first item that can't be restated empties the result. On success the order
// and number of items are kept, which function arguments and list literals depend on.
std::optional<std::vector<Expression>> substitute_all(const std::vector<Expression>& items,
                                                      const AliasMap& aliases) {
  std::vector<Expression> out;
  out.reserve(items.size());
  for (const Expression& item : items) {
    auto s = substitute_expression_aliases(item, aliases);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// A candidate for folding into the RETURN after it: no DISTINCT, WHERE, group limit, aggregate
// or window function.
bool is_candidate_with(const Clause& c) {
  const auto* w = c.as<Clause::With>();
  if (w == nullptr || w->clause.distinct || w->clause.where_clause || w->clause.group_limit_hint) {
    return false;
  }
  return std::none_of(w->clause.items.begin(), w->clause.items.end(), [](const ReturnItem& item) {
    return with_item_contains_aggregate(item.expression) || item.expression.is<E::WindowFunction>();
  });
}

// These clauses only order or cut rows and bind no name, so both folding passes may step over them
// between or after the projections.
bool is_row_shaping(const Clause& c) {
  return c.is<Clause::OrderBy>() || c.is<Clause::Skip>() || c.is<Clause::Limit>();
}

// Passed as allow_count_subquery by both folding passes: with mapped storage, a WITH item that is
// a COUNT { } keeps its WITH from being folded.
bool storage_allows_count_subquery(const PassContext& ctx) { return !ctx.graph.mapped_storage(); }

// Folding drops the WITH's items that no later clause reads. One that can fail would then no
// longer fail the statement, so its WITH stays.
bool dropped_items_cannot_fail(const AliasMap& map, const std::vector<Clause>& tail) {
  // Example: in WITH n.a AS x, n.b AS y RETURN x, only x is read. The entry for y then passes only
  // if its expression can't fail.
  NameSet read;
  for (const Clause& c : tail) collect_clause_read_variables(c, read);
  return std::all_of(map.begin(), map.end(), [&](const auto& entry) {
    return read.contains(entry.first) || !expression_may_fail(entry.second);
  });
}

// Behind a SKIP or LIMIT, a RETURN may be projected for the kept rows only (a LIMIT carried
// into the MATCH, a top-k that projects its winners). A WITH projects every row, so an item that
// can fail must stay where every row still computes it: in a sort key.
bool limited_items_cannot_fail(const AliasMap& map, const std::vector<Clause>& tail) {
  const bool limited = std::any_of(tail.begin(), tail.end(), [](const Clause& c) {
    return c.is<Clause::Skip>() || c.is<Clause::Limit>();
  });
  // With no SKIP or LIMIT in the tail, the RETURN is computed for every row just as the WITH was,
  // so a failing item still fails the statement.
  if (!limited) return true;
  NameSet sorted_by;
  for (const Clause& c : tail) {
    if (c.is<Clause::OrderBy>()) collect_clause_read_variables(c, sorted_by);
  }
  return std::all_of(map.begin(), map.end(), [&](const auto& entry) {
    return sorted_by.contains(entry.first) || !expression_may_fail(entry.second);
  });
}

// True for n and n AS n, false for n AS m and for n.age AS n. Such an item keeps a name's meaning,
// so it needs no rewriting.
bool is_pass_through(const ReturnItem& item, const std::string& name) {
  const auto* v = item.expression.as<E::Variable>();
  return v != nullptr && v->name == name && (!item.alias || *item.alias == name);
}

// Replaces the WITH at `i` and everything after it by `tail`.
void replace_from(std::vector<Clause>& clauses, std::size_t i, std::vector<Clause> tail) {
  // This destroys the clauses from i on, so pointers taken into them earlier are dead afterwards.
  // The tail must already own all its expressions.
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i), clauses.end());
  for (Clause& c : tail) clauses.push_back(std::move(c));
}

// Looks no further than the first match. When that WITH turns out not to fit, the calling pass
// ends without trying a later one.
std::optional<std::size_t> first_candidate_with(const std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (is_candidate_with(clauses[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

// Returns a copy of e with each mapped name replaced, or nothing when some part can't be restated.
// The inserted expression isn't searched again, so one call replaces one level of names. With a
// mapped to n.age, a + 1 becomes n.age + 1.
std::optional<Expression> substitute_expression_aliases(const Expression& e,
                                                        const AliasMap& aliases) {
  if (const auto* v = e.as<E::Variable>()) {
    auto it = aliases.find(v->name);
    // An unmapped name stays as it is. It may be one the RETURN itself introduces and a later
    // ORDER BY reads.
    return it == aliases.end() ? e : it->second;
  }
  if (const auto* p = e.as<E::PropertyAccess>()) {
    auto it = aliases.find(p->variable);
    if (it == aliases.end()) return e;
    const auto* target = it->second.as<E::Variable>();
    // This node holds its base as a plain name, so only another variable can take its place. With
    // m mapped to n, m.age becomes n.age; with m mapped to n.address, m.city is given up.
    if (target == nullptr) return std::nullopt;
    return Expression{E::PropertyAccess{target->name, p->property}};
  }
  if (const auto* p = e.as<E::ExprPropertyAccess>()) {
    if (const auto* v = p->expr->as<E::Variable>()) {
      auto it = aliases.find(v->name);
      // The same limit as for the plain form when the base is a bare variable. A base of another
      // shape goes through the general rewrite below.
      if (it != aliases.end() && !it->second.is<E::Variable>()) return std::nullopt;
    }
    auto inner = substitute_expression_aliases(*p->expr, aliases);
    if (!inner) return std::nullopt;
    return Expression{E::ExprPropertyAccess{std::move(*inner), p->property}};
  }
  if (e.is<E::Literal>() || e.is<E::Star>() || e.is<E::Parameter>()) return e;
  if (const auto* f = e.as<E::FunctionCall>()) {
    auto args = substitute_all(f->args, aliases);
    if (!args) return std::nullopt;
    // The name and the DISTINCT flag must be carried over: count(DISTINCT a) would otherwise turn
    // into count over the rewritten argument with repeats.
    return Expression{E::FunctionCall{f->name, std::move(*args), f->distinct}};
  }
  if (const auto* b = e.as<E::Add>()) return substitute_binary(*b, aliases);
  if (const auto* b = e.as<E::Subtract>()) return substitute_binary(*b, aliases);
  if (const auto* b = e.as<E::Multiply>()) return substitute_binary(*b, aliases);
  if (const auto* b = e.as<E::Divide>()) return substitute_binary(*b, aliases);
  if (const auto* b = e.as<E::Modulo>()) return substitute_binary(*b, aliases);
  if (const auto* b = e.as<E::Concat>()) return substitute_binary(*b, aliases);
  if (const auto* x = e.as<E::IndexAccess>()) {
    auto target = substitute_expression_aliases(*x->expr, aliases);
    if (!target) return std::nullopt;
    auto index = substitute_expression_aliases(*x->index, aliases);
    if (!index) return std::nullopt;
    return Expression{E::IndexAccess{std::move(*target), std::move(*index)}};
  }
  if (const auto* n = e.as<E::Negate>()) {
    auto inner = substitute_expression_aliases(*n->operand, aliases);
    if (!inner) return std::nullopt;
    return Expression{E::Negate{std::move(*inner)}};
  }
  if (const auto* n = e.as<E::IsNull>()) {
    auto inner = substitute_expression_aliases(*n->operand, aliases);
    if (!inner) return std::nullopt;
    return Expression{E::IsNull{std::move(*inner)}};
  }
  if (const auto* n = e.as<E::IsNotNull>()) {
    auto inner = substitute_expression_aliases(*n->operand, aliases);
    if (!inner) return std::nullopt;
    return Expression{E::IsNotNull{std::move(*inner)}};
  }
  if (const auto* l = e.as<E::ListLiteral>()) {
    auto items = substitute_all(l->items, aliases);
    if (!items) return std::nullopt;
    return Expression{E::ListLiteral{std::move(*items)}};
  }
  if (const auto* m = e.as<E::MapLiteral>()) {
    E::MapLiteral out;
    for (const MapEntry& entry : m->entries) {
      auto value = substitute_expression_aliases(entry.value, aliases);
      if (!value) return std::nullopt;
      out.entries.push_back(MapEntry{entry.key, std::move(*value)});
    }
    return Expression{std::move(out)};
  }
  // CASE, comprehensions, slices, map projections, quantifiers, reduce, conditions, window
  // functions and COUNT { } are never rewritten.
  return std::nullopt;
}

// An allow-list: an expression kind not named here makes the answer false, so a new kind stays
// unfolded until it is added. Operators are accepted only when both sides are, all the way down.
bool is_foldable_projection_expression(const Expression& e, bool allow_count_subquery) {
  if (e.is<E::PropertyAccess>() || e.is<E::Variable>() || e.is<E::Literal>() ||
      e.is<E::Parameter>()) {
    return true;
  }
  auto binary = [&](const auto& b) {
    return is_foldable_projection_expression(*b.left, allow_count_subquery) &&
           is_foldable_projection_expression(*b.right, allow_count_subquery);
  };
  if (const auto* b = e.as<E::Add>()) return binary(*b);
  if (const auto* b = e.as<E::Subtract>()) return binary(*b);
  if (const auto* b = e.as<E::Multiply>()) return binary(*b);
  if (const auto* b = e.as<E::Divide>()) return binary(*b);
  if (const auto* b = e.as<E::Modulo>()) return binary(*b);
  if (const auto* b = e.as<E::Concat>()) return binary(*b);
  if (const auto* n = e.as<E::Negate>()) {
    return is_foldable_projection_expression(*n->operand, allow_count_subquery);
  }
  if (const auto* f = e.as<E::FunctionCall>()) {
    if (f->distinct) return false;
    // Other functions are refused whatever their arguments, and even these three need foldable
    // arguments.
    if (f->name != "text_bm25" && f->name != "text_score" && f->name != "vector_score") return false;
    return std::all_of(f->args.begin(), f->args.end(), [&](const Expression& a) {
      return is_foldable_projection_expression(a, allow_count_subquery);
    });
  }
  // A subquery with its own WHERE is refused even when the caller allows count subqueries.
  if (const auto* c = e.as<E::CountSubquery>()) return allow_count_subquery && !c->where_clause;
  return false;
}

// Recurses through nested predicates and asks each expression in them. Patterns inside the
// predicate are skipped by the empty third callback, so an aggregate there isn't reported.
bool predicate_contains_aggregate(const Predicate& p) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& x) { found = found || with_item_contains_aggregate(x); },
      [&](const Predicate& x) { found = found || predicate_contains_aggregate(x); },
      [](const std::vector<Pattern>&) {});
  return found;
}

// Builds the output name to expression map for the WITH at index, or nothing if dropping that WITH
// could change what a name means. Pass-through items go into the map too, as a name mapped to
// itself, so the map also tells which names the WITH lets through.
std::optional<AliasMap> with_alias_substitutions(const std::vector<Clause>& clauses,
                                                 std::size_t index, bool allow_count_subquery) {
  // An index past the end, a clause of another kind and an empty item list all end in the same
  // empty result.
  const auto* w = index < clauses.size() ? clauses[index].as<Clause::With>() : nullptr;
  if (w == nullptr || w->clause.items.empty()) return std::nullopt;
  NameSet before;
  for (std::size_t i = 0; i < index; ++i) collect_clause_bound_variables(clauses[i], before);
  AliasMap map;
  bool renaming = false;
  for (const ReturnItem& item : w->clause.items) {
    if (!is_foldable_projection_expression(item.expression, allow_count_subquery)) return std::nullopt;
    NameSet read;
    collect_expression_variables(item.expression, read);
    // Once the WITH is gone, its expressions are evaluated against the earlier clauses alone, so
    // each name they read must be bound there.
    if (!std::all_of(read.begin(), read.end(),
                     [&](const std::string& n) { return before.contains(n); })) {
      return std::nullopt;
    }
    std::string name;
    if (item.alias) {
      name = *item.alias;
    } else if (const auto* v = item.expression.as<E::Variable>()) {
      name = v->name;
    } else {
      // An unaliased expression other than a variable has no name that later clauses could be
      // mapped from.
      return std::nullopt;
    }
    if (!is_pass_through(item, name)) {
      // A new meaning for an old name is refused: after MATCH (n), in WITH n.age AS n the name
      // would stand for the node and the number at once when the boundary goes.
      if (before.contains(name)) return std::nullopt;
      renaming = true;
    }
    map.insert_or_assign(name, item.expression);
  }
  // A WITH made only of pass-through items gives nothing to substitute, so it isn't folded.
  if (!renaming) return std::nullopt;
  NameSet after;
  for (std::size_t i = index + 1; i < clauses.size(); ++i) {
    collect_clause_read_variables(clauses[i], after);
  }
  for (const std::string& name : after) {
    // The WITH ends the scope of names it doesn't project. In MATCH (a)-->(b) WITH a.x AS x RETURN
    // b, folding would make b readable again, so the WITH stays.
    if (before.contains(name) && !map.contains(name)) return std::nullopt;
  }
  return map;
}

// Rewrites a tail of RETURN, ORDER BY, SKIP and LIMIT into a new list and leaves the given one
// unchanged. Another clause kind, a HAVING or one expression that can't be restated empties the
// result.
std::optional<std::vector<Clause>> substitute_projection_tail(const std::vector<Clause>& tail,
                                                              const AliasMap& aliases) {
  std::vector<Clause> out;
  out.reserve(tail.size());
  for (const Clause& c : tail) {
    if (const auto* r = c.as<Clause::Return>()) {
      if (r->clause.having) return std::nullopt;
      ReturnClause rewritten;
      rewritten.distinct = r->clause.distinct;
      rewritten.lazy_eligible = r->clause.lazy_eligible;
      rewritten.group_limit_hint = r->clause.group_limit_hint;
      for (const ReturnItem& item : r->clause.items) {
        // A star stands for the names in scope, which would be those before the WITH once it is
        // removed, not the ones it projects.
        if (item.expression.is<E::Star>()) return std::nullopt;
        // The column name is fixed from the expression as written, before substitution. RETURN a
        // with a mapped to n.age becomes n.age AS a, so the result column is still called a.
        const std::string name = item.alias ? *item.alias : expression_to_text(item.expression);
        if (aliases.contains(name)) {
          const auto* v = item.expression.as<E::Variable>();
          // A later ORDER BY a is rewritten through the map. For RETURN a + 1 AS a ORDER BY a it
          // would sort by n.age instead of n.age + 1, so an output may reuse a mapped name only if
          // it is that bare variable.
          if (v == nullptr || v->name != name) return std::nullopt;
        }
        auto expr = substitute_expression_aliases(item.expression, aliases);
        if (!expr) return std::nullopt;
        rewritten.items.push_back(ReturnItem{std::move(*expr), name});
      }
      out.push_back(Clause::Return{std::move(rewritten)});
    } else if (const auto* o = c.as<Clause::OrderBy>()) {
      OrderByClause rewritten;
      for (const OrderItem& item : o->clause.items) {
        auto expr = substitute_expression_aliases(item.expression, aliases);
        if (!expr) return std::nullopt;
        // Direction and null placement belong to the sort item, not to its expression, so they are
        // copied across unchanged.
        rewritten.items.push_back(OrderItem{std::move(*expr), item.ascending, item.nulls});
      }
      out.push_back(Clause::OrderBy{std::move(rewritten)});
    } else if (const auto* s = c.as<Clause::Skip>()) {
      auto expr = substitute_expression_aliases(s->clause.count, aliases);
      if (!expr) return std::nullopt;
      out.push_back(Clause::Skip{SkipClause{std::move(*expr)}});
    } else if (const auto* l = c.as<Clause::Limit>()) {
      auto expr = substitute_expression_aliases(l->clause.count, aliases);
      if (!expr) return std::nullopt;
      out.push_back(Clause::Limit{LimitClause{std::move(*expr)}});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Which WITH clauses give their WHERE up is decided on the list as written; only then is the new
// list built, in one walk (an insert in the middle of the list for each hoisted condition would
// copy the rest of it each time). Nothing is asked of the statement while it is half moved.
//
// A condition reading a name the WITH gives an expression is restated over that expression
// (which cannot fail: every item is checked for that). After a MATCH it joins that MATCH's WHERE;
// after an OPTIONAL MATCH it is a FILTER of the rows the OPTIONAL MATCH gives, never its WHERE.
void hoist_with_where(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  // Per position: whether its WHERE goes, as a WHERE or a FILTER; restated, its new form.
  enum class Goes : std::uint8_t { Stays, AsWhere, AsFilter };
  std::vector<Goes> goes(clauses.size(), Goes::Stays);
  std::vector<std::optional<Predicate>> restated(clauses.size());
  std::size_t count = 0;
  // What the clauses before position i bind.
  NameSet bound;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    const auto* w = clauses[i].as<Clause::With>();
    // The order of these tests matters: i > 0 guards the look at the previous clause, and w is
    // checked before it is read. The MATCH must stand directly before the WITH, so a WHERE already
    // between them rules the hoist out.
    bool ok = i > 0 && (clauses[i - 1].is<Clause::Match>() || clauses[i - 1].is<Clause::OptionalMatch>()) &&
              w != nullptr && w->clause.where_clause && !w->clause.distinct && !w->clause.group_limit_hint;
    bool renamed = false;
    AliasMap aliases;
    if (ok) {
      const auto& items = w->clause.items;
      const Predicate& predicate = w->clause.where_clause->predicate;
      // An aggregate needs all rows of its group. Filtering first would change its value, and a
      // condition on it can't be tested before it exists.
      ok = std::none_of(items.begin(), items.end(),
                        [](const ReturnItem& item) { return with_item_contains_aggregate(item.expression); }) &&
           !predicate_contains_aggregate(predicate);
      // Hoisted, the condition runs before the projection, which then sees only the rows that
      // pass: an item that can fail must still see every row.
      ok = ok && std::none_of(items.begin(), items.end(), [](const ReturnItem& item) {
             return expression_may_fail(item.expression);
           });
      if (ok) {
        NameSet read;
        collect_predicate_variables(predicate, read);
        const bool star = std::any_of(items.begin(), items.end(),
                                      [](const ReturnItem& item) { return item.expression.is<E::Star>(); });
        for (const std::string& name : read) {
          const auto item = std::find_if(items.begin(), items.end(), [&](const ReturnItem& it) {
            const std::string* out = projection_output_name(it);
            return out != nullptr && *out == name;
          });
          if (item == items.end() || is_pass_through(*item, name)) {
            // The name keeps its meaning across the WITH, so the condition can read it unchanged.
            // It must be bound earlier and let through, either by its own item or by a star.
            ok = bound.contains(name) && (star || item != items.end());
          } else {
            NameSet item_reads;
            collect_expression_variables(item->expression, item_reads);
            // The renamed item has to be readable before the WITH. Count subqueries are refused
            // here whatever the storage, unlike in the folding passes.
            ok = is_foldable_projection_expression(item->expression, false) &&
                 std::all_of(item_reads.begin(), item_reads.end(),
                             [&](const std::string& n) { return bound.contains(n); });
            aliases.insert_or_assign(name, item->expression);
            renamed = true;
          }
          // Without this break the next name would overwrite ok and hide the refusal.
          if (!ok) break;
        }
      }
    }
    if (ok && renamed) {
      // Example: for MATCH (n) WITH n, n.age AS a WHERE a > 30 the only name read is a, mapped to
      // n.age. The restated condition is n.age > 30, and the list becomes MATCH, WHERE n.age > 30,
      // WITH n, n.age AS a.
      restated[i] = substitute_predicate_aliases(w->clause.where_clause->predicate, aliases);
      ok = restated[i].has_value();
    }
    if (ok) {
      goes[i] = clauses[i - 1].is<Clause::OptionalMatch>() ? Goes::AsFilter : Goes::AsWhere;
      ++count;
    }
    // Added only after the checks, so that bound never holds the names the WITH at i introduces
    // itself.
    collect_clause_bound_variables(clauses[i], bound);
  }
  if (count == 0) return;
  std::vector<Clause> out;
  // Each hoisted condition adds exactly one clause, so this reservation is the final size.
  out.reserve(clauses.size() + count);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (goes[i] != Goes::Stays) {
      auto& with_where = clauses[i].as<Clause::With>()->clause.where_clause;
      WhereClause where{restated[i] ? std::move(*restated[i]) : std::move(with_where->predicate)};
      if (goes[i] == Goes::AsFilter) {
        out.push_back(Clause::Filter{std::move(where)});
      } else {
        out.push_back(Clause::Where{std::move(where)});
      }
      // The predicate has been moved out. Clearing the WHERE keeps the WITH from carrying an
      // emptied condition along.
      with_where.reset();
    }
    out.push_back(std::move(clauses[i]));
  }
  clauses = std::move(out);
}

// Folds WITH n.age AS a RETURN a ORDER BY a LIMIT 5 into RETURN n.age AS a ORDER BY n.age LIMIT 5.
// The RETURN must follow the WITH at once, with nothing but row shaping after it.
void fold_aliasing_with(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  const std::optional<std::size_t> at = first_candidate_with(clauses);
  if (!at) return;
  const std::size_t i = *at;
  if (i + 1 >= clauses.size() || !clauses[i + 1].is<Clause::Return>()) return;
  for (std::size_t k = i + 2; k < clauses.size(); ++k) {
    ctx.limits.check_at(k);
    if (!is_row_shaping(clauses[k])) return;
  }
  const std::optional<AliasMap> map =
      with_alias_substitutions(clauses, i, storage_allows_count_subquery(ctx));
  if (!map) return;
  // A copy, so that a refusal further down leaves the statement as it was.
  const std::vector<Clause> tail(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1, clauses.end());
  if (!dropped_items_cannot_fail(*map, tail) || !limited_items_cannot_fail(*map, tail)) return;
  std::optional<std::vector<Clause>> rewritten = substitute_projection_tail(tail, *map);
  if (!rewritten) return;
  replace_from(clauses, i, std::move(*rewritten));
}

void hoist_terminal_return_over_with_top_k(CypherQuery& q, const PassContext& ctx) {
  ctx.limits.check();
  auto& clauses = q.clauses;
  const std::optional<std::size_t> at = first_candidate_with(clauses);
  if (!at) return;
  const std::size_t i = *at;
  std::size_t k = i + 1;
  while (k < clauses.size() && is_row_shaping(clauses[k])) ++k;
  // k now stands on the first clause that doesn't shape rows. If it hasn't moved, nothing
  // separates WITH and RETURN; if it isn't the last position, clauses follow the RETURN. Running
  // off the end also returns here, before clauses[k] is read.
  if (k == i + 1 || k + 1 != clauses.size()) return;
  const auto* r = clauses[k].as<Clause::Return>();
  // DISTINCT after a LIMIT works on the kept rows. For the values 1, 1, 2 and LIMIT 2 it gives
  // just 1; with the LIMIT moved behind it, the result would be 1 and 2.
  if (r == nullptr || r->clause.distinct || r->clause.having) return;
  // These look across rows: a count after LIMIT 5 sees at most five rows, but would see all of
  // them if the LIMIT came later.
  if (std::any_of(r->clause.items.begin(), r->clause.items.end(), [](const ReturnItem& item) {
        return with_item_contains_aggregate(item.expression) || item.expression.is<E::WindowFunction>();
      })) {
    return;
  }
  const std::optional<AliasMap> map =
      with_alias_substitutions(clauses, i, storage_allows_count_subquery(ctx));
  if (!map) return;
  std::vector<Clause> tail;
  // The RETURN goes first and the shaping clauses follow in their written order, since SKIP and
  // LIMIT depend on the sort before them.
  tail.push_back(clauses[k]);
  for (std::size_t x = i + 1; x < k; ++x) tail.push_back(clauses[x]);
  if (!dropped_items_cannot_fail(*map, tail) || !limited_items_cannot_fail(*map, tail)) return;
  std::optional<std::vector<Clause>> rewritten = substitute_projection_tail(tail, *map);
  if (!rewritten) return;
  replace_from(clauses, i, std::move(*rewritten));
}

}  // namespace tovlex::cypher
