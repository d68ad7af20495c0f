// Parameter documents of recipe queries: the schema parser's messages, the root rules against a
// statement's parameters, exact number order and argument validation.
#include <compare>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/recipes/arguments.h"
#include "engine/recipes/param_schema.h"

namespace tovlex::recipes {
namespace {

using json = nlohmann::json;

// The parser's message, or "" when the document is accepted.
std::string schema_message(const std::string& text) {
  // The second argument is the root of every path in the messages, so a fault two item levels down
  // reads parameters.items.items.type.
  auto parsed = recipe_parameters_schema(json::parse(text), "parameters");
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  return "";
}

struct SchemaCase {
  const char* document;
  const char* message;  // "" when accepted
};

// Whole messages are compared, so wording and path are both fixed. Names listed inside a message
// are sorted, not kept in document order: required ["b", "a"] is reported as ["a", "b"]. For
// nested faults the path grows by .properties and the name, by .items, or by an index such as
// .enum[1].
TEST(RecipeParamSchema, MessagesNameThePathOfTheFault) {
  // Several rows depend on how a number is written. minItems 2.0 and an integer maximum of 3.0 are
  // refused because the literal is a float, even though its value is whole. Enum entries are
  // compared by value instead, so [1, 1.0] is a duplicate while [1, "1"] is not. The minimum
  // 9007199254740993 exceeds the maximum 9007199254740992.0 by one, a difference that is lost if
  // both are turned into doubles.
  const SchemaCase cases[] = {
      {R"([])", "parameters must be a schema mapping"},
      {R"("object")", "parameters must be a schema mapping"},
      {R"({"type": "string", "pattern": "x", "format": "y"})",
       R"(parameters uses unsupported JSON Schema keywords ["format", "pattern"])"},
      {R"({"type": "string", "description": 5})", "parameters.description must be a string"},
      {R"({"description": "d"})", "parameters.type is required"},
      {R"({"type": 5})", "parameters.type must be a string or non-empty string array"},
      {R"({"type": []})", "parameters.type array must not be empty"},
      {R"({"type": ["date", 5]})", "parameters.type array must contain strings"},
      {R"({"type": "date"})", R"(parameters.type: unsupported JSON Schema type "date")"},
      {R"({"type": "String"})", R"(parameters.type: unsupported JSON Schema type "String")"},
      {R"({"type": ["string", "string"]})",
       R"(parameters.type contains duplicate type "string")"},
      {R"({"type": ["string", "null"]})", ""},
      {R"({"type": "object", "properties": []})", "parameters.properties must be a mapping"},
      {R"({"type": "object", "properties": {"a": {"type": "object", "properties":
            {"b": {"type": "string", "pattern": "x"}}}}})",
       R"(parameters.properties.a.properties.b uses unsupported JSON Schema keywords ["pattern"])"},
      {R"({"type": "object", "required": "a"})", "parameters.required must be an array of strings"},
      {R"({"type": "object", "required": [""]})", "parameters.required must contain non-empty strings"},
      {R"({"type": "object", "required": [1]})", "parameters.required must contain non-empty strings"},
      {R"({"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a", "a"]})",
       R"(parameters.required contains duplicate property "a")"},
      {R"({"type": "object", "additionalProperties": "no"})",
       "parameters.additionalProperties must be a boolean"},
      {R"({"type": "object", "items": {"type": "string"}})", "parameters.items requires type array"},
      {R"({"type": "array", "items": {"type": "array", "items": {"type": "text"}}})",
       R"(parameters.items.items.type: unsupported JSON Schema type "text")"},
      {R"({"type": "string", "enum": []})", "parameters.enum must be a non-empty array"},
      {R"({"type": "integer", "enum": [1, 1.0]})", "parameters.enum contains duplicate value 1.0"},
      {R"({"type": ["integer", "string"], "enum": [1, "1"]})", ""},
      {R"({"type": "object", "enum": [{"a": 1}, {"a": 1.0}]})",
       R"(parameters.enum contains duplicate value {"a":1.0})"},
      {R"({"type": "number", "minimum": "0"})", "parameters.minimum must be a number"},
      {R"({"type": "object", "properties": {"limit": {"type": "integer", "minimum": 1.5}}})",
       "parameters.properties.limit.minimum must be an exact signed 64-bit integer for type "
       "integer"},
      {R"({"type": "integer", "maximum": 3.0})",
       "parameters.maximum must be an exact signed 64-bit integer for type integer"},
      {R"({"type": ["integer", "number"], "minimum": 1.5})", ""},
      {R"({"type": "number", "minimum": 18446744073709551615})",
       "parameters.minimum integer is outside Tovlex's exact signed 64-bit range"},
      {R"({"type": "integer", "maximum": 9223372036854775808})",
       "parameters.maximum must be an exact signed 64-bit integer for type integer"},
      {R"({"type": "integer", "minimum": -9223372036854775808})", ""},
      {R"({"type": "array", "minItems": 0})", ""},
      {R"({"type": "array", "minItems": 2.0})", "parameters.minItems must be a non-negative integer"},
      {R"({"type": "array", "maxItems": -1})", "parameters.maxItems must be a non-negative integer"},
      {R"({"type": "string", "required": []})", "parameters uses object keywords without type object"},
      {R"({"type": "string", "additionalProperties": false})",
       "parameters uses object keywords without type object"},
      {R"({"type": "string", "maxItems": 2})", "parameters uses minItems/maxItems without type array"},
      {R"({"type": "string", "minimum": 2})",
       "parameters uses minimum/maximum without type number or integer"},
      {R"({"type": "object", "required": ["b", "a"]})",
       R"(parameters.required names unknown properties ["a", "b"])"},
      {R"({"type": "integer", "minimum": 5, "maximum": 3})", "parameters.minimum must not exceed maximum"},
      {R"({"type": "number", "minimum": 3, "maximum": 3.0})", ""},
      {R"({"type": "number", "minimum": 9007199254740993, "maximum": 9007199254740992.0})",
       "parameters.minimum must not exceed maximum"},
      {R"({"type": "array", "minItems": 3, "maxItems": 2})", "parameters.minItems must not exceed maxItems"},
      {R"({"type": "integer", "enum": [1, "a"]})", "parameters.enum[1] must have type integer"},
      {R"({"type": "number", "enum": [1, 18446744073709551615]})",
       "parameters.enum[1] integer is outside Tovlex's exact signed 64-bit range"},
      {R"({"type": "integer", "enum": [3, 5], "minimum": 4})", "parameters.enum[0] is below minimum"},
      {R"({"type": "string", "enum": ["a", "b"], "default": "c"})",
       "parameters.default is not one of the allowed enum values"},
      {R"({"type": "string", "enum": ["a", "b"], "default": "b"})", ""},
      {R"({"type": "object", "properties": {"limit": {"type": "integer", "default": "ten"}}})",
       "parameters.properties.limit.default must have type integer"},
      {R"({"type": "object", "properties": {"limit": {"type": "integer", "minimum": 1,
            "maximum": 0}}})",
       "parameters.properties.limit.minimum must not exceed maximum"},
      {R"({"type": "number", "default": 18446744073709551615})",
       "parameters.default integer is outside Tovlex's exact signed 64-bit range"},
  };
  for (const SchemaCase& c : cases) {
    EXPECT_EQ(schema_message(c.document), c.message) << c.document;
  }
}

TEST(RecipeParamSchema, ParsedRecordKeepsTypesInCodeOrderAndBoundsAsWritten) {
  auto parsed = recipe_parameters_schema(
      json::parse(R"({"type": ["string", "null"], "description": "d"})"), "p");
  ASSERT_TRUE(std::holds_alternative<ParamSchema>(parsed));
  const ParamSchema& s = std::get<ParamSchema>(parsed);
  // A std::set orders by enumerator value, so the document's order, string then null, is not kept.
  // The wrong_type message for the same pair reads null | string.
  EXPECT_EQ(s.types, (std::set<SchemaType>{SchemaType::Null, SchemaType::String}));

  auto bounded = recipe_parameters_schema(
      json::parse(R"({"type": "array", "minItems": 1, "items": {"type": "number",
                      "maximum": 2.5}})"),
      "p");
  ASSERT_TRUE(std::holds_alternative<ParamSchema>(bounded));
  const ParamSchema& b = std::get<ParamSchema>(bounded);
  // ASSERT returns from the test on failure, which matters here because the next lines read
  // through items and then through its maximum.
  ASSERT_TRUE(b.items);
  EXPECT_EQ(b.min_items, 1u);
  ASSERT_TRUE(b.items->maximum);
  // The bound stays a json number and is not turned into a double, so an integer bound keeps its
  // exact value when arguments are compared with it.
  EXPECT_TRUE(b.items->maximum->is_number_float());
}

// nlohmann::json stores a parsed -1 as a signed integer, 1 as an unsigned one and 1.0 as a double,
// so the comparison has to order three representations by their mathematical value.
TEST(RecipeParamSchema, NumberOrderIsExactAcrossRepresentations) {
  struct Case {
    const char* a;
    const char* b;
    std::partial_ordering order;
  };
  // Many rows pick a pair for which a plain conversion goes wrong. Cast to unsigned, -1 becomes
  // 18446744073709551615 and looks equal to it. As a double, 9007199254740993 rounds to
  // 9007199254740992 and looks equal to the float. Cutting 2.5 to 2 ties with 2, so the fraction
  // must decide: it makes 2.5 the larger, but -2.5 the smaller against -2. 1e300 fits no 64-bit
  // integer, so it cannot be cast and its size alone settles the order.
  const Case cases[] = {
      {"1", "1.0", std::partial_ordering::equivalent},
      {"-1", "18446744073709551615", std::partial_ordering::less},
      {"18446744073709551615", "9223372036854775807", std::partial_ordering::greater},
      {"9007199254740993", "9007199254740992.0", std::partial_ordering::greater},
      {"9007199254740992.0", "9007199254740993", std::partial_ordering::less},
      {"2", "2.5", std::partial_ordering::less},
      {"-2", "-2.5", std::partial_ordering::greater},
      {"0", "-0.5", std::partial_ordering::greater},
      {"18446744073709551615", "1e300", std::partial_ordering::less},
      {"-9223372036854775808", "-1e300", std::partial_ordering::greater},
      {"1.5", "1.25", std::partial_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_number_order(json::parse(c.a), json::parse(c.b)), c.order)
        << c.a << " vs " << c.b;
  }
  // Equality uses numeric value at depth too, so 1 and 1.0 match inside an array inside an object.
  EXPECT_TRUE(json_value_equal(json::parse(R"({"a": [1, 2.0]})"), json::parse(R"({"a": [1.0, 2]})")));
  // operator== of nlohmann::json would convert the integer to double, get 9007199254740992 on both
  // sides and answer true.
  EXPECT_FALSE(json_value_equal(json::parse("9007199254740993"), json::parse("9007199254740992.0")));
  EXPECT_FALSE(json_value_equal(json::parse(R"("1")"), json::parse("1")));
  EXPECT_FALSE(json_value_equal(json::parse(R"({"a": 1})"), json::parse(R"({"a": 1, "b": 2})")));
  EXPECT_FALSE(json_value_equal(json::parse("null"), json::parse("false")));
}

// (path, message, kind) of each error, joined for one-line comparison.
std::vector<std::string> error_lines(const std::vector<ParamError>& errors) {
  std::vector<std::string> out;
  for (const ParamError& e : errors) {
    out.push_back(e.path + " | " + e.message + " | " + std::string(param_error_kind_name(e.kind)));
  }
  return out;
}

// Parses the schema under the root name s but checks the value from $, so the expected lines hold
// argument paths only. The errors keep the order in which they were added, and the tables depend
// on it.
std::vector<std::string> validate(const std::string& schema, const std::string& value) {
  auto parsed = recipe_parameters_schema(json::parse(schema), "s");
  // ASSERT macros need a function that returns void, so this expects and then returns by hand.
  // Without the return, std::get would throw on a refused schema. The empty list cannot hide the
  // problem from a row that expects no errors, because the EXPECT has already failed the test.
  EXPECT_TRUE(std::holds_alternative<ParamSchema>(parsed)) << schema;
  if (!std::holds_alternative<ParamSchema>(parsed)) return {};
  std::vector<ParamError> errors;
  validate_param_schema(std::get<ParamSchema>(parsed), json::parse(value), "$", true, errors);
  return error_lines(errors);
}

// Problems are collected, not cut off at the first. For [1, 2, 3] against minItems 5 and string
// items, the array's own error comes first, then one for each element in index order. Missing
// properties are reported in name order: required ["b", "a"] with {} gives $.a before $.b.
TEST(RecipeParamSchema, ValidationFindsEveryProblemAtItsPath) {
  struct Case {
    const char* schema;
    const char* value;
    std::vector<std::string> errors;
  };
  // An argument of 3.0 counts as an integer because its value is whole, unlike a bound of 3.0 in
  // an integer schema. 9223372036854775808.0 is whole as well but equals 2^63, one more than the
  // largest signed 64-bit integer, so it has the wrong type. 18446744073709551615 passes as a
  // number at this level; recipe_arguments_validate adds a separate range error for such integers.
  const Case cases[] = {
      {R"({"type": "integer"})", "3", {}},
      {R"({"type": "integer"})", "3.0", {}},
      {R"({"type": "integer"})", "-1", {}},
      {R"({"type": "integer"})", "3.5", {"$ | $ must have type integer | wrong_type"}},
      {R"({"type": "integer"})", "18446744073709551615",
       {"$ | $ must have type integer | wrong_type"}},
      {R"({"type": "integer"})", "9223372036854775808.0",
       {"$ | $ must have type integer | wrong_type"}},
      {R"({"type": "number"})", "18446744073709551615", {}},
      {R"({"type": ["string", "null"]})", "5", {"$ | $ must have type null | string | wrong_type"}},
      {R"({"type": "array", "minItems": 5, "items": {"type": "string"}})", "[1, 2, 3]",
       {"$ | $ has fewer than 5 items | min_items", "$[0] | $[0] must have type string | wrong_type",
        "$[1] | $[1] must have type string | wrong_type",
        "$[2] | $[2] must have type string | wrong_type"}},
      {R"({"type": "array", "maxItems": 1})", "[1, 2]", {"$ | $ has more than 1 items | max_items"}},
      {R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "string"}},
           "required": ["b", "a"]})",
       "{}", {"$.a | $.a is required | missing", "$.b | $.b is required | missing"}},
      {R"({"type": "object", "properties": {"a": {"type": "string"}},
           "additionalProperties": false})",
       R"({"a": "x", "z": 1})", {"$.z | $.z is not an allowed property | unknown"}},
      {R"({"type": "object", "properties": {"a": {"type": "string"}}})", R"({"z": 1})", {}},
      // A value of the wrong type is checked no further.
      {R"({"type": "integer", "enum": [1], "minimum": 0})", R"("x")",
       {"$ | $ must have type integer | wrong_type"}},
      {R"({"type": "number", "minimum": 2, "maximum": 3})", "1.5", {"$ | $ is below minimum | minimum"}},
      {R"({"type": "number", "maximum": 9007199254740992})", "9007199254740993",
       {"$ | $ exceeds maximum | maximum"}},
      {R"({"type": "string", "enum": ["a"]})", R"("b")",
       {"$ | $ is not one of the allowed enum values | enum"}},
      {R"({"type": "array", "items": {"type": "string", "enum": ["a"]}})", R"(["a", "b"])",
       {"$[1] | $[1] is not one of the allowed enum values | enum"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate(c.schema, c.value), c.errors) << c.schema << " / " << c.value;
  }
}

// names plays the part of the statement's $parameters, in no particular order. An accepted
// document gives "", so an empty expected message means it passed both the schema rules and the
// root rules.
std::string root_message(const std::string& document, const std::vector<std::string>& names) {
  auto checked = recipe_parameters_check(json::parse(document), names);
  if (auto* message = std::get_if<std::string>(&checked)) return *message;
  return "";
}

// A root document must write out properties, required and additionalProperties, while a nested
// object schema such as filter may leave them out. The root type must be the plain string
// "object"; type arrays are accepted elsewhere but ["object", "null"] is refused here.
TEST(RecipeParamSchema, RootDocumentMustMatchTheStatementsParameters) {
  struct Case {
    const char* document;
    std::vector<std::string> names;
    const char* message;
  };
  // Two sets of names are compared. Properties a and c against statement parameters b and a leave
  // b missing and c unused. Then required is compared with the properties that have no default:
  // limit has one, so listing it makes it unknown, and q has none, so leaving it out makes it
  // optional. A default is accepted on filter itself but not on a property inside filter or on the
  // items of tags.
  const Case cases[] = {
      {R"([])", {}, "must be a mapping"},
      {R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false,
           "title": "t", "items": {}})",
       {}, R"(parameters uses unsupported JSON Schema keywords ["items", "title"])"},
      {R"({"type": "object"})", {}, "root properties is required"},
      {R"({"type": "object", "properties": {}})", {}, "root required is required"},
      {R"({"type": "object", "properties": {}, "required": []})", {},
       "root additionalProperties is required"},
      {R"({"properties": {}, "required": [], "additionalProperties": false})", {},
       "parameters.type is required"},
      {R"({"type": ["object", "null"], "properties": {}, "required": [],
           "additionalProperties": false})",
       {}, R"(root type must be exactly "object")"},
      {R"({"type": "object", "properties": {}, "required": [], "additionalProperties": true})", {},
       "root additionalProperties must be explicitly false"},
      {R"({"type": "object", "properties": {"a": {"type": "string"}, "c": {"type": "string"}},
           "required": ["a", "c"], "additionalProperties": false})",
       {"b", "a"},
       R"(parameter properties must exactly match Cypher $parameters; missing=["b"], unused=["c"])"},
      {R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})",
       {"q"}, R"(parameter properties must exactly match Cypher $parameters; missing=["q"], unused=[])"},
      {R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})", {},
       ""},
      {R"({"type": "object", "properties": {"filter": {"type": "object", "properties":
            {"kind": {"type": "string", "default": "x"}}}}, "required": ["filter"],
           "additionalProperties": false})",
       {"filter"},
       "parameters.properties.filter.properties.kind.default is only supported on top-level "
       "parameter properties"},
      {R"({"type": "object", "properties": {"tags": {"type": "array", "items":
            {"type": "string", "default": "x"}}}, "required": ["tags"],
           "additionalProperties": false})",
       {"tags"},
       "parameters.properties.tags.items.default is only supported on top-level parameter "
       "properties"},
      {R"({"type": "object", "properties": {"filter": {"type": "object", "default": {}}},
           "required": [], "additionalProperties": false})",
       {"filter"}, ""},
      {R"({"type": "object", "properties": {"limit": {"type": "integer", "default": 10}},
           "required": ["limit"], "additionalProperties": false})",
       {"limit"},
       R"(required must list every parameter property without a default exactly; optional=[], unknown=["limit"])"},
      {R"({"type": "object", "properties": {"q": {"type": "string"}}, "required": [],
           "additionalProperties": false})",
       {"q"},
       R"(required must list every parameter property without a default exactly; optional=["q"], unknown=[])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_message(c.document, c.names), c.message) << c.document;
  }
}

// A refused document records a failure and yields a default ParamSchema, so the calling test goes
// on and may show further failures that stem from this one.
ParamSchema accepted_root(const std::string& document, const std::vector<std::string>& names) {
  auto checked = recipe_parameters_check(json::parse(document), names);
  EXPECT_TRUE(std::holds_alternative<AcceptedParameters>(checked)) << document;
  if (!std::holds_alternative<AcceptedParameters>(checked)) return {};
  EXPECT_EQ(std::get<AcceptedParameters>(checked).document, json::parse(document));
  return std::get<AcceptedParameters>(checked).schema;
}

TEST(RecipeArguments, DefaultsFillOnlyAbsentKeys) {
  const ParamSchema schema = accepted_root(
      R"({"type": "object", "properties": {"limit": {"type": "integer", "default": 10},
          "q": {"type": ["string", "null"]}, "mode": {"type": ["string", "null"], "default": "a"}},
          "required": ["q"], "additionalProperties": false})",
      {"limit", "q", "mode"});
  struct Case {
    const char* given;
    const char* filled;
  };
  // Only absence counts: mode given as null stays null although it has a default. In the first row
  // q is absent too, but having no default it is not added, which leaves the gap for validation to
  // report.
  const Case cases[] = {
      {R"({})", R"({"limit": 10, "mode": "a"})"},
      {R"({"limit": 3})", R"({"limit": 3, "mode": "a"})"},
      {R"({"mode": null, "q": "x"})", R"({"limit": 10, "mode": null, "q": "x"})"},
  };
  for (const Case& c : cases) {
    json args = json::parse(c.given);
    recipe_arguments_fill_defaults(schema, args);
    EXPECT_EQ(args, json::parse(c.filled)) << c.given;
  }
  json args = json::parse(R"({"q": "x"})");
  recipe_arguments_fill_defaults(schema, args);
  // Defaults are checked like given values: the filled object has limit 10, mode "a" and q "x",
  // and none of them may raise an error.
  EXPECT_TRUE(recipe_arguments_validate(schema, args).empty());
}

TEST(RecipeArguments, IntegerRangeErrorsComeFirst) {
  // This goes through recipe_parameters_schema because the document has no required key, which
  // recipe_parameters_check would refuse.
  auto parsed = recipe_parameters_schema(
      json::parse(R"({"type": "object", "properties": {"n": {"type": "integer"},
          "x": {"type": "number"}, "ids": {"type": "array"}}, "additionalProperties": false})"),
      "parameters");
  ASSERT_TRUE(std::holds_alternative<ParamSchema>(parsed));
  const ParamSchema& schema = std::get<ParamSchema>(parsed);
  struct Case {
    const char* args;
    std::vector<std::string> errors;
  };
  // One value can give two errors: 9223372036854775808 is 2^63, so for n it is out of range and
  // also not an integer by type. For x only the range error remains, since type number accepts it.
  // The range scan also enters ids, whose schema describes no items, and reports the element by
  // index as $.ids[3].
  const Case cases[] = {
      {R"({"n": 9223372036854775808})",
       {"$.n | $.n integer is outside Tovlex's exact signed 64-bit range | integer_range",
        "$.n | $.n must have type integer | wrong_type"}},
      {R"({"x": 9223372036854775808})",
       {"$.x | $.x integer is outside Tovlex's exact signed 64-bit range | integer_range"}},
      {R"({"n": "1", "ids": [1, 2, 3, 18446744073709551615]})",
       {"$.ids[3] | $.ids[3] integer is outside Tovlex's exact signed 64-bit range | integer_range",
        "$.n | $.n must have type integer | wrong_type"}},
      {R"({"extra": 1})", {"$.extra | $.extra is not an allowed property | unknown"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_lines(recipe_arguments_validate(schema, json::parse(c.args))), c.errors)
        << c.args;
  }
}

// Each problem gives a single error whose path is the parameter's plain name, n and not $.n. Only
// the integer problem has a kind of its own; the float and tagged payload problems both come back
// as wrong_type, so the message is what tells them apart.
TEST(RecipeArguments, ConversionProblemsAreReportedAtTheBareName) {
  EXPECT_EQ(error_lines(recipe_argument_conversion_error("n", ArgumentConversionProblem::IntegerRange)),
            std::vector<std::string>{
                "n | Query parameter n integer is outside the signed 64-bit range | integer_range"});
  EXPECT_EQ(error_lines(recipe_argument_conversion_error("x", ArgumentConversionProblem::FloatRange)),
            std::vector<std::string>{
                "x | Query parameter x number is outside the finite 64-bit float range | wrong_type"});
  EXPECT_EQ(
      error_lines(recipe_argument_conversion_error("d", ArgumentConversionProblem::TaggedPayload)),
      std::vector<std::string>{"d | Query parameter d is a tagged date, datetime or duration with "
                               "an invalid payload | wrong_type"});
}

}  // namespace
}  // namespace tovlex::recipes

namespace tovlex::recipes {
namespace {

TEST(RecipeParamSchema, DeepDocumentsAreRefusedBeforeAnyRecursion) {
  // A hundred thousand nested item schemas: parsed recursively, they would exhaust the stack.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += R"({"type": "array", "items": )";
  text += R"({"type": "string"})";
  for (int i = 0; i < 100000; ++i) text += "}";
  // nlohmann::json keeps its own stack of open containers while parsing and does not recurse, so
  // this depth gets through the parse and reaches the code under test.
  const nlohmann::json deep = nlohmann::json::parse(text);
  auto parsed = recipe_parameters_schema(deep, "parameters");
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), "parameters nests deeper than 128 levels");

  // Here the depth lies in an enum value, which is plain data and not a schema. Counting only
  // items and properties would see a single level, yet comparing or printing such a value
  // recursively would go just as deep.
  std::string nested_enum = R"({"type": "array", "enum": [)";
  for (int i = 0; i < 100000; ++i) nested_enum += "[";
  for (int i = 0; i < 100000; ++i) nested_enum += "]";
  nested_enum += "]}";
  EXPECT_EQ(schema_message(nested_enum), "parameters nests deeper than 128 levels");
}

}  // namespace
}  // namespace tovlex::recipes
