/*
 * Answers a comparison in three-valued logic: nulls are settled first, then equality, ordering and
 * regex matching each take their own path. The four ordering operators share one value_compare
 * call and differ only in which outcomes they accept.
 */
#include "engine/languages/cypher/executor/expression/comparison.h"

#include "engine/languages/cypher/executor/expression/regex_cache.h"

namespace tovlex::cypher {

namespace {

tovlex::Truth ordering_truth(const Value& left, ComparisonOp op, const Value& right) {
  const CompareOutcome c = value_compare(left, right);
  if (c == CompareOutcome::Incomparable) {
    return left.is_number() && right.is_number() ? tovlex::Truth::False : tovlex::Truth::Unknown;
  }
  switch (op) {
    case ComparisonOp::LessThan: return truth_of(c == CompareOutcome::Less);
    case ComparisonOp::LessThanEq: return truth_of(c != CompareOutcome::Greater);
    case ComparisonOp::GreaterThan: return truth_of(c == CompareOutcome::Greater);
    // Accepts everything but Less, as Incomparable has already returned: 5 >= 5 compares Equal and
    // is true.
    default: return truth_of(c != CompareOutcome::Less);  // GreaterThanEq
  }
}

}  // namespace

tovlex::Truth compare_values_by_operator(const Value& left, ComparisonOp op, const Value& right) {
  // Must precede the regex branch, whose string test would otherwise turn a null operand into
  // False.
  if (left.is_null() || right.is_null()) return tovlex::Truth::Unknown;
  switch (op) {
    case ComparisonOp::Equals: return value_equals_ternary(left, right);
    case ComparisonOp::NotEquals: return truth_not(value_equals_ternary(left, right));
    case ComparisonOp::LessThan:
    case ComparisonOp::LessThanEq:
    case ComparisonOp::GreaterThan:
    case ComparisonOp::GreaterThanEq: return ordering_truth(left, op, right);
    case ComparisonOp::RegexMatch:
      // A non-string operand answers before the pattern is compiled, so 5 =~ '[' is False and does
      // not throw.
      if (!left.is_string() || !right.is_string()) return tovlex::Truth::False;
      return truth_of(regex_full_match(left.as_str(), right.as_str()));
  }
  return tovlex::Truth::Unknown;
}

}  // namespace tovlex::cypher
