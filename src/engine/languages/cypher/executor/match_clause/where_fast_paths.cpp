/*
 * Filters rows by a containment test or a distance bound without the general evaluator.
 * apply_where_fast_paths hands the folded condition to the recognisers, which turn a matching
 * expression tree into a small filter struct and point its remainder at the operand left over. The
 * row test for that filter then runs on the rows in order, and the survivors are packed to the
 * front of the same vector. The remainder points into the condition itself, so the condition has
 * to outlive the outcome.
 */
#include "engine/languages/cypher/executor/match_clause/where_fast_paths.h"

#include <cmath>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

namespace {

// Integers, floats and unique ids are widened to double, so 5 and 5.0 give the same bound. A
// literal of another kind yields none, and the callers then decline the shape.
std::optional<double> number_literal(const Expression& expr) {
  const auto* lit = expr.as<Expression::Literal>();
  if (lit == nullptr) return std::nullopt;
  const Value& v = lit->value;
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_float64()) return v.as_float64();
  if (v.is_unique_id()) return static_cast<double>(v.as_unique_id());
  return std::nullopt;
}

const Expression::FunctionCall* call_named(const Expression& expr, std::string_view name, std::size_t arity) {
  const auto* call = expr.as<Expression::FunctionCall>();
  if (call == nullptr || call->name != name || call->args.size() != arity) return nullptr;
  return call;
}

// An AND whose one operand matches on its own (left first); the other becomes the remainder.
template <class Filter, class Match>
std::optional<Filter> match_in_and(const Predicate::And& conj, Match&& match) {
  // A match that already carries a remainder is refused, because a filter has room for one
  // leftover only. With c the recognised condition and x, y plain ones, (x AND y) AND c matches
  // and leaves x AND y, whereas (c AND x) AND y comes back from the left operand with x attached
  // and goes to the general evaluation.
  if (auto f = match(*conj.left); f && f->remainder == nullptr) {
    f->remainder = &*conj.right;
    return f;
  }
  if (auto f = match(*conj.right); f && f->remainder == nullptr) {
    f->remainder = &*conj.left;
    return f;
  }
  return std::nullopt;
}

// A variable is accepted by name alone; whether its node has a shape or a location is settled row
// by row.
std::optional<SpatialTarget> spatial_target(const Expression& expr) {
  if (const auto* var = expr.as<Expression::Variable>()) return SpatialTarget{SpatialTarget::Variable{var->name}};
  if (auto p = point_literal_coords(expr)) return SpatialTarget{SpatialTarget::Point{p->lat, p->lon}};
  return std::nullopt;
}

// Accepts distance(n.lat, n.lon, 52.5, 13.4) and distance(point(n.lat, n.lon), point(52.5, 13.4)).
// Both coordinates have to come from one variable, since the filter names a single node per row.
// The threshold and inclusive fields keep their defaults here; match_distance_filter fills them in
// from the comparison around the call.
std::optional<DistanceFilter> distance_call(const Expression& expr) {
  DistanceFilter f;
  if (const auto* call = call_named(expr, "distance", 4)) {
    auto lat = property_access_parts(call->args[0]);
    auto lon = property_access_parts(call->args[1]);
    auto clat = number_literal(call->args[2]);
    auto clon = number_literal(call->args[3]);
    if (!lat || !lon || lat->first != lon->first || !clat || !clon) return std::nullopt;
    f.variable = lat->first;
    f.lat_property = lat->second;
    f.lon_property = lon->second;
    f.center = GeoPoint{*clat, *clon};
    return f;
  }
  if (const auto* call = call_named(expr, "distance", 2)) {
    const auto* pt = call_named(call->args[0], "point", 2);
    if (pt == nullptr) return std::nullopt;
    auto lat = property_access_parts(pt->args[0]);
    auto lon = property_access_parts(pt->args[1]);
    auto center = point_literal_coords(call->args[1]);
    if (!lat || !lon || lat->first != lon->first || !center) return std::nullopt;
    f.variable = lat->first;
    f.lat_property = lat->second;
    f.lon_property = lon->second;
    f.center = *center;
    return f;
  }
  return std::nullopt;
}

// The geometry calls take longitude first, although the parameters here arrive latitude first. The
// bounding box, where the shape has one, settles far points without the exact test; a point inside
// the box still needs it.
bool point_in(const GeometryFacility& facility, const ShapedGeometry& container, double lat, double lon) {
  if (container.bounds && container.bounds->excludes_point(lon, lat)) return false;
  return facility.contains_point(*container.geometry, lon, lat);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> property_access_parts(const Expression& expr) {
  const auto* pa = expr.as<Expression::PropertyAccess>();
  if (pa == nullptr) return std::nullopt;
  return std::make_pair(pa->variable, pa->property);
}

std::optional<GeoPoint> point_literal_coords(const Expression& expr) {
  if (const auto* lit = expr.as<Expression::Literal>()) {
    if (!lit->value.is_point()) return std::nullopt;
    const Point p = lit->value.as_point();
    return GeoPoint{p.lat, p.lon};
  }
  if (const auto* call = call_named(expr, "point", 2)) {
    auto a = number_literal(call->args[0]);
    auto b = number_literal(call->args[1]);
    if (a && b) return GeoPoint{*a, *b};
  }
  return std::nullopt;
}

std::optional<SpatialContainsFilter> match_spatial_contains(const Predicate& pred) {
  if (const auto* conj = pred.as<Predicate::And>()) {
    return match_in_and<SpatialContainsFilter>(*conj, [](const Predicate& p) { return match_spatial_contains(p); });
  }
  if (const auto* neg = pred.as<Predicate::Not>()) {
    // NOT covers its whole operand, so a match with a remainder cannot be used: NOT (c AND x) is
    // not NOT c with x left over. Toggling the flag, rather than setting it, makes NOT NOT c a
    // plain containment again.
    auto f = match_spatial_contains(*neg->operand);
    if (!f || f->remainder != nullptr) return std::nullopt;
    f->negated = !f->negated;
    return f;
  }
  const auto* cmp = pred.as<Predicate::Comparison>();
  // The shape looked for is contains(a, b) <> false. Written as contains(a, b) = true, the
  // condition fails this test and goes to the general evaluation.
  if (cmp == nullptr || cmp->op != ComparisonOp::NotEquals) return std::nullopt;
  const auto* rhs = cmp->right.as<Expression::Literal>();
  if (rhs == nullptr || !rhs->value.is_boolean() || rhs->value.as_bool()) return std::nullopt;
  const auto* call = call_named(cmp->left, "contains", 2);
  if (call == nullptr) return std::nullopt;
  const auto* container = call->args[0].as<Expression::Variable>();
  if (container == nullptr) return std::nullopt;
  auto target = spatial_target(call->args[1]);
  if (!target) return std::nullopt;
  return SpatialContainsFilter{container->name, std::move(*target), false, nullptr};
}

std::optional<DistanceFilter> match_distance_filter(const Predicate& pred) {
  if (const auto* conj = pred.as<Predicate::And>()) {
    return match_in_and<DistanceFilter>(*conj, [](const Predicate& p) { return match_distance_filter(p); });
  }
  const auto* cmp = pred.as<Predicate::Comparison>();
  if (cmp == nullptr) return std::nullopt;
  // Both spellings of an upper bound are brought to one form: distance(...) < 500 and 500 >
  // distance(...) give the same filter. A lower bound such as distance(...) > 500 lands in the
  // second case with the operands swapped, and is declined because the call is not a number
  // literal.
  const Expression* call = nullptr;
  const Expression* bound = nullptr;
  switch (cmp->op) {
    case ComparisonOp::LessThan:
    case ComparisonOp::LessThanEq:
      call = &cmp->left;
      bound = &cmp->right;
      break;
    case ComparisonOp::GreaterThan:
    case ComparisonOp::GreaterThanEq:
      call = &cmp->right;
      bound = &cmp->left;
      break;
    default:
      return std::nullopt;
  }
  auto threshold = number_literal(*bound);
  if (!threshold) return std::nullopt;
  auto f = distance_call(*call);
  if (!f) return std::nullopt;
  f->threshold = *threshold;
  f->inclusive = cmp->op == ComparisonOp::LessThanEq || cmp->op == ComparisonOp::GreaterThanEq;
  return f;
}

// A missing container, shape or target returns false directly instead of passing through the
// negation at the end, so such a row is dropped by contains and by NOT contains alike.
bool row_passes_spatial_contains(const CypherExecutor& exec, NodeSpatialCache& cache,
                                 const GeometryFacility& facility, const SpatialContainsFilter& filter,
                                 const ResultRow& row) {
  const std::optional<std::uint32_t> container_node = row.node_binding(filter.container);
  if (!container_node) return false;
  const auto container = cache.get(exec, *container_node);
  if (!container->geometry) return false;
  const ShapedGeometry& shape = *container->geometry;
  bool answer = false;
  if (const auto* p = std::get_if<SpatialTarget::Point>(&filter.target.kind)) {
    answer = point_in(facility, shape, p->latitude, p->longitude);
  } else {
    const auto& var = std::get<SpatialTarget::Variable>(filter.target.kind);
    const std::optional<std::uint32_t> target_node = row.node_binding(var.name);
    if (!target_node) return false;
    const auto target = cache.get(exec, *target_node);
    // The geometry first, as a spatial argument reads a node: a node with both is tested by its
    // shape, not by its location.
    if (target->geometry) {
      const ShapedGeometry& t = *target->geometry;
      // Boxes that do not overlap rule containment out, so the exact test is skipped. The answer
      // is set rather than returned because a negated filter has to keep this row.
      if (shape.bounds && t.bounds && shape.bounds->disjoint_from(*t.bounds)) {
        answer = false;
      } else {
        answer = facility.contains_geometry(*shape.geometry, *t.geometry);
      }
    } else if (target->location) {
      answer = point_in(facility, shape, target->location->lat, target->location->lon);
    } else {
      return false;
    }
  }
  // With negated set, a container that does not hold its target gives false != true, and the row
  // stays.
  return answer != filter.negated;
}

bool row_passes_distance(const CypherExecutor& exec, const GeometryFacility& facility,
                         const DistanceFilter& filter, const ResultRow& row) {
  const std::optional<std::uint32_t> node = row.node_binding(filter.variable);
  if (!node) return false;
  const std::optional<NodeView> view = exec.graph().backend.node_view(*node);
  if (!view) return false;
  const ValueRef lat_ref = view->property_ref(InternedKey::from_name(filter.lat_property));
  if (!lat_ref) return false;
  const std::optional<double> lat = coordinate_of(*lat_ref);
  if (!lat) return false;
  const ValueRef lon_ref = view->property_ref(InternedKey::from_name(filter.lon_property));
  if (!lon_ref) return false;
  const std::optional<double> lon = coordinate_of(*lon_ref);
  if (!lon) return false;
  const double d = facility.geodesic_distance_m(*lat, *lon, filter.center.lat, filter.center.lon);
  // A distance that cannot be computed as a number is treated like missing data.
  if (std::isnan(d)) return false;
  // At a threshold of 500, a distance of exactly 500 passes only when the operator was <= or >=.
  return d < filter.threshold || (filter.inclusive && d == filter.threshold);
}

FastPathOutcome apply_where_fast_paths(const CypherExecutor& exec, const Predicate& folded,
                                       std::vector<ResultRow>& rows) {
  // Containment is tried first, so contains(a, b) AND distance(...) < 500 is filtered by shape
  // here and the distance bound goes back as the remainder.
  std::optional<SpatialContainsFilter> contains = match_spatial_contains(folded);
  std::optional<DistanceFilter> distance;
  if (!contains) distance = match_distance_filter(folded);
  if (!contains && !distance) return {};

  const std::shared_ptr<const GeometryFacility> facility = geometry_facility();
  // Without geometry support the general evaluation must run, so that the spatial function
  // reports itself unavailable instead of every row silently failing the test.
  if (!facility->available()) return {};
  // The cache lives for this one call and is shared by all its rows, and the read pin is held
  // until the last row has been tested.
  NodeSpatialCache cache;
  PinGuard pin = exec.graph().backend.pin_reads();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    exec.check_deadline(static_cast<std::uint32_t>(i));
    const bool keep = contains ? row_passes_spatial_contains(exec, cache, *facility, *contains, rows[i])
                               : row_passes_distance(exec, *facility, *distance, rows[i]);
    if (!keep) continue;
    // Survivors close the gaps as the scan goes: if rows 0 and 2 of four pass, row 2 moves into
    // slot 1, kept ends at 2, and slots 2 and 3 are erased. The test avoids moving a row onto
    // itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  // A null remainder together with applied means the condition has been decided in full.
  return {true, contains ? contains->remainder : distance->remainder};
}

}  // namespace tovlex::cypher
