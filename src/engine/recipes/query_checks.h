// The checks every recipe query passes before it is stored in a graph or served by the tool
// server: its names, its tool name, and a statement that parses, only reads, holds no EXPLAIN,
// PROFILE, FORMAT CSV, LOAD CSV or reserved literal LIMIT, and uses exactly the parameters its
// document declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recipes/arguments.h"

namespace tovlex::recipes {

// The literal LIMIT a server puts on recipe results to see whether more rows were there; a
// stored query ending in it would hide that overflow.
inline constexpr std::int64_t kReservedRecipeLimit = 200;

// A recipe query that passed every check.
struct CatalogQuery {
  AcceptedParameters parameters;
  std::string name;
  std::string description;
  std::string cypher;
  std::optional<std::string> tool;
};

// "{kind} identifier {value} must match ^[A-Za-z_][A-Za-z0-9_]*$" when `value` is not an
// identifier (an ASCII letter or '_', then ASCII letters, digits or '_').
std::optional<std::string> identifier_check(std::string_view kind, std::string_view value);

// "tool name {value} must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$" when `value` is not a tool name.
std::optional<std::string> tool_name_check(std::string_view value);

// The distinct $parameter names of `cypher`, in order of first appearance. A text the tokenizer
// refuses throws its syntax error.
std::vector<std::string> recipe_query_parameter_names(std::string_view cypher);

// Runs the query checks in order; the first failure's message otherwise.
std::variant<CatalogQuery, std::string> catalog_query_build(std::string name,
                                                            std::string description,
                                                            std::string cypher,
                                                            const nlohmann::json& parameters,
                                                            std::optional<std::string> tool);

}  // namespace tovlex::recipes
