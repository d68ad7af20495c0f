/*
 * Answers the ts_* calls over the dated values stored for a node. call_timeseries_function turns
 * the name into an enum value and passes the call to one handler, which checks the argument count,
 * resolves the channel to two aligned spans and then evaluates any date arguments. The aggregates
 * and ts_series cut the spans with ts_index_range, while ts_at and ts_delta look up single
 * entries. The lookups are binary searches, so the stored dates must be in ascending order. The
 * spans point into the graph's own storage and hold only while that series is left unchanged.
 */
#include "engine/languages/cypher/executor/scalar_functions/timeseries_functions.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/number_sum.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"

namespace tovlex::cypher {

namespace {

enum class TimeseriesFn { At, Sum, Avg, Min, Max, Count, First, Last, Delta, Series };

// Switching on the length first leaves at most four comparisons per name. A new name has to go
// under the case of its own length, or it is never found. The match is case-sensitive.
std::optional<TimeseriesFn> lookup_timeseries_fn(std::string_view n) noexcept {
  switch (n.size()) {
    case 5:
      if (n == "ts_at") return TimeseriesFn::At;
      break;
    case 6:
      if (n == "ts_sum") return TimeseriesFn::Sum;
      if (n == "ts_avg") return TimeseriesFn::Avg;
      if (n == "ts_min") return TimeseriesFn::Min;
      if (n == "ts_max") return TimeseriesFn::Max;
      break;
    case 7:
      if (n == "ts_last") return TimeseriesFn::Last;
      break;
    case 8:
      if (n == "ts_count") return TimeseriesFn::Count;
      if (n == "ts_first") return TimeseriesFn::First;
      if (n == "ts_delta") return TimeseriesFn::Delta;
      break;
    case 9:
      if (n == "ts_series") return TimeseriesFn::Series;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// One node's keys and the values of one of its channels.
struct Channel {
  std::span<const Date> keys;
  std::span<const double> values;
};

// Builds text such as ["a", "b"] for the unknown-channel message, or [] when the series has no
// channels.
std::string quoted_names(const TimeSeries& series) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, values] : series.channels) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += name;
    out += '"';
  }
  out += ']';
  return out;
}

// The node bound to `variable` in the call's row (a call outside a query has no bindings).
std::uint32_t bound_node(const FunctionArgs& args, const std::string& variable) {
  const ResultRow* row = args.row();
  if (args.executor() != nullptr && row != nullptr) {
    if (const std::optional<std::uint32_t> node = row->node_binding(variable)) return *node;
  }
  // function_failure does not return, which is why no value follows it. Checks elsewhere rely on
  // the same thing when they use a pointer or optional right after the test.
  function_failure(fmt::format("ts_*(): variable '{}' is not bound to a node", variable));
}

// The first argument, written n.channel, resolved to that node's keys and channel values.
Channel ts_resolve_channel(FunctionArgs& args) {
  // The expression is inspected instead of its value because the variable and the channel name are
  // both needed. A missing argument ends in the same failure as one of the wrong shape.
  const Expression* e = args.size() > 0 ? args.expression(0) : nullptr;
  const auto* access = e != nullptr ? e->as<Expression::PropertyAccess>() : nullptr;
  if (access == nullptr) {
    function_failure("ts_*() first argument must be a property access (e.g. n.channel)");
  }
  const std::string& variable = access->variable;
  const std::string& channel = access->property;
  const CypherExecutor* exec = args.executor();
  // This has to come before exec is used: bound_node fails when there is no executor, so the
  // dereference below needs no null test of its own.
  const std::uint32_t node = bound_node(args, variable);
  const DirGraph& graph = exec->graph();
  const auto series = graph.node_timeseries.find(node);
  if (series == graph.node_timeseries.end()) {
    function_failure(fmt::format("ts_*(): node '{}' has no timeseries data", variable));
  }
  const auto values = series->second.channels.find(channel);
  if (values == series->second.channels.end()) {
    function_failure(fmt::format("ts_*(): channel '{}' not found on node '{}'. Available: {}",
                                 channel, variable, quoted_names(series->second)));
  }
  const std::optional<InternedKey> type_key = graph.backend.node_type_of(node);
  if (!type_key) function_failure("ts_*(): node not found in graph");
  const std::string& type = graph.interner.resolve(*type_key);
  // Only the presence of a config matters here. A node whose type has none is refused even if it
  // has stored values.
  if (graph.timeseries_configs.find(type) == graph.timeseries_configs.end()) {
    function_failure(fmt::format("ts_*(): no timeseries config for node type '{}'", type));
  }
  const std::vector<Date>& keys = series->second.dates;
  // Keys and values are kept aligned; should a stored series ever disagree, only the entries
  // that have both are read.
  const std::size_t n = std::min(keys.size(), values->second.size());
  // Both spans get the same length, so an index found in the keys is also a valid index into the
  // values.
  return Channel{std::span<const Date>(keys.data(), n),
                 std::span<const double>(values->second.data(), n)};
}

// The date arguments after the channel, evaluated in order.
std::vector<TsDateBound> date_arguments(FunctionArgs& args) {
  std::vector<TsDateBound> bounds;
  // A null argument is kept as an empty entry, so an open start still takes position 0 and the end
  // stays at position 1.
  for (std::size_t i = 1; i < args.size(); ++i) bounds.push_back(ts_date_argument(args.eval(i)));
  return bounds;
}

Date period_end(const ParsedDate& d) { return period_end_date(d.date, d.precision); }

// The index of the entry whose key is exactly `date`.
std::optional<std::size_t> ts_find_key(std::span<const Date> keys, Date date) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), date);
  // lower_bound stops at the first key that is not earlier than the date, which may be a later
  // one, so equality has to be tested as well.
  if (it == keys.end() || *it != date) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin());
}

// The first entry inside the bound's period.
std::optional<std::size_t> ts_value_in_period(std::span<const Date> keys, const ParsedDate& d) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), d.date);
  // For '2020-2' the search starts at 2020-02-01 and accepts a first hit up to 2020-02-29. If the
  // next key is 2020-03-01, the period has no entry.
  if (it == keys.end() || *it > period_end(d)) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin());
}

Value finite_or_null(double v) { return std::isfinite(v) ? Value::float64(v) : Value::null(); }

std::string date_text(Date d) {
  const Date::Civil c = d.to_civil();
  // The sign is written apart from the digits because a width of four would count it: year -5
  // gives -0005 this way, where formatting -5 directly would give -005.
  if (c.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -c.year, c.month, c.day);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

void require_range_count(const FunctionArgs& args, std::string_view name) {
  require_argument_count(
      args, 1, 3,
      fmt::format("{}() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])", name));
}

// One pass collects the sum, the count and both extremes, whichever of them is asked for.
Value aggregate(TimeseriesFn fn, std::span<const double> slice) {
  ExactFloatSum sum;  // exact, so that a mean of finite values is finite
  std::int64_t count = 0;
  std::optional<double> lo;
  std::optional<double> hi;
  for (const double v : slice) {
    // Skipping comes before counting, so a non-finite entry affects neither the mean nor the
    // count: 2, NaN, 4 has mean 3 and count 2.
    if (!std::isfinite(v)) continue;
    sum.add(v);
    ++count;
    if (!lo || v < *lo) lo = v;
    if (!hi || v > *hi) hi = v;
  }
  // With no finite value in the slice, the mean and the extremes are null, while the sum and the
  // count are still numbers.
  switch (fn) {
    case TimeseriesFn::Sum: return Value::float64(count > 0 ? sum.value() : -0.0);  // an empty sum is -0.0
    case TimeseriesFn::Avg:
      return count > 0 ? Value::float64(sum.mean(static_cast<double>(count))) : Value::null();
    case TimeseriesFn::Min: return lo ? Value::float64(*lo) : Value::null();
    case TimeseriesFn::Max: return hi ? Value::float64(*hi) : Value::null();
    case TimeseriesFn::Count: return Value::int64(count);
    // range_fn is called with the five functions above only, so the others do not get here.
    default: return Value::null();
  }
}

Value at_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "ts_at() requires 2 arguments: (n.channel, '2020-2')");
  const Channel ch = ts_resolve_channel(args);
  const TsDateBound bound = ts_date_argument(args.eval(1));
  // The channel is resolved before this test, so an unknown channel fails the call even when the
  // date is null.
  if (!bound) return Value::null();
  // The bound's precision is not used: '2020-2' asks for the key 2020-02-01 itself.
  const std::optional<std::size_t> i = ts_find_key(ch.keys, bound->date);
  return i ? finite_or_null(ch.values[*i]) : Value::null();
}

Value range_fn(FunctionArgs& args, TimeseriesFn fn, std::string_view name) {
  require_range_count(args, name);
  const Channel ch = ts_resolve_channel(args);
  const std::vector<TsDateBound> bounds = date_arguments(args);
  const auto [first, last] = ts_index_range(ch.keys, bounds);
  // ts_index_range keeps first <= last <= the number of keys, so the unsigned subtraction cannot
  // wrap and the slice stays inside the values.
  return aggregate(fn, ch.values.subspan(first, last - first));
}

// Scans from the chosen end and stops at the first finite value: for NaN, 3, 5, NaN, ts_first
// gives 3 and ts_last gives 5. Null means the channel has no finite value.
Value end_fn(FunctionArgs& args, bool first) {
  require_argument_count(args, 1, 1,
                         first ? "ts_first() requires 1 argument: (n.channel)"
                               : "ts_last() requires 1 argument: (n.channel)");
  const Channel ch = ts_resolve_channel(args);
  if (first) {
    for (const double v : ch.values) {
      if (std::isfinite(v)) return Value::float64(v);
    }
  } else {
    for (auto it = ch.values.rbegin(); it != ch.values.rend(); ++it) {
      if (std::isfinite(*it)) return Value::float64(*it);
    }
  }
  return Value::null();
}

Value delta_fn(FunctionArgs& args) {
  require_argument_count(args, 3, 3,
                         "ts_delta() requires 3 arguments: (n.channel, '2019-12', '2021-1')");
  const Channel ch = ts_resolve_channel(args);
  const TsDateBound from = ts_date_argument(args.eval(1));
  const TsDateBound to = ts_date_argument(args.eval(2));
  if (!from || !to) return Value::null();
  // Both sides use the first entry of their period. With daily keys, '2020' and '2021' compare the
  // first day stored in each year, not the year ends.
  const std::optional<std::size_t> a = ts_value_in_period(ch.keys, *from);
  const std::optional<std::size_t> b = ts_value_in_period(ch.keys, *to);
  if (!a || !b) return Value::null();
  const double va = ch.values[*a];
  const double vb = ch.values[*b];
  // A non-finite entry ends the call with null. Unlike ts_first and ts_last, the search does not
  // move on to a later entry of the same period.
  if (!std::isfinite(va) || !std::isfinite(vb)) return Value::null();
  return Value::float64(vb - va);
}

Value series_fn(FunctionArgs& args) {
  require_argument_count(args, 1, 3,
                         "ts_series() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])");
  const Channel ch = ts_resolve_channel(args);
  const std::vector<TsDateBound> bounds = date_arguments(args);
  const auto [first, last] = ts_index_range(ch.keys, bounds);
  ValueList out;
  out.reserve(last - first);
  // Non-finite entries are kept with a null value, so the list has one map for each selected key,
  // in key order.
  for (std::size_t i = first; i < last; ++i) {
    out.push_back(Value::map(std::vector<PropEntry>{
        {"time", Value::string(date_text(ch.keys[i]))},
        {"value", finite_or_null(ch.values[i])},
    }));
  }
  return Value::list(std::move(out));
}

}  // namespace

TsDateBound ts_date_argument(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: return std::nullopt;
    case ValueTag::Int64: {
      const std::int64_t year = v.as_int64();
      // The range is checked on the 64-bit value, before the cast below; otherwise 4294969316
      // would wrap round to the year 2020.
      if (year < Date::kMinYear || year > Date::kMaxYear) {
        function_failure(fmt::format("ts_*() invalid year: {}", year));
      }
      const std::optional<Date> d = Date::from_civil(static_cast<std::int32_t>(year), 1, 1);
      if (!d) function_failure(fmt::format("ts_*() invalid year: {}", year));
      return ParsedDate{*d, DatePrecision::Year};
    }
    case ValueTag::String: {
      DateParseResult parsed = parse_date_string(v.as_str());
      if (!parsed) function_failure(parsed.error());
      return parsed.date();
    }
    case ValueTag::DateTime: return ParsedDate{v.as_date(), DatePrecision::Day};
    default:
      function_failure(fmt::format(
          "ts_*() date argument must be a string, integer, date, or null, got {}", debug_text(v)));
  }
}

std::pair<std::size_t, std::size_t> ts_index_range(std::span<const Date> keys,
                                                   std::span<const TsDateBound> bounds) {
  const std::size_t n = keys.size();
  // A search with lower_bound keeps keys equal to the start, and one with upper_bound steps past
  // keys equal to the end. Both dates are therefore included although the result is half-open.
  auto at_or_after = [&](Date d) {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), d) - keys.begin());
  };
  auto after = [&](Date d) {
    return static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), d) - keys.begin());
  };
  std::size_t first = 0;
  std::size_t last = n;
  // A single bound serves as both start and end. With keys 2020-01-01, 2020-02-01 and 2020-03-01,
  // '2020-2' gives first = 1 and last = 2, which is the February entry alone.
  if (bounds.size() == 1) {
    if (bounds[0]) {
      first = at_or_after(bounds[0]->date);
      last = after(period_end(*bounds[0]));
    }
  } else if (bounds.size() >= 2) {
    // Each side is set on its own, so '2020-2' followed by null runs from February to the last
    // key, whereas '2020-2' alone stops at the end of February.
    if (bounds[0]) first = at_or_after(bounds[0]->date);
    if (bounds[1]) last = after(period_end(*bounds[1]));
  }
  // An end before the start (ts_sum(n.x, '2020-6', '2020-3')) selects nothing.
  if (last < first) last = first;
  return {first, last};
}

// An empty optional means that the name is not one of these functions. A call that was handled but
// has no result returns a null Value instead, and the two must not be mixed up.
std::optional<Value> call_timeseries_function(std::string_view name, FunctionArgs& args) {
  const std::optional<TimeseriesFn> fn = lookup_timeseries_fn(name);
  if (!fn) return std::nullopt;
  switch (*fn) {
    case TimeseriesFn::At: return at_fn(args);
    case TimeseriesFn::First: return end_fn(args, true);
    case TimeseriesFn::Last: return end_fn(args, false);
    case TimeseriesFn::Delta: return delta_fn(args);
    case TimeseriesFn::Series: return series_fn(args);
    case TimeseriesFn::Sum:
    case TimeseriesFn::Avg:
    case TimeseriesFn::Min:
    case TimeseriesFn::Max:
    // The name is passed along only for the argument-count message, which the five aggregates
    // share.
    case TimeseriesFn::Count: return range_fn(args, *fn, name);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
