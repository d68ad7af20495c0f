// The optimizer run over the statements nested in a statement: the right-hand parts of UNION
// (INTERSECT, EXCEPT) and the bodies of CALL { } subqueries. Each gets the whole pass table with
// the scope it sees. A body that reads its imports (in its patterns, a WHERE, a projection or any
// other clause) runs once per outer row with those variables bound, which the fused clauses know
// nothing of, so such a body is run without the fusions. A part or body that runs after a
// write of the statement is planned with `written_before`, and the runner leaves out the passes
// that answer from what the graph recorded when the statement was planned (type counts,
// endpoint types, secondary labels), which that write may have changed.
#include <algorithm>

#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

bool names_hold(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Whether a MATCH or OPTIONAL MATCH of the clauses (or of a UNION part among them) uses an
// imported name as a node or relationship variable, or reads one in a pattern property filter.
bool body_reads_imports_in_patterns(const std::vector<Clause>& clauses,
                                    const std::vector<std::string>& imports) {
  for (const Clause& c : clauses) {
    if (const auto* u = c.as<Clause::Union>()) {
      if (body_reads_imports_in_patterns(u->clause.query->clauses, imports)) return true;
      continue;
    }
    const MatchClause* m = match_clause_of(c);
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns) {
      for (const PatternElement& e : p.elements) {
        const std::optional<std::string>* var = nullptr;
        if (const NodePattern* n = e.node()) var = &n->variable;
        if (const EdgePattern* r = e.edge()) var = &r->variable;
        if (var != nullptr && *var && names_hold(imports, **var)) return true;
      }
    }
    if (match_properties_reference_any(imports, c)) return true;
  }
  return false;
}

// Whether a clause of the body (or of a UNION part or nested subquery in it) reads an imported
// name anywhere: a fused clause would read it as unbound.
bool body_reads_imports(const std::vector<Clause>& clauses,
                        const std::vector<std::string>& imports) {
  if (body_reads_imports_in_patterns(clauses, imports)) return true;
  NameSet read;
  for (const Clause& c : clauses) collect_clause_read_variables(c, read);
  return std::any_of(imports.begin(), imports.end(),
                     [&](const std::string& n) { return read.contains(n); });
}

// A body runs over a seed row, so its first MATCH never filters by the WHERE after it while it
// matches; a LIMIT carried into that MATCH would cut rows before the WHERE sees them.
bool body_opens_with_match_and_where(const std::vector<Clause>& clauses) {
  if (clauses.size() >= 2 && clauses[0].is<Clause::Match>() && clauses[1].is<Clause::Where>()) {
    return true;
  }
  return std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) {
    const auto* u = c.as<Clause::Union>();
    return u != nullptr && body_opens_with_match_and_where(u->clause.query->clauses);
  });
}

bool body_has_union(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(),
                     [](const Clause& c) { return c.is<Clause::Union>(); });
}

}  // namespace

void optimize_nested_queries(CypherQuery& q, const PassContext& ctx) {
  NameSet scope = ctx.outer_bound;
  const std::vector<bool> written =
      written_before_each(q.clauses, ctx.written_before, ctx.runs_again);
  const NameSet& fusions = fusion_pass_names();
  for (std::size_t i = 0; i < q.clauses.size(); ++i) {
    Clause& c = q.clauses[i];
    if (auto* u = c.as<Clause::Union>()) {
      run_optimizer_passes(*u->clause.query, ctx.graph, ctx.params, ctx.disabled, ctx.outer_bound,
                           ctx.imported, ctx.limits, written[i]);
    } else if (auto* s = c.as<Clause::CallSubquery>()) {
      NameSet imports;
      bool importing_with = false;
      bool scoped = false;
      if (const auto* x = std::get_if<SubqueryImport::Legacy>(&s->import.kind)) {
        imports.insert(x->names.begin(), x->names.end());
        importing_with = true;
      } else if (const auto* x = std::get_if<SubqueryImport::Named>(&s->import.kind)) {
        imports.insert(x->names.begin(), x->names.end());
        scoped = true;
      } else if (std::holds_alternative<SubqueryImport::All>(s->import.kind)) {
        imports = scope;
        scoped = true;
      }
      const std::vector<std::string> import_list(imports.begin(), imports.end());
      CypherQuery& body = *s->body;
      NameSet disabled = ctx.disabled;
      if (importing_with && body_has_union(body.clauses)) disabled.insert("fold_pass_through_with");
      if (body_opens_with_match_and_where(body.clauses)) disabled.insert("push_limit_into_match");
      // A body runs once per outer row: one that writes reads, from its second run on, what its
      // earlier runs wrote. The runner leaves out what a write makes stale.
      const bool body_written = written[i] || statement_mutates(c);
      if (!import_list.empty() && body_reads_imports(body.clauses, import_list))
        disabled.insert(fusions.begin(), fusions.end());
      const NameSet& visible = scoped ? imports : empty_name_set();
      run_optimizer_passes(body, ctx.graph, ctx.params, disabled, imports, visible, ctx.limits,
                           body_written);
    }
    update_scope_after_clause(scope, c);
    scope.insert(ctx.imported.begin(), ctx.imported.end());
  }
}

}  // namespace tovlex::cypher
