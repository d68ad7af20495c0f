/*
 * Checks an ontology's declarations against one another, then puts the accepted store on a graph
 * or replaces it with an empty one. validate looks at the store alone, in a fixed sequence: class
 * count, is_a links, cycles, then relationships, stopping at the first broken rule.
 * install_declaration runs it before touching the graph, adds the checks that need the graph's
 * node types and interner, and changes the graph once those have passed. Installing and clearing
 * both record the declaration, replace the ontology pointer, rebuild the closure and raise the
 * change counter.
 */
#include "engine/graph/schema/ontology_install.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/util/error.h"

namespace tovlex::ontology {

namespace {

// Applies the rules that concern one relationship and returns the text for the first one broken. A
// domain or range is not looked up among the declared classes here, whereas a class named in an
// exemption must be declared.
std::optional<std::string> validate_relationship(const OntologyStore& store,
                                                 const std::string& name,
                                                 const RelationshipDecl& r) {
  // An endpoint that was left out passes; one that was given as an empty string is refused.
  if ((r.domain && r.domain->empty()) || (r.range && r.range->empty()))
    return fmt::format("relationship '{}': empty endpoint name", name);
  if (r.transitive && r.ancestry) {
    return fmt::format(
        "relationship '{}': 'transitive' and 'ancestry' are mutually exclusive. 'transitive' "
        "audits a stored closure \u2014 transitivity_violation flags every a\u2192b\u2192c with "
        "no stored a\u2192c edge. 'ancestry' annotates a parent-pointer taxonomy walked with "
        "`*1..` and enrolls no check. Declare one.",
        name);
  }
  for (const auto& [check, classes] : r.exempt) {
    for (const std::string& cls : classes) {
      if (store.classes.contains(cls)) continue;
      return fmt::format(
          "relationship '{}': exempt['{}'] names '{}', which is not a declared class. An "
          "exemption widens over the declared is_a forest, so a name outside it would silently "
          "exempt nothing \u2014 declare the class (abstract or concrete) first.",
          name, check, cls);
    }
  }
  // Bounds are compared only when both are given, so a lone min or max passes. Equal bounds pass
  // too: min 2 with max 2 is accepted, min 3 with max 2 is refused.
  if (r.cardinality && r.cardinality->min && r.cardinality->max &&
      *r.cardinality->min > *r.cardinality->max) {
    return fmt::format("relationship '{}': cardinality min {} > max {}", name,
                       *r.cardinality->min, *r.cardinality->max);
  }
  return std::nullopt;
}

// A node type of that name has nodes in the type index, or the declared schema names it.
bool is_live_node_type(const DirGraph& graph, const std::string& name) {
  // Either source is enough, so a type named by the schema counts as live before it has any nodes.
  if (graph.type_indices.holds(name)) return true;
  return graph.schema_definition && graph.schema_definition->node_schemas.contains(name);
}

void record_ontology_declaration(DirGraph& graph, const OntologyStore& store) {
  record_change(graph.backend, wal::Ontology{ontology_payload(store, &graph.managed_labels)});
}

}  // namespace

std::optional<std::string> validate(const OntologyStore& store) {
  if (store.classes.size() > kMaxOntologyClasses) {
    return fmt::format(
        "ontology declares {} classes; the layer is for schema-level vocabularies (max {}). Large "
        "taxonomies are data \u2014 model them as edges walked with `*1..` paths, declaring that "
        "relationship `ancestry: true`. Do not reach for `transitive: true` there: it audits a "
        "*stored* closure, so a parent-pointer taxonomy reports 100% violations.",
        store.classes.size(), kMaxOntologyClasses);
  }
  // Links are checked ahead of the cycle walk because that walk ends quietly at an undeclared
  // class and would report a class naming itself with the general cycle text.
  for (const auto& [name, decl] : store.classes) {
    if (!decl.is_a) continue;
    if (!store.classes.contains(*decl.is_a))
      return fmt::format("class '{}': is_a target '{}' is not a declared class", name, *decl.is_a);
    if (*decl.is_a == name) return fmt::format("class '{}': is_a itself", name);
  }
  // Walks upwards from each class. Among N classes a chain without repeats has at most N - 1
  // links, so a walk that counts more than N has gone round. With A -> B -> A, N is 2 and the
  // third step is refused. The class named in the text is where the walk began, which may lie
  // below the cycle and not on it. The work is quadratic at worst, kept small by the class limit.
  for (const auto& [start, unused] : store.classes) {
    std::size_t steps = 0;
    const std::string* current = &start;
    while (true) {
      auto it = store.classes.find(*current);
      if (it == store.classes.end() || !it->second.is_a) break;
      if (++steps > store.classes.size())
        return fmt::format("class '{}': is_a chain contains a cycle", start);
      current = &*it->second.is_a;
    }
  }
  for (const auto& [name, decl] : store.relationships) {
    if (auto refused = validate_relationship(store, name, decl)) return refused;
  }
  return std::nullopt;
}

std::variant<std::vector<std::string>, std::string> install_declaration(DirGraph& graph,
                                                                        OntologyStore store) {
  if (std::optional<std::string> refused = validate(store)) return std::move(*refused);
  std::vector<std::string> warnings;
  for (const auto& [name, decl] : store.classes) {
    const bool live = is_live_node_type(graph, name);
    if (decl.abstract && live) {
      return fmt::format(
          "ontology class '{0}' is declared abstract, but '{0}' is a live node type \u2014 a "
          "class name and a node type share one namespace, and an abstract class may not shadow "
          "a concrete type",
          name);
    }
    // This is a warning and not a refusal, so an ontology can be installed before the nodes it
    // describes are loaded.
    if (!decl.abstract && !live) {
      warnings.push_back(fmt::format(
          "ontology class '{}' is concrete but no node type of that name exists (declare it "
          "abstract, or load its nodes)",
          name));
    }
  }
  // Every class name becomes an interned label key when the closure is rebuilt. Two names
  // under one key would break that rebuild half way, so it is found before anything changes.
  std::vector<std::string> names;
  names.reserve(store.classes.size());
  for (const auto& [name, decl] : store.classes) names.push_back(name);
  const std::optional<std::string> collision = graph.interner.check_names(std::move(names));
  TOVLEX_CHECK(!collision, "ontology class names collide in the interner");
  // Recording must precede the next statement, which moves the store away. The rebuild is given no
  // store, so it has to follow the replacement of the graph's pointer.
  record_ontology_declaration(graph, store);
  graph.ontology = make_arc<OntologyStore>(std::move(store));
  graph.rebuild_ontology_closure();
  ++graph.change_counter;
  return warnings;
}

void clear(DirGraph& graph) {
  // Labels are withdrawn while the old ontology is still on the graph, before its pointer is
  // replaced.
  if (!graph.managed_labels.empty()) graph.dematerialize_ontology();
  OntologyStore empty;
  empty.version = 0;
  graph.ontology = make_arc<OntologyStore>(std::move(empty));
  graph.rebuild_ontology_closure();
  // Recorded after the withdrawal, so the payload is built from the empty store and the managed
  // labels as they stand by then.
  record_ontology_declaration(graph, *graph.ontology);
  ++graph.change_counter;
}

}  // namespace tovlex::ontology
