// The two gates of a recipe query's parameter document: when the query is stored or loaded, the
// document is held against the root rules and against the $parameters the statement really uses;
// when an agent calls the query, its arguments get their defaults and are validated.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recipes/param_schema.h"

namespace tovlex::recipes {

// A parameter document that passed recipe_parameters_check: the parsed root and the document as
// it was given.
struct AcceptedParameters {
  ParamSchema schema;
  nlohmann::json document;
};

// Checks `document` as the root parameter schema of a statement that uses `parameter_names`.
// The message of the first fault otherwise (callers add their own prefix).
std::variant<AcceptedParameters, std::string> recipe_parameters_check(
    const nlohmann::json& document, const std::vector<std::string>& parameter_names);

// Inserts the default of every top-level property that `arguments` (an object) lacks; a key that
// is present, even as null, is left alone.
void recipe_arguments_fill_defaults(const ParamSchema& schema, nlohmann::json& arguments);

// Every problem of `arguments` against the root schema: integers outside the signed 64-bit range
// first, then the schema's findings, paths starting at "$". Empty when valid.
std::vector<ParamError> recipe_arguments_validate(const ParamSchema& schema,
                                                  const nlohmann::json& arguments);

// Why an argument that passed validation still could not become a query value.
enum class ArgumentConversionProblem : std::uint8_t {
  IntegerRange = 0,
  FloatRange = 1,
  TaggedPayload = 2,
};

// The one error reporting such an argument, at the path `name`.
std::vector<ParamError> recipe_argument_conversion_error(std::string_view name,
                                                         ArgumentConversionProblem problem);

}  // namespace tovlex::recipes
