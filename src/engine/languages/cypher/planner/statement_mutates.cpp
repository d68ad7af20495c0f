#include "engine/languages/cypher/planner/statement_mutates.h"

#include <algorithm>

#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/planner/planning_services.h"

namespace tovlex::cypher {
namespace {

bool any_mutates(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(), statement_mutates);
}

bool schema_command_mutates(const SchemaCommand& s) {
  using S = SchemaCommand;
  // A CREATE of an index kind the engine refuses is still a write: it is refused on the write
  // path, with its own message, rather than run as a read.
  if (std::holds_alternative<S::CreateIndexCmd>(s.kind) ||
      std::holds_alternative<S::UnsupportedIndexType>(s.kind) ||
      std::holds_alternative<S::DropIndexCmd>(s.kind)) {
    return true;
  }
  if (const auto* c = std::get_if<S::Constraint>(&s.kind)) {
    return !std::holds_alternative<ConstraintCommand::Show>(c->command.kind);
  }
  return false;
}

bool any_switches_cdc(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(), statement_mutates_cdc);
}

}  // namespace

bool statement_mutates(const Clause& clause) {
  if (clause.is<Clause::Create>() || clause.is<Clause::Set>() || clause.is<Clause::Delete>() ||
      clause.is<Clause::Remove>() || clause.is<Clause::Merge>() || clause.is<Clause::Foreach>()) {
    return true;
  }
  if (const auto* call = clause.as<Clause::Call>()) {
    return planning_services()->procedure_mutates(call->clause.procedure_name);
  }
  if (const auto* s = clause.as<Clause::Schema>()) return schema_command_mutates(s->command);
  if (const auto* u = clause.as<Clause::Union>()) return any_mutates(u->clause.query->clauses);
  // A CALL { } body that writes makes the whole statement a write.
  if (const auto* sub = clause.as<Clause::CallSubquery>()) return any_mutates(sub->body->clauses);
  return false;
}

bool statement_mutates_cdc(const Clause& clause) {
  if (const auto* call = clause.as<Clause::Call>()) {
    const std::string lowered = lowered_procedure_name(call->clause.procedure_name);
    if (!lowered.starts_with("db.cdc.")) return false;
    const ProcedureInfo* row = find_procedure(lowered);
    return row != nullptr && is_mutating_procedure(*row);
  }
  if (const auto* u = clause.as<Clause::Union>()) return any_switches_cdc(u->clause.query->clauses);
  if (const auto* f = clause.as<Clause::Foreach>()) return any_switches_cdc(f->body);
  if (const auto* sub = clause.as<Clause::CallSubquery>()) return any_switches_cdc(sub->body->clauses);
  return false;
}

std::vector<bool> written_before_each(const std::vector<Clause>& clauses, bool written_at_start) {
  std::vector<bool> out(clauses.size(), written_at_start);
  if (written_at_start) return out;
  // What the last clause writes is never asked, and it is the one that would cost: the UNION
  // part that holds every later part. A clause is asked once, and none after the first write.
  for (std::size_t i = 0; i + 1 < clauses.size(); ++i) {
    if (!statement_mutates(clauses[i])) continue;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, out.end(), true);
    break;
  }
  return out;
}

}  // namespace tovlex::cypher
