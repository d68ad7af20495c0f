/*
 * Walks the clauses of a statement and files every name it sees bound as a node, as a relationship
 * or as something else. Clauses lead to patterns, expressions and predicates, and these lead back
 * into one another, so bindings nested in subqueries reach the same three sets. Nothing is decided
 * during the walk: only result() compares the sets, which makes the order of the bindings
 * irrelevant. A clause of an unlisted kind sets a flag that empties the whole answer.
 */
#include "engine/languages/cypher/planner/entity_variables.h"

#include <type_traits>
#include <variant>
#include <vector>

#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

// The sets only grow and ignore scope: a name bound inside a subquery and the same name outside it
// count as one. Nothing resets them, so each statement needs a walk of its own.
class BindingWalk {
 public:
  void clauses(const std::vector<Clause>& cs) {
    for (const Clause& c : cs) clause(c);
  }

  // A name found in two sets is dropped. For MATCH (a)-[r]->(b) UNWIND a.tags AS b, the sets are
  // {a, b}, {r} and {b}, so a comes out as a node, r as a relationship and b not at all.
  EntityVariables result() const {
    EntityVariables out;
    // The flag also voids names gathered from clauses the walk did understand, because an unlisted
    // clause may change what they hold.
    if (unknown_) return out;
    for (const std::string& n : nodes_) {
      if (!relationships_.contains(n) && !others_.contains(n)) out.emplace(n, BoundEntity::Node);
    }
    for (const std::string& r : relationships_) {
      if (!nodes_.contains(r) && !others_.contains(r)) out.emplace(r, BoundEntity::Relationship);
    }
    return out;
  }

 private:
  // The branch is picked at compile time for each clause kind. A kind added to the variant without
  // a branch here still compiles and lands in the final else, which costs the statement its entity
  // variables but gives no wrong ones.
  void clause(const Clause& c) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          using C = Clause;
          if constexpr (std::is_same_v<K, C::Match> || std::is_same_v<K, C::OptionalMatch>) {
            match(k.clause);
          } else if constexpr (std::is_same_v<K, C::Where> || std::is_same_v<K, C::Filter>) {
            pred(k.clause.predicate);
          } else if constexpr (std::is_same_v<K, C::Return>) {
            ret(k.clause);
          } else if constexpr (std::is_same_v<K, C::With>) {
            with(k.clause);
          } else if constexpr (std::is_same_v<K, C::OrderBy>) {
            // Sorting binds no name itself, but a sort expression may contain a comprehension or a
            // subquery that does.
            for (const OrderItem& item : k.clause.items) expr(item.expression);
          } else if constexpr (std::is_same_v<K, C::Skip> || std::is_same_v<K, C::Limit>) {
            expr(k.clause.count);
          } else if constexpr (std::is_same_v<K, C::Unwind>) {
            expr(k.clause.expression);
            // The element's kind is not examined, so the alias is disqualified even where the list
            // holds nodes.
            others_.insert(k.clause.alias);
          } else if constexpr (std::is_same_v<K, C::Union>) {
            clauses(k.clause.query->clauses);
          } else if constexpr (std::is_same_v<K, C::CallSubquery>) {
            clauses(k.body->clauses);
          } else if constexpr (std::is_same_v<K, C::Finish>) {
          } else if constexpr (std::is_same_v<K, C::FusedOptionalMatchAggregate>) {
            // A fused clause keeps the clauses it was made from, so their bindings are collected
            // by the same methods as for the unfused forms.
            match(k.match_clause);
            with(k.with_clause);
          } else if constexpr (std::is_same_v<K, C::FusedVectorScoreTopK>) {
            ret(k.return_clause);
            expr(k.score_call);
          } else if constexpr (std::is_same_v<K, C::FusedTextBm25TopK>) {
            ret(k.return_clause);
            expr(k.score_call);
            sort_keys(k.sort_keys);
          } else if constexpr (std::is_same_v<K, C::FusedMatchReturnAggregate>) {
            match(k.match_clause);
            ret(k.return_clause);
          } else if constexpr (std::is_same_v<K, C::FusedMatchWithAggregate>) {
            match(k.match_clause);
            with(k.with_clause);
            if (k.secondary_match) match(*k.secondary_match);
          } else if constexpr (std::is_same_v<K, C::FusedOrderByTopK>) {
            ret(k.return_clause);
            sort_keys(k.sort_keys);
            if (k.row_weight) expr(*k.row_weight);
          } else if constexpr (std::is_same_v<K, C::FusedCountAll> ||
                               std::is_same_v<K, C::FusedCountAllEdges> ||
                               std::is_same_v<K, C::FusedCountTypedNode> ||
                               std::is_same_v<K, C::FusedCountLabelUnion> ||
                               std::is_same_v<K, C::FusedCountTypedEdge> ||
                               std::is_same_v<K, C::FusedCountAnchoredEdges> ||
                               std::is_same_v<K, C::FusedCountFilteredHop>) {
            others_.insert(k.alias);
          } else if constexpr (std::is_same_v<K, C::FusedCountByType> ||
                               std::is_same_v<K, C::FusedCountEdgesByType>) {
            others_.insert(k.type_alias);
            others_.insert(k.count_alias);
          } else if constexpr (std::is_same_v<K, C::FusedNodeScanAggregate>) {
            match(k.match_clause);
            if (k.where_predicate) pred(*k.where_predicate);
            ret(k.return_clause);
          } else if constexpr (std::is_same_v<K, C::FusedNodeScanTopK>) {
            match(k.match_clause);
            if (k.where_predicate) pred(*k.where_predicate);
            ret(k.return_clause);
            sort_keys(k.sort_keys);
          } else if constexpr (std::is_same_v<K, C::SpatialJoin>) {
            // Filing both names under others_ keeps them out of the result even if a pattern
            // elsewhere binds them as nodes.
            others_.insert(k.container_var);
            others_.insert(k.probe_var);
            if (k.remainder) pred(*k.remainder);
          } else {
            // Writes, procedure calls, LOAD CSV, schema commands and any clause this walk was
            // not taught.
            unknown_ = true;
          }
        },
        c.kind);
  }

  void match(const MatchClause& m) {
    patterns(m.patterns);
    for (const PathAssignment& path : m.path_assignments) {
      others_.insert(path.variable);
      // A shortest path binds its relationship variables to lists.
      if (!path.is_shortest_path || path.pattern_index >= m.patterns.size()) continue;
      // patterns() has already filed these fixed-length relationships under relationships_. The
      // second entry in others_ is what makes result() reject them: for p =
      // shortestPath((a)-[r]->(b)), r ends up in both sets.
      for (const PatternElement& e : m.patterns[path.pattern_index].elements) {
        if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) others_.insert(*r->variable);
      }
    }
    for (const auto& [name, node] : m.node_anchors) nodes_.insert(name);
    if (m.where_clause) pred(m.where_clause->predicate);
    for (const EarlyCheck& check : m.early_checks) pred(check.predicate);
  }

  void patterns(const std::vector<Pattern>& ps) {
    for (const Pattern& p : ps) {
      for (const PatternElement& e : p.elements) {
        if (const NodePattern* n = e.node()) {
          if (n->variable) nodes_.insert(*n->variable);
        } else if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) {
          (r->var_length ? others_ : relationships_).insert(*r->variable);
        }
      }
      // A property map may hold a computed value, and that expression can bind names of its own,
      // so it is walked like any other.
      for_each_pattern_property_matcher(p, [&](const PropertyMatcher& m) {
        if (const auto* x = m.as<PropertyMatcher::EqualsExpr>()) expr(x->expr);
      });
    }
  }

  // An item binds its alias unless it passes a variable on under its own name.
  void items(const std::vector<ReturnItem>& list) {
    // WITH n AS n adds nothing, WITH n AS m files m under others_, and WITH n.age AS n files n
    // there, which disqualifies n even where a pattern binds it.
    for (const ReturnItem& item : list) {
      expr(item.expression);
      if (!item.alias) continue;
      const auto* v = item.expression.as<Expression::Variable>();
      if (v == nullptr || v->name != *item.alias) others_.insert(*item.alias);
    }
  }

  void ret(const ReturnClause& r) {
    items(r.items);
    if (r.having) pred(*r.having);
  }

  void with(const WithClause& w) {
    items(w.items);
    if (w.where_clause) pred(w.where_clause->predicate);
  }

  void sort_keys(const std::vector<FusedSortKey>& keys) {
    for (const FusedSortKey& k : keys) expr(k.expression);
  }

  // The local names of a comprehension, quantifier or reduce are filed before the descent into the
  // children. Because scope is ignored, [n IN xs | n.x] disqualifies a matched n throughout the
  // statement.
  void expr(const Expression& e) {
    using E = Expression;
    if (const auto* l = e.as<E::ListComprehension>()) others_.insert(l->variable);
    if (const auto* q = e.as<E::QuantifiedList>()) others_.insert(q->variable);
    if (const auto* r = e.as<E::Reduce>()) {
      others_.insert(r->accumulator);
      others_.insert(r->variable);
    }
    // The third callback matters for subqueries: nodes and relationships in their patterns are
    // bindings too, and skipping them would miss a conflicting use of a name.
    for_each_expression_child(
        e, [&](const Expression& x) { expr(x); }, [&](const Predicate& x) { pred(x); },
        [&](const std::vector<Pattern>& x) { patterns(x); });
  }

  void pred(const Predicate& p) {
    for_each_predicate_child(
        p, [&](const Expression& x) { expr(x); }, [&](const Predicate& x) { pred(x); },
        [&](const std::vector<Pattern>& x) { patterns(x); });
  }

  NameSet nodes_;
  NameSet relationships_;
  NameSet others_;
  bool unknown_ = false;
};

}  // namespace

EntityVariables statement_entity_variables(const CypherQuery& query) {
  BindingWalk walk;
  walk.clauses(query.clauses);
  return walk.result();
}

}  // namespace tovlex::cypher
