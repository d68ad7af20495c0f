// The utility functions: rand/random and randomUUID from the per-thread generator, the
// validity tests valid_at and valid_during, parse_json/from_json and the score fusion
// score_fuse.
#include "engine/languages/cypher/executor/scalar_functions/utility_functions.h"
#include "engine/datatypes/format.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/comparison.h"
#include "engine/languages/cypher/executor/scalar_functions/function_helpers.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/thread_random.h"

namespace tovlex::cypher {

namespace {

Value utility_random_uuid(FunctionArgs& args) {
  if (args.size() != 0) function_failure("randomUUID() takes no arguments");
  const std::uint64_t hi = next_thread_random();
  const std::uint64_t lo = next_thread_random();
  // This is the version 4 layout. The third group is the low 12 bits of hi behind a fixed digit 4.
  // The fourth keeps 14 bits of lo and sets the top two to 10, so its first digit is 8, 9, a or b.
  return Value::string(fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32,
                                   (hi & 0xFFFFFFFFULL) >> 16, (hi & 0xFFFULL) | 0x4000ULL,
                                   ((lo >> 48) & 0x3FFFULL) | 0x8000ULL, lo & 0xFFFFFFFFFFFFULL));
}

// The bound is open (Null) or the comparison holds; a comparison without an answer fails.
bool utility_bound_ok(const Value& bound, ComparisonOp op, const Value& against) {
  if (bound.is_null()) return true;
  const tovlex::Truth t = compare_values_by_operator(bound, op, against);
  // Only True passes; any other outcome makes the bound fail instead of counting as open.
  return t == tovlex::Truth::True;
}

// valid_at(entity, date, from, to) and valid_during(entity, start, end, from, to).
Value utility_validity(FunctionArgs& args, bool during) {
  const std::string_view name = during ? "valid_during" : "valid_at";
  const std::size_t want = during ? 5 : 4;
  if (args.size() != want) {
    function_failure(during ? "valid_during() requires 5 arguments: (entity, start, end, "
                              "from_field, to_field)"
                            : "valid_at() requires 4 arguments: (entity, date, from_field, "
                              "to_field)");
  }
  // The entity is read as written, not evaluated, because its variable name is needed for the
  // property reads below.
  const Expression* entity = args.expression(0);
  const auto* variable = entity != nullptr ? entity->as<Expression::Variable>() : nullptr;
  const CypherExecutor* exec = args.executor();
  const ResultRow* row = args.row();
  if (variable == nullptr || exec == nullptr || row == nullptr) {
    function_failure(fmt::format("{}(): first argument must be a node or relationship variable", name));
  }
  const Value start = args.eval(1);
  // A single date is treated as a range whose start and end are equal, so both functions share the
  // test at the end.
  const Value end = during ? args.eval(2) : start;
  const std::size_t from_at = during ? 3 : 2;
  const Value from_field = args.eval(from_at);
  if (!from_field.is_string()) {
    function_failure(during ? "valid_during(): from_field (4th arg) must be a string"
                            : "valid_at(): from_field (3rd arg) must be a string");
  }
  const Value to_field = args.eval(from_at + 1);
  if (!to_field.is_string()) {
    function_failure(during ? "valid_during(): to_field (5th arg) must be a string"
                            : "valid_at(): to_field (4th arg) must be a string");
  }
  const Value from = exec->evaluate_property_access(variable->name, from_field.as_str(), *row);
  const Value to = exec->evaluate_property_access(variable->name, to_field.as_str(), *row);
  // This is an overlap test, so each bound is compared with the opposite end of the range. An
  // entity valid from 2020-03-01 to 2020-06-30 matches the range 2020-06-01 to 2020-08-01, since
  // 03-01 <= 08-01 and 06-30 >= 06-01.
  const bool from_ok = utility_bound_ok(from, ComparisonOp::LessThanEq, end);
  const bool to_ok = utility_bound_ok(to, ComparisonOp::GreaterThanEq, start);
  return Value::boolean(from_ok && to_ok);
}

Value utility_parse_json(FunctionArgs& args) {
  if (args.size() != 1) function_failure("parse_json() requires exactly 1 argument");
  const Value v = args.eval(0);
  if (!v.is_string()) return Value::null();
  // The last argument turns parse exceptions off; malformed text then yields a discarded document,
  // which is answered with null.
  nlohmann::json doc = nlohmann::json::parse(v.as_str(), nullptr, false);
  if (doc.is_discarded()) return Value::null();
  return json_to_value(std::move(doc));
}

constexpr std::string_view kScoreFuseArity =
    "score_fuse() takes 2 or more scores and an optional trailing weights list: "
    "score_fuse(s1, s2, \xE2\x80\xA6 [, [w1, w2, \xE2\x80\xA6]])";

// The type is checked before the conversion, so a value of another type gives nothing and the
// caller can name the offending argument in its message.
std::optional<double> utility_number(const Value& v) {
  if (v.is_unique_id() || v.is_int64() || v.is_float64()) return numeric_argument(v);
  return std::nullopt;
}

// Computes a weighted mean in which a missing score drops out together with its weight. Scores
// 0.8, null and 0.4 with weights [1, 5, 3] give (0.8 + 1.2) / (1 + 3) = 0.5.
Value utility_score_fuse(FunctionArgs& args) {
  const std::size_t n = args.size();
  if (n < 2) function_failure(std::string(kScoreFuseArity));
  // The last argument is evaluated first, because its type decides whether it is the weights list
  // or one more score.
  const Value last = args.eval(n - 1);
  std::vector<double> weights;
  std::size_t scores = n;
  if (last.is_list()) {
    // With two arguments, a list in last place would leave just one score to fuse.
    if (n == 2) function_failure(std::string(kScoreFuseArity));
    scores = n - 1;
    const ValueList& list = last.as_list();
    if (list.size() != scores) {
      function_failure(fmt::format(
          "score_fuse(): {} weights for {} scores \xE2\x80\x94 the weights list needs one entry "
          "per score, in the same order",
          list.size(), scores));
    }
  }
  double weighted = 0.0;
  double total_weight = 0.0;
  for (std::size_t i = 0; i < scores; ++i) {
    double w = 1.0;
    // scores differs from n exactly when a weights list was given; without one, every score weighs
    // 1.
    if (scores != n) {
      const Value& wv = last.as_list()[i];
      const std::optional<double> wn = utility_number(wv);
      if (!wn) {
        function_failure(fmt::format("score_fuse(): weight {} must be a number, got {}", i + 1,
                                     wv.type_name()));
      }
      // Weight i is checked before score i is evaluated, so a bad weight fails the call even if
      // its score is null.
      if (!std::isfinite(*wn) || *wn < 0) {
        function_failure(fmt::format(
            "score_fuse(): weight {} must be a finite number \xE2\x89\xA5 0, got {}", i + 1,
            format_float_shortest(*wn)));
      }
      w = *wn;
    }
    // The last score was already evaluated above. Reusing it keeps each argument to one
    // evaluation, which matters for one that changes between calls, such as rand().
    const Value s = (scores == n && i == n - 1) ? last : args.eval(i);
    if (s.is_null()) continue;
    const std::optional<double> sn = utility_number(s);
    if (!sn) {
      function_failure(fmt::format("score_fuse(): argument {} must be a number or null, got {}",
                                   i + 1, s.type_name()));
    }
    // A NaN or infinite score is left out like a null one, since adding it would spoil the whole
    // sum.
    if (!std::isfinite(*sn)) continue;
    weighted += w * *sn;
    total_weight += w;
  }
  // This covers both the case where no score was usable and the case where the usable ones all
  // have weight 0; dividing would give 0/0.
  if (total_weight == 0.0) return Value::null();
  return Value::float64(weighted / total_weight);
}

}  // namespace

std::optional<Value> call_utility_scalar(std::string_view name, FunctionArgs& args) {
  if (name == "rand" || name == "random") return Value::float64(thread_random_unit());
  if (name == "randomuuid") return utility_random_uuid(args);
  if (name == "valid_at") return utility_validity(args, false);
  if (name == "valid_during") return utility_validity(args, true);
  if (name == "parse_json" || name == "from_json") return utility_parse_json(args);
  if (name == "score_fuse") return utility_score_fuse(args);
  if (name == "text_score") {
    function_failure("text_score() requires set_embedder(). Call g.set_embedder(model) first.");
  }
  // An empty optional tells the caller that the name was not recognised, unlike a null Value,
  // which is an answer.
  return std::nullopt;
}

}  // namespace tovlex::cypher
