// A walk over every expression, condition, pattern and label parameter of a clause tree, shared
// by walkers that only read (collecting the parameters a statement uses) and walkers that
// rewrite in place (text_score calls). Keeping one list of clause kinds means a new clause kind
// or a new expression slot is taught to every such walker at once.
//
// ClauseExpressionWalk<Self, kConst> is a CRTP base: every step calls back through Self, so a
// walker hides only the steps it has its own work for and inherits the rest. kConst selects
// whether the walk hands out const or mutable references.
//
// Steps a walker may hide:
//   expr(e), pred(p)       what to do with an expression or condition. The defaults only descend;
//                          a walker that hides them calls expression_children / predicate_children
//                          to go on below.
//   clause(c)              work before or after a whole clause; call the base to walk it.
//   stopped()              true ends the walk before the next clause of any clause list (for
//                          walkers that stop at their first error).
//   label_parameter(name)  a $parameter used as a label or relationship type.
//   property_matcher(m)    one entry of a pattern's property map; the default visits the
//                          expression of an `EqualsExpr` entry.
//
// Within a clause, parts are visited in reading order, so walkers that number what they meet get
// the order the user wrote.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {

template <class Self, bool kConst>
class ClauseExpressionWalk {
 public:
  template <class T>
  using Node = std::conditional_t<kConst, const T, T>;

  // ---- steps a walker may hide -------------------------------------------------------------------

  void expr(Node<Expression>& e) { expression_children(e); }
  void pred(Node<Predicate>& p) { predicate_children(p); }
  bool stopped() const { return false; }
  void label_parameter(const std::string&) {}

  void property_matcher(Node<PropertyMatcher>& m) {
    if (auto* ex = std::get_if<PropertyMatcher::EqualsExpr>(&m.kind)) self().expr(ex->expr);
  }

  void clause(Node<Clause>& c) {
    std::visit(
        [&](auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Clause::Match> ||
                        std::is_same_v<K, Clause::OptionalMatch>) {
            match(k.clause);
          } else if constexpr (std::is_same_v<K, Clause::Where> ||
                               std::is_same_v<K, Clause::Filter>) {
            self().pred(k.clause.predicate);
          } else if constexpr (std::is_same_v<K, Clause::Return>) {
            ret(k.clause);
          } else if constexpr (std::is_same_v<K, Clause::With>) {
            with(k.clause);
          } else if constexpr (std::is_same_v<K, Clause::OrderBy>) {
            for (auto& item : k.clause.items) self().expr(item.expression);
          } else if constexpr (std::is_same_v<K, Clause::Skip> || std::is_same_v<K, Clause::Limit>) {
            self().expr(k.clause.count);
          } else if constexpr (std::is_same_v<K, Clause::Unwind>) {
            self().expr(k.clause.expression);
          } else if constexpr (std::is_same_v<K, Clause::LoadCsv>) {
            self().expr(k.clause.source);
          } else if constexpr (std::is_same_v<K, Clause::Union>) {
            clauses(k.clause.query->clauses);
          } else if constexpr (std::is_same_v<K, Clause::Create>) {
            for (auto& p : k.clause.patterns) create_pattern(p);
          } else if constexpr (std::is_same_v<K, Clause::Set>) {
            set_items(k.clause.items);
          } else if constexpr (std::is_same_v<K, Clause::Delete>) {
            for (auto& e : k.clause.expressions) self().expr(e);
          } else if constexpr (std::is_same_v<K, Clause::Remove>) {
            for (auto& item : k.clause.items) {
              if (auto* l = std::get_if<RemoveItem::Label>(&item.kind); l && l->label_param) {
                self().label_parameter(*l->label_param);
              }
            }
          } else if constexpr (std::is_same_v<K, Clause::Merge>) {
            create_pattern(k.clause.pattern);
            if (k.clause.on_create) set_items(*k.clause.on_create);
            if (k.clause.on_match) set_items(*k.clause.on_match);
          } else if constexpr (std::is_same_v<K, Clause::Foreach>) {
            self().expr(k.list);
            clauses(k.body);
          } else if constexpr (std::is_same_v<K, Clause::Call>) {
            for (auto& p : k.clause.parameters) self().expr(p.value);
          } else if constexpr (std::is_same_v<K, Clause::CallSubquery>) {
            clauses(k.body->clauses);
          } else if constexpr (std::is_same_v<K, Clause::FusedOptionalMatchAggregate>) {
            match(k.match_clause);
            with(k.with_clause);
          } else if constexpr (std::is_same_v<K, Clause::FusedVectorScoreTopK>) {
            ret(k.return_clause);
            self().expr(k.score_call);
          } else if constexpr (std::is_same_v<K, Clause::FusedTextBm25TopK>) {
            ret(k.return_clause);
            self().expr(k.score_call);
            sort_keys(k.sort_keys);
          } else if constexpr (std::is_same_v<K, Clause::FusedMatchReturnAggregate>) {
            match(k.match_clause);
            ret(k.return_clause);
          } else if constexpr (std::is_same_v<K, Clause::FusedMatchWithAggregate>) {
            match(k.match_clause);
            with(k.with_clause);
            if (k.secondary_match) match(*k.secondary_match);
          } else if constexpr (std::is_same_v<K, Clause::FusedOrderByTopK>) {
            ret(k.return_clause);
            sort_keys(k.sort_keys);
            if (k.row_weight) self().expr(*k.row_weight);
          } else if constexpr (std::is_same_v<K, Clause::FusedNodeScanAggregate>) {
            match(k.match_clause);
            if (k.where_predicate) self().pred(*k.where_predicate);
            ret(k.return_clause);
          } else if constexpr (std::is_same_v<K, Clause::FusedNodeScanTopK>) {
            match(k.match_clause);
            if (k.where_predicate) self().pred(*k.where_predicate);
            ret(k.return_clause);
            sort_keys(k.sort_keys);
          } else if constexpr (std::is_same_v<K, Clause::SpatialJoin>) {
            if (k.remainder) self().pred(*k.remainder);
          }
          // Finish, Schema and the fused count clauses hold neither expressions nor parameters.
        },
        c.kind);
  }

  // ---- the fixed walk ------------------------------------------------------------------------------

  void clauses(Node<std::vector<Clause>>& cs) {
    for (auto& c : cs) {
      if (self().stopped()) return;
      self().clause(c);
    }
  }

  void patterns(Node<std::vector<Pattern>>& ps) {
    for (auto& p : ps) {
      for (auto& el : p.elements) {
        Node<std::optional<PropertyMatcherMap>>* props = nullptr;
        if (auto* n = el.node()) {
          for (const auto& pl : n->label_params) self().label_parameter(pl.param);
          props = &n->properties;
        } else if (auto* r = el.edge()) {
          for (const auto& pl : r->type_params) self().label_parameter(pl.param);
          props = &r->properties;
        }
        if (props == nullptr || !*props) continue;
        for (auto& [key, m] : **props) self().property_matcher(m);
      }
    }
  }

  // Descends one level: sub-expressions, conditions and COUNT { } patterns go back through Self.
  void expression_children(Node<Expression>& e) {
    for_each_expression_child(
        e, [&](Node<Expression>& x) { self().expr(x); }, [&](Node<Predicate>& x) { self().pred(x); },
        [&](Node<std::vector<Pattern>>& x) { self().patterns(x); });
  }

  void predicate_children(Node<Predicate>& p) {
    for_each_predicate_child(
        p, [&](Node<Expression>& x) { self().expr(x); }, [&](Node<Predicate>& x) { self().pred(x); },
        [&](Node<std::vector<Pattern>>& x) { self().patterns(x); });
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }

  void match(Node<MatchClause>& m) {
    self().patterns(m.patterns);
    if (m.where_clause) self().pred(m.where_clause->predicate);
  }
  void ret(Node<ReturnClause>& r) {
    for (auto& item : r.items) self().expr(item.expression);
    if (r.having) self().pred(*r.having);
  }
  void with(Node<WithClause>& w) {
    for (auto& item : w.items) self().expr(item.expression);
    if (w.where_clause) self().pred(w.where_clause->predicate);
  }
  void sort_keys(Node<std::vector<FusedSortKey>>& keys) {
    for (auto& k : keys) self().expr(k.expression);
  }
  void set_items(Node<std::vector<SetItem>>& items) {
    for (auto& item : items) {
      if (auto* p = std::get_if<SetItem::Property>(&item.kind)) {
        for (auto& step : p->path) {
          if (auto* i = std::get_if<SetPathStep::Index>(&step.kind)) self().expr(i->index);
        }
        self().expr(p->expression);
      } else if (auto* l = std::get_if<SetItem::Label>(&item.kind)) {
        if (l->label_param) self().label_parameter(*l->label_param);
      } else if (auto* m = std::get_if<SetItem::Map>(&item.kind)) {
        self().expr(m->expression);
      }
    }
  }
  void create_pattern(Node<CreatePattern>& p) {
    for (auto& el : p.elements) {
      if (auto* r = std::get_if<CreateEdgePattern>(&el.kind)) {
        if (r->type_param) self().label_parameter(*r->type_param);
        for (auto& e : r->properties) self().expr(e.value);
      } else if (auto* n = std::get_if<CreateNodePattern>(&el.kind)) {
        for (const auto& pl : n->label_params) self().label_parameter(pl.param);
        for (auto& e : n->properties) self().expr(e.value);
      }
    }
  }
};

}  // namespace tovlex::cypher
