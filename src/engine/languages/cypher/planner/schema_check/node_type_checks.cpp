/*
 * Refuses a statement whose patterns name node types or property keys that the graph does not
 * know. check_query_node_types hands the clause list to NodeTypeCheckWalker, which goes down into
 * CALL bodies, UNION branches and EXISTS predicates and passes the patterns it meets to the two
 * check_node_types_known overloads. Match patterns have their labels checked while the schema is
 * locked; in both kinds of pattern the property keys go through property_known. Errors are not
 * collected: the first failure is thrown as a SchemaError, so the walk order decides which problem
 * is reported.
 */
#include "engine/languages/cypher/planner/schema_check/node_type_checks.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"

namespace tovlex::cypher {

// A key counts as declared when it appears in any part of the schema, so a field that has only a
// type entry, or is only the primary key, is accepted without being listed as required or
// optional.
bool DeclaredNodeSchema::declares(std::string_view key) const {
  auto in = [&](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), key) != v.end();
  };
  if (in(required_fields) || in(optional_fields)) return true;
  if (field_types.find(std::string(key)) != field_types.end()) return true;
  if (primary_key && *primary_key == key) return true;
  // Each entry of unique is itself a list of keys, so a key is found inside a composite constraint
  // too: with unique = {{"a", "b"}}, both "a" and "b" are declared.
  return std::any_of(unique.begin(), unique.end(), in);
}

namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

// Answers true whenever there is nothing to judge by: an empty catalogue, a type the catalogue
// lacks, or a type with a count of 0. A key is refused only for a type that already has
// properties, when neither the catalogue nor the declared schema has it. The four names on the
// first line pass for every type.
bool property_known(std::string_view type_name, std::string_view key, const PlanningGraphView& graph) {
  if (key == "title" || key == "name" || key == "type" || key == "id") return true;
  if (graph.catalogue_empty()) return true;
  std::optional<std::size_t> count = graph.catalogue_property_count(type_name);
  if (!count || *count == 0) return true;
  return graph.catalogue_has_property(type_name, key) ||
         schema_declares_property(key, type_name, graph);
}

SchemaError unknown_property(std::string_view type_name, std::string_view key,
                             const PlanningGraphView& graph) {
  std::vector<std::string> valid = graph.catalogue_property_names(type_name);
  // Sorted so that the list in the message does not depend on the order in which the catalogue
  // yields the names.
  std::sort(valid.begin(), valid.end());
  // Only a pattern map is checked this way (a WHERE comparison is a warning), so the message
  // says how to bring in a new property.
  return SchemaError(
      SchemaErrorKind::UnknownProperty,
      fmt::format("Unknown property '{0}' on {1}.{2}\n  Valid properties: {3}\n  A pattern map "
                  "names only properties some {1} node has or the schema declares: to add '{0}', "
                  "SET it first (MATCH (n:{1}) … SET n.{0} = …) or declare it in the schema.",
                  key, type_name, suggest_closest_name(key, valid), join(valid)));
}

// The graph's own skill and recipe nodes are not user types: a locked schema still lets the
// graph store, read and remove them.
bool label_known(const std::string& label, const PlanningGraphView& graph) {
  if (label == kSkillNodeType || label == kRecipeNodeType) return true;
  // unknown_node_type builds its list of valid types from the same three sources; a source added
  // here belongs there as well, or the message will leave out labels that are accepted.
  return graph.catalogue_property_count(label).has_value() || graph.type_index_has(label) ||
         graph.has_secondary_label(label);
}

SchemaError unknown_node_type(const std::string& label, const PlanningGraphView& graph) {
  std::vector<std::string> valid = graph.catalogue_type_names();
  for (auto& n : graph.type_index_names()) valid.push_back(std::move(n));
  for (auto& n : graph.secondary_label_names()) valid.push_back(std::move(n));
  std::sort(valid.begin(), valid.end());
  // One label can come from several of the sources. std::unique drops only adjacent duplicates, so
  // the sort has to come first.
  valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
  return SchemaError(SchemaErrorKind::UnknownNodeType,
                     fmt::format("Unknown node type '{}'.{}\n  Valid types: {}", label,
                                 suggest_closest_name(label, valid), join(valid)));
}

void check_match_node(const NodePattern& n, const PlanningGraphView& graph) {
  if (graph.schema_locked()) {
    std::vector<const std::string*> labels;
    // Alternative labels take the place of node_type when present, while extra labels are checked
    // in both cases. Each collected label must be known: under a locked schema (n:A|B) is refused
    // if only A exists.
    if (n.alt_labels) {
      for (const auto& l : *n.alt_labels) labels.push_back(&l);
    } else if (n.node_type) {
      labels.push_back(&*n.node_type);
    }
    for (const auto& l : n.extra_labels) labels.push_back(&l);
    for (const std::string* l : labels) {
      if (!label_known(*l, graph)) throw unknown_node_type(*l, graph);
    }
  }
  if (!n.properties) return;
  for (const auto& [key, matcher] : *n.properties) {
    // Without alternatives the key is judged by node_type alone. Extra labels are not consulted,
    // and a node without a type accepts any key.
    if (!n.alt_labels) {
      if (n.node_type) check_property_known(*n.node_type, key, graph);
      continue;
    }
    // Unlike labels, a key needs only one alternative that accepts it: (n:A|B {k: 1}) passes when
    // k is known to B but not to A.
    const bool accepted = std::any_of(n.alt_labels->begin(), n.alt_labels->end(),
                                      [&](const std::string& alt) {
                                        return property_known(alt, key, graph);
                                      });
    if (!accepted) check_property_known(n.node_type ? *n.node_type : std::string(), key, graph);
  }
}

struct NodeTypeCheckWalker {
  const PlanningGraphView& graph;

  void clauses(const std::vector<Clause>& cs) {
    for (const auto& c : cs) clause(c);
  }

  void clause(const Clause& c) {
    const MatchClause* m = nullptr;
    if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m) {
      for (const auto& p : m->patterns) check_node_types_known(graph, p.elements);
      if (m->where_clause) condition(m->where_clause->predicate);
    } else if (const auto* w = c.as<Clause::Where>()) {
      condition(w->clause.predicate);
    } else if (const auto* f = c.as<Clause::Filter>()) {
      condition(f->clause.predicate);
    } else if (const auto* wi = c.as<Clause::With>()) {
      if (wi->clause.where_clause) condition(wi->clause.where_clause->predicate);
    } else if (const auto* cr = c.as<Clause::Create>()) {
      for (const auto& p : cr->clause.patterns) check_node_types_known(graph, p.elements);
    } else if (const auto* me = c.as<Clause::Merge>()) {
      check_node_types_known(graph, me->clause.pattern.elements);
    } else if (const auto* u = c.as<Clause::Union>()) {
      clauses(u->clause.query->clauses);
    } else if (const auto* sub = c.as<Clause::CallSubquery>()) {
      clauses(sub->body->clauses);
    }
  }

  // Goes down through the boolean connectives to reach EXISTS, whose own condition may nest
  // further ones. Any other predicate ends the descent, so the keys used in a comparison are not
  // checked here.
  void condition(const Predicate& p) {
    if (const auto* a = p.as<Predicate::And>()) {
      condition(*a->left);
      condition(*a->right);
    } else if (const auto* o = p.as<Predicate::Or>()) {
      condition(*o->left);
      condition(*o->right);
    } else if (const auto* x = p.as<Predicate::Xor>()) {
      condition(*x->left);
      condition(*x->right);
    } else if (const auto* n = p.as<Predicate::Not>()) {
      condition(*n->operand);
    } else if (const auto* e = p.as<Predicate::Exists>()) {
      for (const auto& pat : e->patterns) check_node_types_known(graph, pat.elements);
      if (e->where_clause) condition(**e->where_clause);
    }
  }
};

}  // namespace

// Takes the key before the type name, the reverse of check_property_known. Both are string views,
// so swapped arguments would still compile. A type without a declared schema gives false.
bool schema_declares_property(std::string_view key, std::string_view type_name,
                              const PlanningGraphView& graph) {
  std::optional<DeclaredNodeSchema> schema = graph.declared_node_schema(type_name);
  return schema && schema->declares(key);
}

void check_property_known(std::string_view type_name, std::string_view key,
                          const PlanningGraphView& graph) {
  if (!property_known(type_name, key, graph)) throw unknown_property(type_name, key, graph);
}

void check_node_types_known(const PlanningGraphView& graph,
                            const std::vector<PatternElement>& elements) {
  for (const auto& el : elements) {
    if (const NodePattern* n = el.node()) check_match_node(*n, graph);
  }
}

// An unknown label is not refused here, even under a locked schema: property_known accepts any key
// for a type the catalogue lacks, which lets a CREATE introduce a type. Nodes without a label or
// without properties are skipped.
void check_node_types_known(const PlanningGraphView& graph,
                            const std::vector<CreateElement>& elements) {
  for (const auto& el : elements) {
    const auto* n = std::get_if<CreateNodePattern>(&el.kind);
    if (n == nullptr || !n->label || n->properties.empty()) continue;
    for (const auto& entry : n->properties) {
      if (property_known(*n->label, entry.key, graph)) continue;
      SchemaError err = unknown_property(*n->label, entry.key, graph);
      const auto* lit = entry.value.as<Expression::Literal>();
      // Only a key that is already refused gets here, so a literal null for a known key passes
      // this check. The new error keeps the first message and the same kind and adds the hint
      // about null.
      if (lit && lit->value.is_null()) {
        throw SchemaError(
            SchemaErrorKind::UnknownProperty,
            fmt::format("{}\n  The value supplied for '{}' was null. If this key came from a data "
                        "row rather than a typo, MERGE cannot key on null — filter the row or "
                        "supply a value.",
                        err.message(), entry.key));
      }
      throw err;
    }
  }
}

void check_query_node_types(const CypherQuery& query, const PlanningGraphView& graph) {
  NodeTypeCheckWalker{graph}.clauses(query.clauses);
}

}  // namespace tovlex::cypher
