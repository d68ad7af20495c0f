/*
 * Replaces a MATCH of two single nodes tied by a contains test with one SpatialJoin clause,
 * editing the clause list in place. At each clause position the pass tries the one-MATCH shape
 * first and the two-MATCH shape only if that refuses. Both shapes take variables and types from
 * single_labelled_node and the test from find_contains_condition, then ask
 * spatial_types_compatible. The list is changed only after every check has passed, so a refusal
 * leaves the statement as it was. Conditions beside the contains test travel in the join as its
 * remainder.
 */
#include "engine/languages/cypher/planner/fusion/spatial.h"

#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/statement_mutates.h"

namespace tovlex::cypher {

namespace {

// The result points into `e`, so it is usable only while that expression lives; null means
// anything but a bare variable.
const std::string* spatial_fusion_variable(const Expression& e) {
  const auto* v = e.as<Expression::Variable>();
  return v != nullptr ? &v->name : nullptr;
}

// Matches the comparison form `contains(...) <> false` with the literal on the right; other
// spellings, such as `= true`, give no result. contains(a, b) yields container a, probe b and
// Location, while contains(a, centroid(b)) yields the same pair with Centroid. The remainder stays
// empty here and is filled by find_contains_condition.
std::optional<ContainsCondition> spatial_direct_test(const Predicate& p) {
  const auto* cmp = p.as<Predicate::Comparison>();
  if (cmp == nullptr || cmp->op != ComparisonOp::NotEquals) return std::nullopt;
  const auto* lit = cmp->right.as<Expression::Literal>();
  if (lit == nullptr || !lit->value.is_boolean() || lit->value.as_bool()) return std::nullopt;
  const auto* call = cmp->left.as<Expression::FunctionCall>();
  if (call == nullptr || call->name != "contains" || call->args.size() != 2 || call->distinct) {
    return std::nullopt;
  }
  const std::string* container = spatial_fusion_variable(call->args[0]);
  if (container == nullptr) return std::nullopt;
  ContainsCondition out;
  const std::string* probe = spatial_fusion_variable(call->args[1]);
  if (probe != nullptr) {
    out.probe_kind = ProbeKind::Location;
  } else {
    const auto* inner = call->args[1].as<Expression::FunctionCall>();
    if (inner == nullptr || inner->name != "centroid" || inner->args.size() != 1) return std::nullopt;
    probe = spatial_fusion_variable(inner->args[0]);
    if (probe == nullptr) return std::nullopt;
    out.probe_kind = ProbeKind::Centroid;
  }
  // contains(a, a) tests a node against itself, which leaves no second side to join.
  if (*container == *probe) return std::nullopt;
  out.container_var = *container;
  out.probe_var = *probe;
  return out;
}

// A SpatialJoin carries just the two variables, their types, the probe kind and a remainder, so a
// path variable, hint, inner condition or anchor on the MATCH would have nowhere to go.
bool spatial_plain_match(const MatchClause& m, std::size_t patterns) {
  return m.patterns.size() == patterns && m.path_assignments.empty() && !m.limit_hint &&
         !m.distinct_node_hint && !m.where_clause && m.node_anchors.empty();
}

// With both present, `a` becomes the left operand; with one, it is returned unchanged; with
// neither, the result is empty and the join has nothing further to test.
std::optional<Predicate> spatial_and(std::optional<Predicate> a, std::optional<Predicate> b) {
  if (a && b) return Predicate(Predicate::And{std::move(*a), std::move(*b)});
  return a ? std::move(a) : std::move(b);
}

// Shape 1: MATCH (a:A), (b:B) WHERE test. True when it fused at `i`.
bool spatial_fuse_one_match(std::vector<Clause>& clauses, std::size_t i,
                            const PlanningGraphView& graph) {
  if (i + 1 >= clauses.size()) return false;
  const auto* match = clauses[i].as<Clause::Match>();
  const auto* where = clauses[i + 1].as<Clause::Where>();
  if (match == nullptr || where == nullptr || !spatial_plain_match(match->clause, 2)) return false;
  auto first = single_labelled_node(match->clause.patterns[0].elements, graph);
  auto second = single_labelled_node(match->clause.patterns[1].elements, graph);
  // The same variable in both patterns means one node, not a pair.
  if (!first || !second || first->first == second->first) return false;
  std::optional<ContainsCondition> test = find_contains_condition(where->clause.predicate);
  if (!test) return false;
  std::string container_type;
  std::string probe_type;
  // The patterns may come in either order. For MATCH (b:Place), (a:Area) WHERE contains(a, b),
  // `first` is b and `second` is a, so the second branch picks Area as container type and Place as
  // probe type. A test that names any other variable refuses the fusion.
  if (test->container_var == first->first && test->probe_var == second->first) {
    container_type = first->second;
    probe_type = second->second;
  } else if (test->container_var == second->first && test->probe_var == first->first) {
    container_type = second->second;
    probe_type = first->second;
  } else {
    return false;
  }
  if (!spatial_types_compatible(graph, container_type, probe_type, test->probe_kind)) return false;
  Clause fused(Clause::SpatialJoin{test->container_var, test->probe_var, container_type,
                                   probe_type, test->probe_kind, std::move(test->remainder)});
  // `match` points into the clause overwritten here, so the join is built from copied names
  // beforehand.
  clauses[i] = std::move(fused);
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  return true;
}

// Shape 2: MATCH (a:A) [WHERE w1] MATCH (b:B) WHERE contains(x, centroid(y)).
bool spatial_fuse_two_matches(std::vector<Clause>& clauses, std::size_t i,
                              const PlanningGraphView& graph) {
  if (i + 2 >= clauses.size()) return false;
  const auto* a = clauses[i].as<Clause::Match>();
  if (a == nullptr || !spatial_plain_match(a->clause, 1)) return false;
  // `b_at` is the index of the second MATCH: i + 1, or i + 2 when a WHERE stands between the two.
  std::size_t b_at = i + 1;
  const Clause::Where* w1 = clauses[b_at].as<Clause::Where>();
  if (w1 != nullptr) ++b_at;
  if (b_at + 1 >= clauses.size()) return false;
  const auto* b = clauses[b_at].as<Clause::Match>();
  const auto* w2 = clauses[b_at + 1].as<Clause::Where>();
  if (b == nullptr || w2 == nullptr || !spatial_plain_match(b->clause, 1)) return false;
  auto na = single_labelled_node(a->clause.patterns[0].elements, graph);
  auto nb = single_labelled_node(b->clause.patterns[0].elements, graph);
  if (!na || !nb || na->first == nb->first) return false;
  std::optional<ContainsCondition> test = find_contains_condition(w2->clause.predicate);
  // Across two MATCH clauses only the centroid form fuses; a plain contains(a, b) is left alone.
  if (!test || test->probe_kind != ProbeKind::Centroid) return false;
  std::string container_type;
  std::string probe_type;
  if (test->container_var == na->first && test->probe_var == nb->first) {
    container_type = na->second;
    probe_type = nb->second;
  } else if (test->container_var == nb->first && test->probe_var == na->first) {
    container_type = nb->second;
    probe_type = na->second;
  } else {
    return false;
  }
  if (!spatial_types_compatible(graph, container_type, probe_type, ProbeKind::Centroid)) return false;
  // The first WHERE is copied into the remainder while `w1` still points at a live clause; the
  // erase below removes it.
  std::optional<Predicate> remainder = spatial_and(
      w1 != nullptr ? std::optional<Predicate>(w1->clause.predicate) : std::nullopt,
      std::move(test->remainder));
  clauses[i] = Clause(Clause::SpatialJoin{test->container_var, test->probe_var, container_type,
                                          probe_type, ProbeKind::Centroid, std::move(remainder)});
  // Removes everything after the join up to and including the second WHERE: two clauses when b_at
  // is i + 1, three when it is i + 2.
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                clauses.begin() + static_cast<std::ptrdiff_t>(b_at) + 2);
  return true;
}

}  // namespace

// Looks one AND deep only: in And(And(contains, p), q) neither direct operand is the test, so
// nothing is found. When both operands qualify, the left one drives the join and the right one
// stays as the remainder.
std::optional<ContainsCondition> find_contains_condition(const Predicate& p) {
  if (auto direct = spatial_direct_test(p)) return direct;
  const auto* conj = p.as<Predicate::And>();
  if (conj == nullptr) return std::nullopt;
  if (auto left = spatial_direct_test(*conj->left)) {
    left->remainder = *conj->right;
    return left;
  }
  if (auto right = spatial_direct_test(*conj->right)) {
    right->remainder = *conj->left;
    return right;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> single_labelled_node(
    const std::vector<PatternElement>& elements, const PlanningGraphView& graph) {
  if (elements.size() != 1) return std::nullopt;
  const NodePattern* node = elements[0].node();
  if (node == nullptr || !node->variable || !node->node_type) return std::nullopt;
  // Anything the join could not check is a reason not to fuse: it would be lost.
  if (!node->extra_labels.empty() || node->alt_labels || !node->label_params.empty() ||
      (node->properties && !node->properties->empty())) {
    return std::nullopt;
  }
  // Nodes may carry this label as a secondary one, or belong to a subtype, without being listed
  // under the type itself, so a scan of that one type could miss them.
  if (graph.has_secondary_label(*node->node_type) || graph.type_has_subtypes(*node->node_type)) {
    return std::nullopt;
  }
  return std::make_pair(*node->variable, *node->node_type);
}

bool spatial_types_compatible(const PlanningGraphView& graph, std::string_view container,
                              std::string_view probe, ProbeKind kind) {
  const auto c = graph.spatial_shape(container);
  const auto p = graph.spatial_shape(probe);
  // A type without a spatial shape refuses, and the container needs a geometry whichever probe
  // kind is used.
  if (!c || !p || !c->geometry) return false;
  return kind == ProbeKind::Centroid ? p->geometry : p->location;
}

void fuse_spatial_join(CypherQuery& q, const PassContext& ctx) {
  // The join scans the type index alone, as the secondary labels of the planning time allow:
  // a label a write of the statement set before it would be missed. The runner skips the pass
  // after a write before the clauses (kPassesOffAfterWrite); here it stops at a write among
  // them. The list shrinks as two MATCHes join, so each clause is asked as it comes; the last
  // is never asked (what it writes comes after every clause it could join).
  for (std::size_t i = 0; i < q.clauses.size(); ++i) {
    ctx.limits.check_at(i);
    // Stopping here keeps the joins already made at earlier positions.
    if (i + 1 < q.clauses.size() && statement_mutates(q.clauses[i])) break;
    if (!spatial_fuse_one_match(q.clauses, i, ctx.graph)) {
      spatial_fuse_two_matches(q.clauses, i, ctx.graph);
    }
  }
}

}  // namespace tovlex::cypher
