/*
 * Works out which column names a clause list returns and refuses set operations whose arms differ.
 * One pass walks the clauses in order: patterns and row sources add names to the scope, a
 * projection replaces it, and the first clause that returns ends the walk. The union check runs
 * that pass for the left arm, then calls itself on the query held by the set operation. The pass
 * calls the check back for the body of a CALL subquery, so an error found at any depth travels out
 * unchanged.
 */
#include "engine/languages/cypher/ast/output_columns.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/expression_text.h"

namespace tovlex::cypher {
namespace {

// Without a set operation the result equals clauses.size(), which the caller must test before
// using it as an index.
std::size_t first_union(const std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (clauses[i].is<Clause::Union>()) return i;
  }
  return clauses.size();
}

// Keeps first-seen order, which matters because arms are later compared position by position.
void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::vector<std::string> projection_columns(const std::vector<ReturnItem>& items,
                                            const std::vector<std::string>& scope) {
  // Names written out in the projection are gathered first, so that a star can leave them to their
  // own place, even when they come after it.
  std::vector<std::string> explicit_names;
  for (const auto& item : items) {
    if (item.expression.is<Expression::Star>() && !item.alias) continue;
    explicit_names.push_back(item.alias ? *item.alias : expression_to_text(item.expression));
  }
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.expression.is<Expression::Star>() && !item.alias) {
      for (const auto& name : scope) {
        // With scope [a, b], the items *, a AS x, b give explicit names [x, b]. The star then adds
        // only a, and the result is [a, x, b].
        if (std::find(explicit_names.begin(), explicit_names.end(), name) == explicit_names.end()) {
          add_name(out, name);
        }
      }
    } else {
      add_name(out, item.alias ? *item.alias : expression_to_text(item.expression));
    }
  }
  return out;
}

void add_match_names(std::vector<std::string>& scope, const MatchClause& mc) {
  for (const auto& p : mc.patterns) {
    for (const auto& e : p.elements) {
      if (const auto* n = e.node(); n && n->variable) add_name(scope, *n->variable);
      if (const auto* r = e.edge(); r && r->variable) add_name(scope, *r->variable);
    }
  }
  for (const auto& pa : mc.path_assignments) add_name(scope, pa.variable);
}

// The columns of a fused clause that stands for the end of a statement (its MATCH and RETURN, or
// its RETURN alone), when `c` is one.
std::optional<std::vector<std::string>> fused_statement_columns(const Clause& c,
                                                                std::vector<std::string> scope) {
  // The scope parameter is a copy, so pattern names added inside the visitor do not reach the
  // caller's scope.
  return std::visit(
      [&](const auto& k) -> std::optional<std::vector<std::string>> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Clause::FusedOrderByTopK> ||
                      std::is_same_v<K, Clause::FusedTextBm25TopK> ||
                      std::is_same_v<K, Clause::FusedVectorScoreTopK>) {
          return projection_columns(k.return_clause.items, scope);
        } else if constexpr (std::is_same_v<K, Clause::FusedMatchReturnAggregate> ||
                             std::is_same_v<K, Clause::FusedNodeScanAggregate> ||
                             std::is_same_v<K, Clause::FusedNodeScanTopK>) {
          add_match_names(scope, k.match_clause);
          return projection_columns(k.return_clause.items, scope);
        } else if constexpr (std::is_same_v<K, Clause::FusedCountByType> ||
                             std::is_same_v<K, Clause::FusedCountEdgesByType>) {
          return std::vector<std::string>{k.type_alias, k.count_alias};
        } else if constexpr (std::is_same_v<K, Clause::FusedCountAll> ||
                             std::is_same_v<K, Clause::FusedCountAllEdges> ||
                             std::is_same_v<K, Clause::FusedCountTypedNode> ||
                             std::is_same_v<K, Clause::FusedCountLabelUnion> ||
                             std::is_same_v<K, Clause::FusedCountTypedEdge> ||
                             std::is_same_v<K, Clause::FusedCountAnchoredEdges> ||
                               std::is_same_v<K, Clause::FusedCountFilteredHop>) {
          return std::vector<std::string>{k.alias};
        } else {
          // Tells the caller that the clause does not end the statement, so it goes on to test the
          // remaining clause kinds.
          return std::nullopt;
        }
      },
      c.kind);
}

OutputColumns statement_output_columns(const std::vector<Clause>& clauses,
                                       const std::vector<std::string>& imported,
                                       const std::vector<std::string>& carried) {
  std::vector<std::string> scope = imported;
  for (const auto& c : clauses) {
    // A null m here means the clause is an OptionalMatch, which the next line relies on when it
    // picks the pattern list.
    if (const auto* m = c.as<Clause::Match>(); m || c.as<Clause::OptionalMatch>()) {
      add_match_names(scope, m ? m->clause : c.as<Clause::OptionalMatch>()->clause);
    } else if (const auto* fw = c.as<Clause::FusedMatchWithAggregate>()) {
      // An optimised body: the fused clauses carry the items of the clauses they replaced.
      add_match_names(scope, fw->match_clause);
      if (fw->secondary_match) add_match_names(scope, *fw->secondary_match);
      scope = projection_columns(fw->with_clause.items, scope);
      // The projection has just dropped every name it does not list, so the carried imports are
      // put back afterwards.
      for (const auto& name : carried) add_name(scope, name);
    } else if (const auto* fo = c.as<Clause::FusedOptionalMatchAggregate>()) {
      add_match_names(scope, fo->match_clause);
      scope = projection_columns(fo->with_clause.items, scope);
      for (const auto& name : carried) add_name(scope, name);
    } else if (const auto* fs = c.as<Clause::FusedNodeScanAggregate>(); fs && fs->leads_with) {
      // The head of a statement that goes on: the WITH after it narrows the scope.
      add_match_names(scope, fs->match_clause);
      // This branch has to come before the call to fused_statement_columns, which accepts the same
      // clause kind and would end the walk here.
      scope = projection_columns(fs->return_clause.items, scope);
    } else if (const auto* sj = c.as<Clause::SpatialJoin>()) {
      add_name(scope, sj->container_var);
      add_name(scope, sj->probe_var);
    } else if (std::optional<std::vector<std::string>> fused = fused_statement_columns(c, scope)) {
      return {std::move(*fused), std::nullopt};
    } else if (const auto* w = c.as<Clause::With>()) {
      scope = projection_columns(w->clause.items, scope);
      // For WITH a inside a body that carries x, the scope becomes [a, x].
      for (const auto& name : carried) add_name(scope, name);
    } else if (const auto* r = c.as<Clause::Return>()) {
      return {projection_columns(r->clause.items, scope), std::nullopt};
    } else if (const auto* u = c.as<Clause::Unwind>()) {
      add_name(scope, u->clause.alias);
    } else if (const auto* l = c.as<Clause::LoadCsv>()) {
      add_name(scope, l->clause.variable);
    } else if (const auto* call = c.as<Clause::Call>()) {
      for (const auto& y : call->clause.yield_items) add_name(scope, y.alias ? *y.alias : y.name);
    } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
      std::vector<std::string> inner_imported;
      std::vector<std::string> inner_carried;
      if (const auto* leg = std::get_if<SubqueryImport::Legacy>(&sub->import.kind)) {
        // Legacy imports start in scope but are not carried, so the first WITH that does not
        // project them drops them.
        inner_imported = leg->names;
      } else if (const auto* named = std::get_if<SubqueryImport::Named>(&sub->import.kind)) {
        inner_imported = named->names;
        inner_carried = named->names;
      } else if (std::holds_alternative<SubqueryImport::All>(sub->import.kind)) {
        // Copies the scope as it stands at this clause; names bound by later clauses are not
        // imported.
        inner_imported = scope;
        inner_carried = scope;
      }
      // Going through the union check, rather than this function, also compares the arms of a set
      // operation inside the body.
      OutputColumns body = check_union_columns(sub->body->clauses, inner_imported, inner_carried);
      if (body.error) return body;
      for (const auto& name : body.columns) add_name(scope, name);
    } else if (c.is<Clause::Union>()) {
      // Reached only when nothing before the set operation returned, so this arm counts as having
      // no columns.
      return {};
    }
  }
  return {};
}


}  // namespace

// An empty list gives [], and names are quoted without escaping.
std::string column_list_text(const std::vector<std::string>& cols) {
  std::string out = "[";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + cols[i] + "\"";
  }
  return out + "]";
}

OutputColumns check_union_columns(const std::vector<Clause>& clauses,
                                  const std::vector<std::string>& imported,
                                  const std::vector<std::string>& carried) {
  OutputColumns left = statement_output_columns(clauses, imported, carried);
  if (left.error) return left;
  const std::size_t u = first_union(clauses);
  if (u < clauses.size()) {
    const UnionClause& uc = clauses[u].as<Clause::Union>()->clause;
    // The right side is checked as a whole first, so with a further set operation nested in it,
    // the inner mismatch is the one reported.
    OutputColumns right = check_union_columns(uc.query->clauses, imported, carried);
    if (right.error) return right;
    // Vector comparison is by position: [a, b] and [b, a] count as different.
    if (right.columns != left.columns) {
      static constexpr std::string_view kOps[] = {"UNION", "INTERSECT", "EXCEPT"};
      // The enumerator's value is the index, so the order of kOps must follow the declaration
      // order of the kinds.
      return {{}, fmt::format(kUnionColumnsText, kOps[static_cast<int>(uc.kind)],
                              column_list_text(left.columns), column_list_text(right.columns))};
    }
  }
  return left;
}

}  // namespace tovlex::cypher
