/*
 * Checks date validity intervals, the last day of calendar periods, timeseries resolution names,
 * and how scalar functions read arguments from a statement tree. For the interval tests, Entity
 * looks properties up by name and kConfig says which two names hold the bounds. For the argument
 * tests, LiteralArgs supplies an evaluator that accepts literals and counts its calls. The count
 * lets a test show which arguments were evaluated as well as what the function returned.
 */
#include <map>

#include "engine/languages/cypher/executor/scalar_functions/expression_args.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"
#include "fake_function_args.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {
namespace validity_and_adapter_test {

Date day(std::string_view text) { return D(text).as_date(); }

struct Entity {
  std::map<std::string, Value, std::less<>> props;
  // Returns a pointer into the map, valid while the entity lives, or null for a missing property,
  // which the filters take as an open bound. The map's transparent comparison lets a string_view
  // be looked up without building a string.
  const Value* operator()(std::string_view name) const {
    const auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
  }
};

const TemporalConfig kConfig{"from", "to"};

TEST(ScalarValidity, IntervalsAreInclusiveAndNonDatesOpen) {
  const Entity open_end{{{"from", D("2020-01-01")}}};
  EXPECT_TRUE(valid_at_filter(open_end, kConfig, day("2020-01-01")));
  EXPECT_TRUE(valid_at_filter(open_end, kConfig, day("2030-01-01")));
  EXPECT_FALSE(valid_at_filter(open_end, kConfig, day("2019-12-31")));

  // Neither bound is a date value, so both count as open. If the text in "from" were honoured, the
  // year 1900 would fail.
  const Entity text_bound{{{"from", S("2020-01-01")}, {"to", TS("2000-01-01", 0, 0, 0)}}};
  EXPECT_TRUE(valid_at_filter(text_bound, kConfig, day("1900-01-01")));

  const Entity year{{{"from", D("2020-01-01")}, {"to", D("2020-12-31")}}};
  EXPECT_TRUE(valid_at_filter(year, kConfig, day("2020-12-31")));
  EXPECT_FALSE(valid_at_filter(year, kConfig, day("2021-01-01")));
  // Sharing the single day 2020-12-31 is enough for an overlap.
  EXPECT_TRUE(valid_during_filter(year, kConfig, day("2020-12-31"), day("2021-06-30")));
  EXPECT_FALSE(valid_during_filter(year, kConfig, day("2021-01-01"), day("2021-06-30")));
  EXPECT_FALSE(valid_during_filter(year, kConfig, day("2019-01-01"), day("2019-12-31")));

  EXPECT_TRUE(select_temporal(year, kConfig, TemporalAll{}));
  EXPECT_TRUE(select_temporal(year, kConfig, TemporalAt{day("2020-06-01")}));
  EXPECT_FALSE(select_temporal(year, kConfig, TemporalDuring{day("2022-01-01"), day("2023-01-01")}));
  EXPECT_FALSE(select_temporal(year, kConfig, TemporalToday{}));  // today is after 2020
  // With no properties at all, both sides are open and today always fits.
  EXPECT_TRUE(select_temporal(Entity{}, kConfig, TemporalToday{}));
}

TEST(ScalarValidity, PeriodsAndResolutions) {
  // The leap year decides between the 29th and the 28th. A Day period ends on the day itself.
  EXPECT_EQ(period_end_date(day("2020-02-01"), DatePrecision::Month), day("2020-02-29"));
  EXPECT_EQ(period_end_date(day("2021-02-01"), DatePrecision::Month), day("2021-02-28"));
  EXPECT_EQ(period_end_date(day("2020-01-01"), DatePrecision::Year), day("2020-12-31"));
  EXPECT_EQ(period_end_date(day("2020-03-07"), DatePrecision::Day), day("2020-03-07"));
  EXPECT_EQ(period_end_date(day("262142-12-01"), DatePrecision::Month), day("262142-12-31"));
  for (const char* ok_text : {"year", "month", "day"}) {
    // An accepted name returns no value; a refused one returns the message, quoting the name as it
    // was written.
    EXPECT_FALSE(check_timeseries_resolution(ok_text).has_value()) << ok_text;
  }
  EXPECT_EQ(check_timeseries_resolution("Week"),
            "Unknown timeseries resolution 'Week'. Expected: year, month, or day");
}

// The adapter over the statement tree, with an evaluator that knows literals only.
class LiteralArgs : public ExpressionFunctionArgs {
 public:
  using ExpressionFunctionArgs::ExpressionFunctionArgs;
  // Incremented before the expression is examined, so attempts that end in the exception count
  // too.
  int evaluated = 0;

 protected:
  Value evaluate(const Expression& e) override {
    ++evaluated;
    if (const auto* lit = e.as<Expression::Literal>()) return lit->value;
    throw EngineError::cypher_execution("cannot evaluate");
  }
  // Answers for a path by its name without calling evaluate, which would throw for a variable.
  std::optional<std::uint64_t> path_length_of(std::string_view name) const override {
    if (name == "p") return 3;
    return std::nullopt;
  }
};

Expression lit(Value v) { return Expression::Literal{std::move(v)}; }

TEST(ScalarExpressionArgs, ReadsTheWayArgumentsAreWritten) {
  std::vector<Expression> duration_args;
  duration_args.push_back(Expression::MapLiteral{
      {MapEntry{"days", lit(I(2))}, MapEntry{"hours", lit(I(1))}}});
  LiteralArgs d(duration_args);
  // The hour becomes 3600 seconds. Two evaluations mean that the map's entries were evaluated and
  // the map literal itself was not.
  EXPECT_EQ(call_scalar_function("duration", d), Value::duration(0, 2, 3600));
  EXPECT_EQ(d.evaluated, 2);

  std::vector<Expression> param_args;
  param_args.push_back(Expression::Parameter{"m"});
  LiteralArgs p(param_args);
  EXPECT_THROW(call_scalar_function("duration", p), EngineError);
  // Evaluating the parameter would throw as well, so only the zero count proves that it was
  // refused by its form.
  EXPECT_EQ(p.evaluated, 0);

  std::vector<Expression> path_args;
  path_args.push_back(Expression::Variable{"p"});
  LiteralArgs len(path_args);
  EXPECT_EQ(call_scalar_function("length", len), I(3));
  EXPECT_EQ(len.evaluated, 0);

  std::vector<Expression> lazy_args;
  lazy_args.push_back(lit(I(-2)));
  lazy_args.push_back(Expression::Variable{"x"});
  LiteralArgs lazy(lazy_args);
  // The second argument would throw if it were evaluated. abs reads the first and leaves the rest
  // alone.
  EXPECT_EQ(call_scalar_function("abs", lazy), I(2));
  EXPECT_EQ(lazy.evaluated, 1);
}

}  // namespace
}  // namespace tovlex::cypher::testing
