// The checks a recipe query passes before it is stored or served.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/recipes/query_checks.h"

namespace tovlex::recipes {
namespace {

using json = nlohmann::json;

// The closed schema that declares no parameters at all. It is the default for build_message, so a
// query in these tests that mentions a $parameter has to bring its own schema or be refused.
const json kNoParameters = json::parse(
    R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})");

// Builds a catalog query under fixed placeholder names and reduces the outcome to text: the
// refusal message when the variant holds a string, or "" when it holds a built query. An expected
// "" in the tables below therefore means the statement was accepted.
std::string build_message(const std::string& cypher, const json& parameters = kNoParameters,
                          std::optional<std::string> tool = std::nullopt) {
  auto built = catalog_query_build("q", "d", cypher, parameters, std::move(tool));
  if (auto* message = std::get_if<std::string>(&built)) return *message;
  return "";
}

TEST(RecipeQueryChecks, StatementsAreRefusedInCheckOrder) {
  // Just the literal 200 is reserved: the cases with 199 and 201 pass. The limit is found wherever
  // it stands, whether after a WITH, inside a CALL subquery or in the second branch of a UNION.
  const std::string reserved =
      "literal LIMIT 200 is reserved for the recipe result payload cap; stored queries must not "
      "hide overflow from the server";
  // One message covers more than CREATE, SET, MERGE and DELETE: the cases also expect it for the
  // db.cdc procedures, for CREATE INDEX and for a write in the second branch of a UNION.
  const std::string mutating = "cypher must be read-only; mutation clauses are not allowed";
  struct Case {
    const char* cypher;
    std::string message;
  };
  // A statement that breaks several rules gets one message, so rows with two faults fix the order.
  // `CREATE (n:X) RETURN n LIMIT 200` reports the reserved limit, while the same CREATE without
  // the limit reports the mutation.
  const Case cases[] = {
      {"MATCH (n) RETURN n LIMIT 200", reserved},
      {"MATCH (n) WITH n LIMIT 200 RETURN n", reserved},
      {"CALL { MATCH (n) RETURN n LIMIT 200 } RETURN n", reserved},
      {"MATCH (n) RETURN n.a AS a UNION MATCH (m) RETURN m.a AS a LIMIT 200", reserved},
      {"MATCH (n) RETURN n LIMIT 201", ""},
      {"MATCH (n) RETURN n LIMIT 199", ""},
      {"EXPLAIN MATCH (n) RETURN n", "EXPLAIN is not allowed in recipe queries"},
      // EXPLAIN is named before the reserved limit and before the write.
      {"EXPLAIN CREATE (n:X) RETURN n LIMIT 200", "EXPLAIN is not allowed in recipe queries"},
      {"PROFILE MATCH (n) RETURN n", "PROFILE is not allowed in recipe queries"},
      {"MATCH (n) RETURN n FORMAT CSV", "FORMAT CSV is not allowed in recipe queries"},
      {"LOAD CSV FROM 'a.csv' AS row RETURN row", "LOAD CSV is not allowed in recipe queries"},
      {"CREATE (n:X) RETURN n LIMIT 200", reserved},
      {"CREATE (n:X)", mutating},
      {"MERGE (n:X {id: 1})", mutating},
      {"MATCH (n) SET n.a = 1", mutating},
      {"MATCH (n) DETACH DELETE n", mutating},
      {"CALL db.cdc.enable()", mutating},
      {"MATCH (n) RETURN n.a AS a UNION CALL db.cdc.disable() YIELD enabled RETURN enabled AS a",
       mutating},
      {"MATCH (n) RETURN n.a AS a UNION MATCH (m) SET m.a = 1 RETURN m.a AS a", mutating},
      {"CREATE INDEX FOR (n:X) ON (n.a)", mutating},
  };
  for (const Case& c : cases) EXPECT_EQ(build_message(c.cypher), c.message) << c.cypher;

  // The node pattern is never closed. Only the prefix is compared, since the rest is the parser's
  // own wording; the size check still requires some detail to follow the prefix.
  const std::string unparsable = build_message("MATCH (n RETURN n");
  EXPECT_EQ(unparsable.rfind("cypher is not a valid Tovlex query: ", 0), 0u) << unparsable;
  EXPECT_GT(unparsable.size(), std::string("cypher is not a valid Tovlex query: ").size());
}

// Property names and $parameters are compared in both directions, and the message lists each
// side's leftovers.
TEST(RecipeQueryChecks, ParametersMustMatchTheSchema) {
  // The property n has a default and is not listed as required, yet it still counts as the
  // declaration of $n.
  const json limit = json::parse(
      R"({"type": "object", "properties": {"n": {"type": "integer", "default": 10}},
          "required": [], "additionalProperties": false})");
  EXPECT_EQ(build_message("MATCH (x) RETURN x LIMIT $n", limit), "");
  EXPECT_EQ(build_message("MATCH (x) RETURN x LIMIT $n"),
            R"(parameters schema is invalid: parameter properties must exactly match Cypher $parameters; missing=["n"], unused=[])");
  // The schema has a and c while the query uses $a and $b, so b is missing and c is unused; a is
  // in both and is not reported.
  const json ac = json::parse(
      R"({"type": "object", "properties": {"a": {"type": "string"}, "c": {"type": "string"}},
          "required": ["a", "c"], "additionalProperties": false})");
  EXPECT_EQ(build_message("MATCH (x) WHERE x.a = $a AND x.b = $b RETURN x", ac),
            R"(parameters schema is invalid: parameter properties must exactly match Cypher $parameters; missing=["b"], unused=["c"])");
  // A schema that is not an object is refused for its shape, even though this query uses no
  // parameters.
  EXPECT_EQ(build_message("MATCH (x) RETURN x", json::array()),
            "parameters schema is invalid: must be a mapping");

  // $a occurs twice but is listed once, and '$z' is text inside a string literal, not a parameter.
  EXPECT_EQ(recipe_query_parameter_names("MATCH (x {k: $a}) WHERE x.b = $b OR x.c = $a RETURN '$z'"),
            (std::vector<std::string>{"a", "b"}));
}

// Tool names follow the identifier rule except that a hyphen may come after the first character,
// and their length is capped.
TEST(RecipeQueryChecks, NamesAndToolNames) {
  struct Case {
    const char* value;
    bool identifier;
    bool tool;
  };
  const Case cases[] = {
      {"_x9", true, true},        {"people", true, true},   {"my-recipe", false, true},
      {"9lives", false, false},   {"a b", false, false},    {"", false, false},
      {"-run", false, false},     {"a.b", false, false},    {"run-me", false, true},
      {"é", false, false},
  };
  for (const Case& c : cases) {
    // Both checks return an optional message, so an empty optional means the name is accepted; the
    // negation turns that into the table's flags.
    EXPECT_EQ(!identifier_check("recipe", c.value).has_value(), c.identifier) << c.value;
    EXPECT_EQ(!tool_name_check(c.value).has_value(), c.tool) << c.value;
  }
  EXPECT_EQ(identifier_check("query", "a b"),
            R"(query identifier "a b" must match ^[A-Za-z_][A-Za-z0-9_]*$)");
  // The name is quoted in the message with its own quote escaped.
  EXPECT_EQ(identifier_check("recipe", "x\"y"),
            R"(recipe identifier "x\"y" must match ^[A-Za-z_][A-Za-z0-9_]*$)");
  // The pattern takes one leading character plus up to 63 more, so 64 characters is the longest
  // name accepted and 65 the first refused.
  EXPECT_FALSE(tool_name_check(std::string(64, 't')).has_value());
  EXPECT_EQ(tool_name_check(std::string(65, 't')),
            "tool name \"" + std::string(65, 't') + "\" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$");
  // The statement and the schema pass here, so the message shows that building a query also checks
  // its tool name.
  EXPECT_EQ(build_message("MATCH (n) RETURN n", kNoParameters, "-x"),
            R"(tool name "-x" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$)");
}

}  // namespace
}  // namespace tovlex::recipes
