/*
 * Translates a pattern's property matchers into comparisons, all or nothing: the first matcher
 * that does not fit discards those already gathered.
 */
#include "engine/languages/cypher/executor/fused/typed_pattern_conditions.h"

namespace tovlex::cypher {

std::optional<std::vector<PropertyComparison>> typed_pattern_conditions(const NodePattern& node) {
  std::vector<PropertyComparison> out;
  // An empty list means there is nothing to test, whereas nullopt means the conditions cannot be
  // expressed here.
  if (!node.properties) return out;
  using M = PropertyMatcher;
  const auto number = [](const Value& v) { return v.is_int64() || v.is_float64(); };
  for (const auto& [key, matcher] : *node.properties) {
    const auto add = [&](ComparisonOp op, const Value& v) {
      if (!number(v)) return false;
      out.push_back(PropertyComparison{key, op, v});
      return true;
    };
    // Stays false for a matcher kind not named below, equality included, so such a pattern is
    // declined.
    bool ok = false;
    if (const auto* m = matcher.as<M::GreaterThan>()) {
      ok = add(ComparisonOp::GreaterThan, m->value);
    } else if (const auto* m = matcher.as<M::GreaterOrEqual>()) {
      ok = add(ComparisonOp::GreaterThanEq, m->value);
    } else if (const auto* m = matcher.as<M::LessThan>()) {
      ok = add(ComparisonOp::LessThan, m->value);
    } else if (const auto* m = matcher.as<M::LessOrEqual>()) {
      ok = add(ComparisonOp::LessThanEq, m->value);
    } else if (const auto* m = matcher.as<M::Range>()) {
      // A range from 3 inclusive to 7 exclusive becomes two entries, GreaterThanEq 3 and LessThan
      // 7.
      ok = add(m->lower_inclusive ? ComparisonOp::GreaterThanEq : ComparisonOp::GreaterThan, m->lower) &&
           add(m->upper_inclusive ? ComparisonOp::LessThanEq : ComparisonOp::LessThan, m->upper);
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

}  // namespace tovlex::cypher
