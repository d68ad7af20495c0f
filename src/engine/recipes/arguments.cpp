/*
 * Holds a recipe's root parameter schema against the $parameters of its Cypher statement, and
 * checks the arguments of a call against the accepted schema. The first gate returns at its first
 * fault and otherwise hands on the parsed schema together with the given document. At a call,
 * defaults must be filled in before the arguments are used, because an accepted schema never
 * requires a property that has a default, so validation does not report its absence.
 */
#include "engine/recipes/arguments.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/session/query_defaults.h"

namespace tovlex::recipes {

namespace {

using json = nlohmann::json;

constexpr std::string_view kRootKeywords[] = {"type", "properties", "required",
                                              "additionalProperties", "description"};

// The first schema below `schema` (at `path`) that carries a default: its path.
std::optional<std::string> nested_default(const ParamSchema& schema, const std::string& path) {
  // A default on `schema` itself is not looked at, which is what lets top-level properties carry
  // one. For `filter` holding a `limit` with a default, the result is
  // parameters.properties.filter.properties.limit.
  for (const auto& [name, child] : schema.properties) {
    const std::string at = fmt::format("{}.properties.{}", path, name);
    if (child.default_value) return at;
    if (auto deeper = nested_default(child, at)) return deeper;
  }
  if (schema.items) {
    const std::string at = path + ".items";
    if (schema.items->default_value) return at;
    if (auto deeper = nested_default(*schema.items, at)) return deeper;
  }
  return std::nullopt;
}

}  // namespace

std::variant<AcceptedParameters, std::string> recipe_parameters_check(
    const json& document, const std::vector<std::string>& parameter_names) {
  if (!document.is_object()) return std::string("must be a mapping");
  std::vector<std::string> unsupported;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (std::find(std::begin(kRootKeywords), std::end(kRootKeywords), it.key()) ==
        std::end(kRootKeywords)) {
      unsupported.push_back(it.key());
    }
  }
  if (!unsupported.empty()) {
    return fmt::format("parameters uses unsupported JSON Schema keywords {}",
                       quoted_name_list(unsupported));
  }
  // Tested on the raw document, since an empty `required` list and an absent one parse to the same
  // schema. The parser itself insists on "type".
  for (std::string_view key : {"properties", "required", "additionalProperties"}) {
    if (!document.contains(key)) return fmt::format("root {} is required", key);
  }
  auto parsed = recipe_parameters_schema(document, "parameters");
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
  ParamSchema& schema = std::get<ParamSchema>(parsed);

  // An exact comparison, so ["object", "null"] is refused here although a nested schema may use
  // it.
  if (schema.types != std::set<SchemaType>{SchemaType::Object}) {
    return std::string("root type must be exactly \"object\"");
  }
  if (schema.additional_properties != false) {
    return std::string("root additionalProperties must be explicitly false");
  }

  // The set counts a parameter used twice once. With a and b used and b and c declared, a is
  // missing and c is unused.
  const std::set<std::string> used(parameter_names.begin(), parameter_names.end());
  std::vector<std::string> missing;
  std::vector<std::string> unused;
  for (const std::string& name : used) {
    if (!schema.properties.contains(name)) missing.push_back(name);
  }
  for (const auto& [name, child] : schema.properties) {
    if (!used.contains(name)) unused.push_back(name);
  }
  if (!missing.empty() || !unused.empty()) {
    return fmt::format(
        "parameter properties must exactly match Cypher $parameters; missing={}, unused={}",
        quoted_name_list(missing), quoted_name_list(unused));
  }

  for (const auto& [name, child] : schema.properties) {
    if (auto at = nested_default(child, fmt::format("parameters.properties.{}", name))) {
      return fmt::format("{}.default is only supported on top-level parameter properties", *at);
    }
  }

  // Names in `required` without a property were already refused by the parser, so two mismatches
  // remain: no default and not listed, or a default and listed all the same.
  std::vector<std::string> optional;
  std::vector<std::string> unknown;
  for (const auto& [name, child] : schema.properties) {
    const bool listed = schema.required.contains(name);
    if (!child.default_value && !listed) optional.push_back(name);
    if (child.default_value && listed) unknown.push_back(name);
  }
  if (!optional.empty() || !unknown.empty()) {
    return fmt::format(
        "required must list every parameter property without a default exactly; optional={}, "
        "unknown={}",
        quoted_name_list(optional), quoted_name_list(unknown));
  }
  return AcceptedParameters{std::move(schema), document};
}

// Visiting the top level is enough because recipe_parameters_check refuses deeper defaults.
// Arguments that are not an object stay as they are, for validation to report.
void recipe_arguments_fill_defaults(const ParamSchema& schema, json& arguments) {
  if (!arguments.is_object()) return;
  for (const auto& [name, child] : schema.properties) {
    if (child.default_value && !arguments.contains(name)) arguments[name] = *child.default_value;
  }
}

std::vector<ParamError> recipe_arguments_validate(const ParamSchema& schema,
                                                  const json& arguments) {
  std::vector<ParamError> errors;
  // Type number accepts an integer of any size, so 9223372036854775808 would pass the schema check
  // alone.
  std::vector<params::IntRangeProblem> range;
  params::check_json_int_range(arguments, "$", range);
  for (params::IntRangeProblem& p : range) {
    errors.push_back({std::move(p.path), std::move(p.message), ParamErrorKind::IntegerRange});
  }
  validate_param_schema(schema, arguments, "$", true, errors);
  return errors;
}

std::vector<ParamError> recipe_argument_conversion_error(std::string_view name,
                                                         ArgumentConversionProblem problem) {
  std::string_view text;
  // Float range and tagged payload problems keep this kind; the integer case alone replaces it.
  ParamErrorKind kind = ParamErrorKind::WrongType;
  switch (problem) {
    case ArgumentConversionProblem::IntegerRange:
      text = "integer is outside the signed 64-bit range";
      kind = ParamErrorKind::IntegerRange;
      break;
    case ArgumentConversionProblem::FloatRange:
      text = "number is outside the finite 64-bit float range";
      break;
    case ArgumentConversionProblem::TaggedPayload:
      text = "is a tagged date, datetime or duration with an invalid payload";
      break;
  }
  return {ParamError{std::string(name), fmt::format("Query parameter {} {}", name, text), kind}};
}

}  // namespace tovlex::recipes
