/*
 * Restates a condition through an alias map by editing a copy in place. The walk descends through
 * nested conditions, and one refusal anywhere discards the whole copy, so a half-substituted
 * condition never reaches the caller.
 */
#include "engine/languages/cypher/planner/predicate_aliases.h"

#include <utility>

#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {
namespace {

bool substitute_in_place(Predicate& p, const AliasMap& aliases) {
  if (p.is<Predicate::Exists>()) return false;
  // A label check holds a variable's name, which leaves no place for an alias's expression.
  if (const auto* l = p.as<Predicate::LabelCheck>()) return !aliases.contains(l->variable);
  bool ok = true;
  for_each_predicate_child(
      p,
      [&](Expression& e) {
        if (!ok) return;
        std::optional<Expression> s = substitute_expression_aliases(e, aliases);
        if (s) {
          e = std::move(*s);
        } else {
          ok = false;
        }
      },
      [&](Predicate& c) { ok = ok && substitute_in_place(c, aliases); }, [&](auto&) { ok = false; });
  return ok;
}

}  // namespace

std::optional<Predicate> substitute_predicate_aliases(const Predicate& p, const AliasMap& aliases) {
  Predicate out = p;
  if (!substitute_in_place(out, aliases)) return std::nullopt;
  return out;
}

}  // namespace tovlex::cypher
