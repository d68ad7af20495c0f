/*
 * Lets a write statement be undone and gathers the names it is going to write. Names are collected
 * from the plan by recursion through nested bodies, then checked for interner collisions before
 * the first one is interned. The guard is either a journal or nothing: a journal holds an undo
 * record that commit or rollback uses up, while without one both return at once.
 */
#include "engine/session/rollback_guard.h"

#include "engine/graph/dir_graph/disk_persistence.h"

#include <utility>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::session {

namespace {

using cypher::Clause;

void append_set_item_names(const cypher::SetItem& item, std::vector<std::string>& names) {
  if (const auto* p = std::get_if<cypher::SetItem::Property>(&item.kind)) {
    names.push_back(p->property);
  } else if (const auto* l = std::get_if<cypher::SetItem::Label>(&item.kind)) {
    names.push_back(l->label);
  }
  // A map item's keys are known only once its expression is evaluated.
}

void append_remove_item_names(const cypher::RemoveItem& item, std::vector<std::string>& names) {
  if (const auto* l = std::get_if<cypher::RemoveItem::Label>(&item.kind)) {
    names.push_back(l->label);
  } else if (const auto* p = std::get_if<cypher::RemoveItem::Property>(&item.kind)) {
    names.push_back(p->property);
  }
}

// CREATE (:A {x: 1}) qualifies. CREATE (:A), (:B) has two patterns, CREATE (a)-[:R]->(b) has three
// elements, and a following RETURN adds a second clause, so none of these do.
bool is_single_node_create(const cypher::CypherQuery& plan) {
  if (plan.clauses.size() != 1) return false;
  const auto* create = plan.clauses.front().as<Clause::Create>();
  if (create == nullptr || create->clause.patterns.size() != 1) return false;
  const auto& elements = create->clause.patterns.front().elements;
  return elements.size() == 1 &&
         std::holds_alternative<cypher::CreateNodePattern>(elements.front().kind);
}

}  // namespace

// Appends labels, connection types and property keys in pattern order, keeping duplicates.
// Property values are not looked at.
void collect_pattern_names(const cypher::CreatePattern& pattern, std::vector<std::string>& names) {
  for (const cypher::CreateElement& element : pattern.elements) {
    if (const auto* node = std::get_if<cypher::CreateNodePattern>(&element.kind)) {
      if (node->label) names.push_back(*node->label);
      names.insert(names.end(), node->extra_labels.begin(), node->extra_labels.end());
      for (const cypher::PropertyEntry& p : node->properties) names.push_back(p.key);
    } else {
      // std::get throws if the element is neither a node nor an edge, so a new element kind needs
      // its own branch here.
      const auto& edge = std::get<cypher::CreateEdgePattern>(element.kind);
      names.push_back(edge.connection_type);
      for (const cypher::PropertyEntry& p : edge.properties) names.push_back(p.key);
    }
  }
}

// MERGE (n:A {id: 1}) ON CREATE SET n.k = 2 gives A, id, k. UNION arms, FOREACH bodies and CALL
// subqueries are entered recursively; a clause that matches no branch, such as a DELETE, adds
// nothing.
void collect_write_names(std::span<const Clause> clauses, std::vector<std::string>& names) {
  for (const Clause& clause : clauses) {
    if (const auto* c = clause.as<Clause::Create>()) {
      for (const cypher::CreatePattern& p : c->clause.patterns) collect_pattern_names(p, names);
    } else if (const auto* m = clause.as<Clause::Merge>()) {
      collect_pattern_names(m->clause.pattern, names);
      // Pointers go into the list because an initializer list of the optionals themselves would
      // copy both item vectors. Either part may be absent.
      for (const auto* items : {&m->clause.on_create, &m->clause.on_match}) {
        if (!*items) continue;
        for (const cypher::SetItem& item : **items) append_set_item_names(item, names);
      }
    } else if (const auto* s = clause.as<Clause::Set>()) {
      for (const cypher::SetItem& item : s->clause.items) append_set_item_names(item, names);
    } else if (const auto* r = clause.as<Clause::Remove>()) {
      for (const cypher::RemoveItem& item : r->clause.items) append_remove_item_names(item, names);
    } else if (const auto* u = clause.as<Clause::Union>()) {
      collect_write_names(u->clause.query->clauses, names);
    } else if (const auto* f = clause.as<Clause::Foreach>()) {
      collect_write_names(f->body, names);
    } else if (const auto* sub = clause.as<Clause::CallSubquery>()) {
      collect_write_names(sub->body->clauses, names);
    }
  }
}

void intern_write_names(DirGraph& graph, const cypher::CypherQuery& plan) {
  std::vector<std::string> names;
  collect_write_names(plan.clauses, names);
  if (names.empty()) return;
  // The whole batch is checked first, so a collision on the last name throws before the loop below
  // has interned any of the others.
  auto checked = graph.interner.keys_for_names(std::span<const std::string>(names));
  if (const auto* collision = std::get_if<InternerCollision>(&checked)) throw collision->to_error();
  for (const std::string& name : names) graph.interner.intern(name);
}

// The journal is left out only when all conditions hold together: a Memory or Forked backend, no
// work budget, no profiling and a plan that creates exactly one node. Any other statement gets the
// journal, including a single node create that carries a work budget.
WriteGuardKind choose_write_guard(const DirGraph& graph, const cypher::CypherQuery& plan,
                                  const ExecuteOptions& options) {
  const GraphBackend::Kind kind = graph.backend.kind();
  const bool plain_memory =
      kind == GraphBackend::Kind::Memory || kind == GraphBackend::Kind::Forked;
  if (plain_memory && !options.max_work_units && !plan.profile && is_single_node_create(plan)) {
    return WriteGuardKind::None;
  }
  return WriteGuardKind::Journal;
}

WriteGuard WriteGuard::begin(DirGraph& graph, const cypher::CypherQuery& plan,
                             const ExecuteOptions& options) {
  return begin(graph, choose_write_guard(graph, plan, options));
}

WriteGuard WriteGuard::begin(DirGraph& graph, WriteGuardKind kind) {
  // Runs for both guard kinds and ahead of the undo record, so a throw here leaves no statement
  // begun.
  ensure_disk_write_access(graph);
  WriteGuard guard;
  if (kind == WriteGuardKind::None) return guard;
  guard.undo_.emplace(begin_graph_statement(graph));
  return guard;
}

// The undo record is dropped only after finalizing returns. If finalizing throws, the guard still
// holds the record and rollback can use it.
void WriteGuard::commit(DirGraph& graph) {
  if (!undo_) return;
  finalize_graph_statement(graph);
  undo_.reset();
}

void WriteGuard::rollback(DirGraph& graph) {
  if (!undo_) return;
  // The record leaves the guard before the rollback runs, so even if that throws, a second
  // rollback or a commit finds nothing and returns.
  GraphStatementUndo undo = std::move(*undo_);
  undo_.reset();
  rollback_graph_statement(graph, std::move(undo));
}

}  // namespace tovlex::session
