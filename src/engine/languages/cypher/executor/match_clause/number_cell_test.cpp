/*
 * Turns a condition on a number column into inclusive or exclusive bounds over the raw cells, or
 * gives none when a bound cannot be compared in the column's own kind. Both entry points fill in
 * where the cells and null marks lie and how many rows they cover, then share one step that sets
 * the bounds. The result points into the column's memory and copies no cells, so it must not
 * outlive that memory.
 */
#include "engine/languages/cypher/executor/match_clause/number_cell_test.h"

#include <algorithm>

#include "engine/graph/storage/typed_column.h"

namespace tovlex::cypher {

namespace {

// One bound of the kind of the column's cells.
bool take_bound(const Value& bound, bool ints, std::int64_t& int_out, double& float_out) {
  // No conversion is made: on an Int64 column the bound 5 is taken, while 5.0 yields no test and
  // leaves the condition to the caller.
  if (ints) {
    if (!bound.is_int64()) return false;
    int_out = bound.as_int64();
    return true;
  }
  if (!bound.is_float64() || std::isnan(bound.as_float64())) return false;
  float_out = bound.as_float64();
  return true;
}

// The bounds of `condition` on cells already set in `test`.
std::optional<NumberCellTest> with_bounds(NumberCellTest test, const PropertyMatcher& condition) {
  const bool ints = test.ints;
  const auto low = [&](const Value& v, bool inclusive) {
    // The flags are set before the bound is judged, which does no harm because a refused bound
    // discards the whole test.
    test.has_low = true;
    test.low_inclusive = inclusive;
    return take_bound(v, ints, test.int_low, test.float_low);
  };
  const auto high = [&](const Value& v, bool inclusive) {
    test.has_high = true;
    test.high_inclusive = inclusive;
    return take_bound(v, ints, test.int_high, test.float_high);
  };
  bool ok = false;
  if (const auto* c = condition.as<PropertyMatcher::GreaterThan>()) {
    ok = low(c->value, false);
  } else if (const auto* c = condition.as<PropertyMatcher::GreaterOrEqual>()) {
    ok = low(c->value, true);
  } else if (const auto* c = condition.as<PropertyMatcher::LessThan>()) {
    ok = high(c->value, false);
  } else if (const auto* c = condition.as<PropertyMatcher::LessOrEqual>()) {
    ok = high(c->value, true);
  } else if (const auto* c = condition.as<PropertyMatcher::Range>()) {
    // On integers, a range from 3 exclusive to 7 inclusive keeps 4 to 7; one refused bound refuses
    // the range.
    ok = low(c->lower, c->lower_inclusive) && high(c->upper, c->upper_inclusive);
  } else if (const auto* c = condition.as<PropertyMatcher::Equals>()) {
    // A number of the column's kind equals just the cells between it and itself.
    ok = low(c->value, true) && high(c->value, true);
  }
  if (!ok) return std::nullopt;
  return test;
}

}  // namespace

std::optional<NumberCellTest> number_cell_test(const TypedColumn& column, const PropertyMatcher& condition) {
  NumberCellTest test;
  const ColumnData& data = column.data();
  if (const auto* c = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
    test.cells = reinterpret_cast<const std::uint8_t*>(c->data.as_slice().data());
    test.ints = true;
    test.nulls = c->nulls.as_slice().data();
    // The shorter length limits both reads in passes: 100 cells with 96 null marks give 96 rows,
    // and row 96 gets no answer.
    test.rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->data.len(), c->nulls.len()));
  } else if (const auto* f = std::get_if<FixedColumnData<double>>(&data)) {
    test.cells = reinterpret_cast<const std::uint8_t*>(f->data.as_slice().data());
    test.nulls = f->nulls.as_slice().data();
    test.rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(f->data.len(), f->nulls.len()));
  } else {
    return std::nullopt;
  }
  return with_bounds(test, condition);
}

std::optional<NumberCellTest> number_cell_test(const NumberCells& cells, const PropertyMatcher& condition) {
  NumberCellTest test;
  test.cells = cells.cells;
  test.ints = cells.kind == TypedColumnKind::Int64;
  test.nulls = cells.nulls;
  test.rows = cells.rows;
  return with_bounds(test, condition);
}

}  // namespace tovlex::cypher
