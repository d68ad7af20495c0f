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

namespace {

// What one clause may write, nested clauses (FOREACH and CALL { } bodies, UNION parts) included:
// whether it writes at all, whether it may create relationships of a type it does not name, and
// the types of those it may create.
struct ClauseWrites {
  bool any = false;
  bool any_type = false;
  std::vector<const std::string*> types;

  void pattern(const CreatePattern& p) {
    for (const CreateElement& e : p.elements) {
      const auto* edge = std::get_if<CreateEdgePattern>(&e.kind);
      if (edge == nullptr) continue;
      if (edge->type_param) {
        any_type = true;
      } else {
        types.push_back(&edge->connection_type);
      }
    }
  }

  void clauses(const std::vector<Clause>& list) {
    for (const Clause& c : list) clause(c);
  }

  void clause(const Clause& c) {
    if (const auto* create = c.as<Clause::Create>()) {
      any = true;
      for (const CreatePattern& p : create->clause.patterns) pattern(p);
    } else if (const auto* merge = c.as<Clause::Merge>()) {
      any = true;
      pattern(merge->clause.pattern);
    } else if (const auto* f = c.as<Clause::Foreach>()) {
      any = true;
      clauses(f->body);
    } else if (const auto* u = c.as<Clause::Union>()) {
      clauses(u->clause.query->clauses);
    } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
      clauses(sub->body->clauses);
    } else if (c.is<Clause::Call>()) {
      // A procedure that writes may create relationships of any type.
      if (statement_mutates(c)) any = any_type = true;
    } else if (statement_mutates(c)) {
      any = true;
    }
  }
};

}  // namespace

bool clauses_run_again_after_writes(const std::vector<Clause>& clauses) {
  return !clauses.empty() && clauses.front().is<Clause::LoadCsv>() && any_mutates(clauses);
}

WrittenBefore::WrittenBefore(const std::vector<Clause>& clauses, bool written_at_start,
                             bool runs_again) {
  if (written_at_start) {
    any_from_ = any_type_from_ = 0;
    return;
  }
  // From clause `from` on, the clauses may read what `w` wrote.
  const auto note = [&](const ClauseWrites& w, std::size_t from) {
    if (!w.any) return;
    any_from_ = std::min(any_from_, from);
    if (w.any_type) any_type_from_ = std::min(any_type_from_, from);
    for (const std::string* type : w.types) {
      auto [at, added] = type_from_.try_emplace(*type, from);
      if (!added) at->second = std::min(at->second, from);
    }
  };
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    // The last clause's writes come after every clause of a list that runs once.
    if (!runs_again && i + 1 == clauses.size()) break;
    ClauseWrites w;
    w.clause(clauses[i]);
    // A clause list that runs again reads, in every clause, what its earlier runs wrote.
    note(w, runs_again ? 0 : i + 1);
  }
}

bool WrittenBefore::relationship_of(std::size_t i, const std::vector<std::string>& types) const {
  if (i >= any_type_from_) return true;
  return std::any_of(types.begin(), types.end(), [&](const std::string& t) {
    const auto it = type_from_.find(t);
    return it != type_from_.end() && i >= it->second;
  });
}

std::vector<bool> written_before_each(const std::vector<Clause>& clauses, bool written_at_start,
                                      bool runs_again) {
  const WrittenBefore written(clauses, written_at_start, runs_again);
  std::vector<bool> out(clauses.size());
  for (std::size_t i = 0; i < clauses.size(); ++i) out[i] = written.any(i);
  return out;
}

}  // namespace tovlex::cypher
