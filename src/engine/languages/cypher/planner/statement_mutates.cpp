#include "engine/languages/cypher/planner/statement_mutates.h"

#include <algorithm>

#include "engine/languages/cypher/planner/planning_services.h"

namespace tovlex::cypher {
namespace {

bool any_mutates(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(), statement_mutates);
}

bool schema_command_mutates(const SchemaCommand& s) {
  using S = SchemaCommand;
  if (std::holds_alternative<S::CreateIndexCmd>(s.kind) ||
      std::holds_alternative<S::DropIndexCmd>(s.kind)) {
    return true;
  }
  if (const auto* c = std::get_if<S::Constraint>(&s.kind)) {
    return !std::holds_alternative<ConstraintCommand::Show>(c->command.kind);
  }
  return false;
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

}  // namespace tovlex::cypher
