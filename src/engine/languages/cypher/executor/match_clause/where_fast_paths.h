// Dedicated row tests for WHERE conditions that are common and costly through the general
// evaluator: spatial containment contains(a, b) and a geodesic distance bound
// distance(...) < r. The recognisers look at the constant-folded condition, either as a whole or
// as one operand of a top-level AND (the other operand is the remainder, judged afterwards on the
// surviving rows). Recognition is syntactic; anything that is not exactly one of the shapes is
// left to the general evaluation. Vector-score thresholds are always left to it as well.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

struct SpatialTarget {
  struct Point {
    double latitude = 0.0;
    double longitude = 0.0;
  };
  struct Variable {
    std::string name;
  };
  std::variant<Point, Variable> kind;
};

struct SpatialContainsFilter {
  std::string container;
  SpatialTarget target;
  bool negated = false;
  // Points into the predicate the filter was recognised in.
  const Predicate* remainder = nullptr;
};

struct DistanceFilter {
  std::string variable;
  std::string lat_property;
  std::string lon_property;
  GeoPoint center;
  double threshold = 0.0;  // metres
  bool inclusive = false;
  const Predicate* remainder = nullptr;
};

std::optional<SpatialContainsFilter> match_spatial_contains(const Predicate& pred);
std::optional<DistanceFilter> match_distance_filter(const Predicate& pred);

// (variable, property) of a property access.
std::optional<std::pair<std::string, std::string>> property_access_parts(const Expression& expr);
// (latitude, longitude) of a Point literal or of point(number, number).
std::optional<GeoPoint> point_literal_coords(const Expression& expr);

// The row tests; missing data drops the row.
bool row_passes_spatial_contains(const CypherExecutor& exec, NodeSpatialCache& cache,
                                 const GeometryFacility& facility, const SpatialContainsFilter& filter,
                                 const ResultRow& row);
bool row_passes_distance(const CypherExecutor& exec, const GeometryFacility& facility,
                         const DistanceFilter& filter, const ResultRow& row);

struct FastPathOutcome {
  // A fast path recognised the condition and filtered `rows`.
  bool applied = false;
  // What is still to be judged on the surviving rows, when `applied`.
  const Predicate* remainder = nullptr;
};

// Tries the fast paths on the folded condition, in order (containment, then distance); the
// first that recognises it filters `rows` in place and in order. Nothing applies while no
// geometry library is built in.
FastPathOutcome apply_where_fast_paths(const CypherExecutor& exec, const Predicate& folded,
                                       std::vector<ResultRow>& rows);

}  // namespace tovlex::cypher
