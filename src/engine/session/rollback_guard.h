// The all-or-nothing frame around a write statement.
//
// Before the first write clause runs, the write path takes a WriteGuard on the graph; after the
// clauses it commits the guard when the statement succeeded and rolls the graph back with it
// when the statement failed, so that a statement failing at any clause leaves the graph, its
// indexes and its capture records as they were.
//
// The guard is a change journal plus a copy of the graph object without its storage (see
// engine/graph/dir_graph/journal_undo.h). Only a statement that cannot fail half-way goes without
// one: a lone CREATE of a single node on an unwrapped in-memory graph, with no work budget and no
// PROFILE, either writes its node or fails before writing anything.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/journal_undo.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/session/execute_options.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::session {

// Appends the names the elements of one CREATE or MERGE pattern can write: a node's type label,
// its extra labels and its property keys; a relationship's type and its property keys.
void collect_pattern_names(const cypher::CreatePattern& pattern, std::vector<std::string>& names);

// Appends every node label, extra label, relationship type and property key the clauses can
// write (CREATE and MERGE patterns, ON CREATE / ON MATCH items, SET and REMOVE items), looking
// into UNION arms, FOREACH bodies and CALL { } bodies.
void collect_write_names(std::span<const cypher::Clause> clauses, std::vector<std::string>& names);

// Interns every name the statement can write in one checked batch, before anything changes: a
// hash collision fails the statement with the interner's collision error and interns nothing.
void intern_write_names(DirGraph& graph, const cypher::CypherQuery& plan);

enum class WriteGuardKind : std::uint8_t {
  // Nothing to restore: the statement writes at most one node, or the storage keeps no journal.
  None,
  // A change journal in the in-memory storage plus a copy of the rest of the graph object.
  Journal,
};

// Which guard a statement takes (see the file comment).
WriteGuardKind choose_write_guard(const DirGraph& graph, const cypher::CypherQuery& plan,
                                  const ExecuteOptions& options);

class WriteGuard {
 public:
  // Takes the guard `choose_write_guard` picks.
  static WriteGuard begin(DirGraph& graph, const cypher::CypherQuery& plan,
                          const ExecuteOptions& options);
  // Takes a guard of the given kind; `Journal` on a disk graph degrades to `None`.
  static WriteGuard begin(DirGraph& graph, WriteGuardKind kind);

  WriteGuard(WriteGuard&&) = default;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

  WriteGuardKind kind() const noexcept {
    return undo_ ? WriteGuardKind::Journal : WriteGuardKind::None;
  }

  // The statement succeeded: every change is kept and the journal is dropped.
  void commit(DirGraph& graph);
  // The statement failed: `graph` is put back as it was when the guard was taken (the object
  // stays at its address; references to it see the restored graph).
  void rollback(DirGraph& graph);

 private:
  WriteGuard() = default;
  std::optional<GraphStatementUndo> undo_;
};

}  // namespace tovlex::session
