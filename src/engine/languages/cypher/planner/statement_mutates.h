// Whether a clause changes the graph or its schema. Plans of such statements are never cached.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// True for CREATE, SET, DELETE, REMOVE, MERGE, FOREACH, the schema commands that change the
// schema, a CALL of a state-changing procedure, and a UNION branch or CALL { } body holding any
// of these.
bool statement_mutates(const Clause& clause);

// True for a CALL of db.cdc.enable or db.cdc.disable (any letter case, with or without the
// "tovlex." prefix), also inside a UNION branch, a FOREACH body or a CALL { } body. The write
// entry copies the change log's state before such a statement runs.
bool statement_mutates_cdc(const Clause& clause);

// Whether the clause list runs again over the graph its earlier runs wrote: a statement that
// starts with LOAD CSV runs the clauses after it once per batch of the file's rows, so from the
// second batch on every clause reads what the earlier batches of the statement wrote.
bool clauses_run_again_after_writes(const std::vector<Clause>& clauses);

// For the clauses of one list, what the statement may have written before each of them runs:
// what the earlier clauses write; everything the clauses write when `runs_again`
// (clauses_run_again_after_writes); anything at all when `written_at_start` says the clauses run
// after writes of the statement (a UNION part after a part that writes, a CALL { } body after a
// write or one that writes). What the graph recorded when the statement was planned (the
// endpoint types of a relationship type, its count, which labels are carried as secondary
// labels) does not speak for what these writes may have changed.
//
// Every write may change the type counts and the secondary labels; only a new relationship
// changes the node types recorded at the ends of its type (a node's primary type never
// changes, and a deletion leaves the recorded ends true of every relationship that stays).
//
// Without `runs_again`, what the last clause writes is never asked: no clause of the list runs
// after it, and it is the one that would cost (the UNION part that holds every later part). So
// a chain of UNION parts, each asked at its own level, plans in time linear in its length; each
// other clause is walked once.
class WrittenBefore {
 public:
  WrittenBefore(const std::vector<Clause>& clauses, bool written_at_start, bool runs_again = false);

  // Whether some write may run before clause `i`.
  bool any(std::size_t i) const noexcept { return i >= any_from_; }
  // Whether a relationship of one of `types` may have been created before clause `i`.
  bool relationship_of(std::size_t i, const std::vector<std::string>& types) const;

 private:
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  // The first clause that may run after a write; after the creation of a relationship of a type
  // the list does not name (a type from a parameter, a procedure that writes).
  std::size_t any_from_ = kNever;
  std::size_t any_type_from_ = kNever;
  // The first clause that may run after the creation of a relationship of the type.
  absl::flat_hash_map<std::string, std::size_t> type_from_;
};

// For each clause, whether the statement may have changed the graph before the clause runs
// (WrittenBefore::any).
std::vector<bool> written_before_each(const std::vector<Clause>& clauses, bool written_at_start,
                                      bool runs_again = false);

}  // namespace tovlex::cypher
