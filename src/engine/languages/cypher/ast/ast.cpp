/*
 * Supplies field-by-field equality for the tree's recursive records and the lookup from a clause
 * to its kind name. Comparing two trees recurses: a variant's equality calls the operators here,
 * and these call back into it for nested expressions, predicates, clauses or whole queries. Unlike
 * the defaulted comparisons in the header, a field added to one of these records counts only once
 * it is written in here.
 */
#include "engine/languages/cypher/ast/ast.h"

#include <array>

namespace tovlex::cypher {

// These comparisons hold members whose element types were incomplete where the records were
// declared, so they are written out here, where every type is complete.
bool Expression::FunctionCall::operator==(const FunctionCall& o) const {
  // The name is compared as written, so count(x) and COUNT(x) are unequal trees although both are
  // aggregates.
  return name == o.name && args == o.args && distinct == o.distinct;
}
bool Expression::ListLiteral::operator==(const ListLiteral& o) const { return items == o.items; }
bool Expression::Case::operator==(const Case& o) const {
  return operand == o.operand && when_clauses == o.when_clauses && else_expr == o.else_expr;
}
bool Expression::ListComprehension::operator==(const ListComprehension& o) const {
  // The loop variable's name counts: [x IN l | x] and [y IN l | y] are unequal.
  return variable == o.variable && list_expr == o.list_expr && filter == o.filter &&
         map_expr == o.map_expr;
}
bool Expression::MapProjection::operator==(const MapProjection& o) const {
  return variable == o.variable && items == o.items;
}
// Entries compare in written order, so {a: 1, b: 2} differs from {b: 2, a: 1}.
bool Expression::MapLiteral::operator==(const MapLiteral& o) const { return entries == o.entries; }
bool Expression::QuantifiedList::operator==(const QuantifiedList& o) const {
  return quantifier == o.quantifier && variable == o.variable && list_expr == o.list_expr &&
         filter == o.filter;
}
bool Expression::PredicateExpr::operator==(const PredicateExpr& o) const {
  return predicate == o.predicate;
}
bool Expression::WindowFunction::operator==(const WindowFunction& o) const {
  return name == o.name && partition_by == o.partition_by && order_by == o.order_by;
}
bool Expression::CountSubquery::operator==(const CountSubquery& o) const {
  // memo_stamp is left out on purpose: it is bookkeeping, and comparing it could make copies of
  // one subquery unequal.
  return patterns == o.patterns && pattern_groups == o.pattern_groups &&
         where_clause == o.where_clause;
}
bool Predicate::Exists::operator==(const Exists& o) const {
  return patterns == o.patterns && pattern_groups == o.pattern_groups &&
         where_clause == o.where_clause;
}
// Operand order matters here too; no logical equivalence is tried.
bool EdgeFilterPredicate::And::operator==(const And& o) const { return items == o.items; }
bool EdgeFilterPredicate::Or::operator==(const Or& o) const { return items == o.items; }
bool EdgeFilterPredicate::Not::operator==(const Not& o) const { return operand == o.operand; }
bool UnionClause::operator==(const UnionClause& o) const {
  return all == o.all && query == o.query && kind == o.kind;
}
bool Clause::Foreach::operator==(const Foreach& o) const {
  return variable == o.variable && list == o.list && body == o.body;
}
bool Clause::CallSubquery::operator==(const CallSubquery& o) const {
  return import == o.import && body == o.body;
}

std::string_view clause_kind_name(const Clause& c) noexcept {
  // Must follow the order of Clause::Kind: index 0 gives "Match", index 39
  // "FusedCountFilteredHop".
  static constexpr std::array<std::string_view, 40> kNames = {
      "Match", "OptionalMatch", "Where", "Filter", "Return", "Finish", "With", "OrderBy",
      "Skip", "Limit", "Unwind", "LoadCsv", "Union", "Create", "Set", "Delete", "Remove",
      "Merge", "Foreach", "Call", "Schema", "CallSubquery", "FusedOptionalMatchAggregate",
      "FusedVectorScoreTopK", "FusedTextBm25TopK", "FusedMatchReturnAggregate",
      "FusedMatchWithAggregate", "FusedOrderByTopK", "FusedCountAll", "FusedCountAllEdges",
      "FusedCountByType", "FusedCountEdgesByType", "FusedCountTypedNode", "FusedCountLabelUnion",
      "FusedCountTypedEdge", "FusedCountAnchoredEdges", "FusedNodeScanAggregate",
      "FusedNodeScanTopK", "SpatialJoin", "FusedCountFilteredHop"};
  // Checks the count only; swapped alternatives would still compile and return wrong names.
  static_assert(std::variant_size_v<Clause::Kind> == 40);
  return kNames[c.kind.index()];
}

}  // namespace tovlex::cypher
