// A stand-in for the expression evaluator in function tests: arguments are ready values (or
// failures), evaluation is recorded, and the way an argument is written can be declared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/date_parse.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/formats/records/debug_text.h"
#include "engine/util/error.h"

namespace tovlex::cypher::testing {

// An argument is described by how it is written and what evaluating it does. When failure is set,
// value is never returned, because the evaluator looks at failure first. An entry of a map literal
// is an Arg too, so it can carry its own failure.
struct Arg {
  Value value;
  std::optional<std::string> failure;  // evaluating the argument fails with this text
  FunctionArgs::Form form = FunctionArgs::Form::Other;
  std::vector<std::pair<std::string, Arg>> entries;  // of a map literal
  std::optional<std::uint64_t> path_length;          // a variable bound to a path

  Arg(Value v) : value(std::move(v)) {}  // NOLINT: a plain value is the common case
};

// An argument that throws when evaluated. Placed where a function must not look, it proves
// laziness: abs with {I(-2), boom()} must still answer 2, whereas pow with {N(), boom()} must
// report "boom".
inline Arg boom(std::string text = "boom") {
  Arg a{Value::null()};
  a.failure = std::move(text);
  return a;
}
// value stays null, so a function that evaluates the literal as a whole gets null. The entries are
// reached only through the map_literal_* methods and eval_map_literal_value.
inline Arg map_literal(std::vector<std::pair<std::string, Arg>> entries) {
  Arg a{Value::null()};
  a.form = FunctionArgs::Form::MapLiteral;
  a.entries = std::move(entries);
  return a;
}
// The hop count is available from bound_path_length alone. The failure makes a function that
// evaluates the variable, instead of asking for its length, answer with an error.
inline Arg path_variable(std::uint64_t hops) {
  Arg a{Value::null()};
  a.form = FunctionArgs::Form::Variable;
  a.path_length = hops;
  a.failure = "a path variable is read from the row, not evaluated";
  return a;
}

class FakeArgs : public FunctionArgs {
 public:
  explicit FakeArgs(std::vector<Arg> args) : args_(std::move(args)) {}

  std::size_t size() const override { return args_.size(); }
  // An index past the end throws std::out_of_range, which run() does not turn into an Outcome, so
  // a function reading an argument it was not given breaks the test instead of looking like an
  // ordinary failure.
  Value eval(std::size_t i) override { return evaluate(args_.at(i)); }
  Form form(std::size_t i) const override { return args_.at(i).form; }
  std::size_t map_literal_size(std::size_t i) const override { return args_.at(i).entries.size(); }
  std::string map_literal_key(std::size_t i, std::size_t e) const override {
    return args_.at(i).entries.at(e).first;
  }
  Value eval_map_literal_value(std::size_t i, std::size_t e) override {
    return evaluate(args_.at(i).entries.at(e).second);
  }
  std::optional<std::uint64_t> bound_path_length(std::size_t i) const override {
    return args_.at(i).path_length;
  }
  void charge_work_units(std::uint64_t count, std::string_view label) override {
    work_units += count;
    labels.emplace_back(label);
  }
  // The count and label are recorded before the limit is compared, so a refused charge still shows
  // in the totals. With a limit of 10, charges of 6 and 4 pass and a further 1 throws at 11.
  void charge_collection_items(std::uint64_t count, std::string_view label) override {
    collection_items += count;
    labels.emplace_back(label);
    if (collection_limit && collection_items > *collection_limit) {
      throw EngineError::cypher_execution("collection budget exceeded");
    }
  }
  void check_deadline_and_cancel() override {
    ++limit_checks;
    if (cancelled) throw EngineError::cypher_execution("Query cancelled");
  }
  // Steps 0, 4096, 8192 and so on are counted; those between are not. Unlike
  // check_deadline_and_cancel, this one ignores cancelled and never throws.
  void check_deadline(std::uint64_t step) override {
    if (step % 4096 == 0) ++deadline_checks;
  }

  int evaluations = 0;
  std::uint64_t work_units = 0;
  std::uint64_t collection_items = 0;
  // No limit applies while this is empty; a limit of 0 refuses the first nonzero charge.
  std::optional<std::uint64_t> collection_limit;
  std::uint64_t deadline_checks = 0;
  int limit_checks = 0;
  bool cancelled = false;
  std::vector<std::string> labels;

 private:
  // Counts before it throws, so evaluations includes the failed ones and the values of map literal
  // entries.
  Value evaluate(const Arg& a) {
    ++evaluations;
    if (a.failure) throw EngineError::cypher_execution(*a.failure);
    return a.value;
  }

  std::vector<Arg> args_;
};

// The answer of a call: a value, or the failure message.
struct Outcome {
  bool failed = false;
  Value value;
  std::string message;

  // Only the side that matters is compared: the message of two failures, or the value of two
  // successes. Tables that expect NaN rely on Value's equality accepting NaN against NaN.
  friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.failed == b.failed && (a.failed ? a.message == b.message : a.value == b.value);
  }
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.failed ? "failure \"" + o.message + "\"" : debug_text(o.value));
  }
};

inline Outcome ok(Value v) { return Outcome{false, std::move(v), {}}; }
inline Outcome err(std::string message) { return Outcome{true, Value::null(), std::move(message)}; }

// Takes the arguments by reference so that a test can read the counters and labels afterwards.
// Only EngineError becomes an Outcome; other exceptions pass through.
inline Outcome run(FakeArgs& args, std::string_view name) {
  try {
    return ok(call_scalar_function(name, args));
  } catch (const EngineError& e) {
    return err(e.message());
  }
}
// For tests that need just the answer: the FakeArgs and its counters end with the call.
inline Outcome call(std::string_view name, std::vector<Arg> args) {
  FakeArgs fake(std::move(args));
  return run(fake, name);
}

// ---- values ----
inline Value I(std::int64_t v) { return Value::int64(v); }
inline Value F(double v) { return Value::float64(v); }
inline Value S(std::string_view v) { return Value::string(v); }
inline Value B(bool v) { return Value::boolean(v); }
inline Value N() { return Value::null(); }
inline Value L(std::initializer_list<Value> items) { return Value::list(items); }
inline Value D(std::string_view text) {
  const auto parsed = parse_date_string(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return Value::date_time(parsed.date().date);
}
// The time of day is passed as seconds since midnight, so 1:02:03 becomes 3600 + 120 + 3 = 3723,
// with the nanoseconds kept apart.
inline Value TS(std::string_view date, std::uint32_t h, std::uint32_t m, std::uint32_t s,
                std::uint32_t nanos = 0) {
  return Value::timestamp(D(date).as_date(), h * 3600 + m * 60 + s, nanos);
}
inline Value M(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

// One call of a table and what it must answer.
struct Case {
  std::string name;
  std::vector<Arg> args;
  Outcome want;
};

// A mismatch is reported with the call written out, and the remaining cases still run. call()
// receives a copy of the arguments, so the table is unchanged.
inline void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown = c.name + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (i) shown += ", ";
      shown += c.args[i].failure ? "<fails>" : debug_text(c.args[i].value);
    }
    shown += ")";
    EXPECT_EQ(call(c.name, c.args), c.want) << shown;
  }
}

}  // namespace tovlex::cypher::testing
