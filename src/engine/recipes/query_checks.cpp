/*
 * Decides whether a recipe query may be accepted, using character tests for names, a parameter
 * collector and a chain of statement checks. catalog_query_build ties them together: it classifies
 * the statement, gathers its parameter names and holds those against the declared document. Faults
 * come back as message strings, and an EngineError thrown while classifying or tokenizing is
 * turned into such a message.
 */
#include "engine/recipes/query_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"

namespace tovlex::recipes {

namespace {

// Explicit ranges keep the result independent of the locale, and the bytes of a non-ASCII UTF-8
// character match neither helper.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> identifier_check(std::string_view kind, std::string_view value) {
  // An empty value stops here before value[0] is read. "9ab" fails on its first character, "a-b"
  // in the loop at i = 1.
  bool ok = !value.empty() && (ascii_letter(value[0]) || value[0] == '_');
  for (std::size_t i = 1; ok && i < value.size(); ++i) {
    const char c = value[i];
    ok = ascii_letter(c) || ascii_digit(c) || c == '_';
  }
  if (ok) return std::nullopt;
  return fmt::format("{} identifier {} must match ^[A-Za-z_][A-Za-z0-9_]*$", kind,
                     debug_quote(value));
}

std::optional<std::string> tool_name_check(std::string_view value) {
  // The 64 is one leading character plus up to 63 more, so a name of 65 bytes is refused.
  bool ok = !value.empty() && value.size() <= 64 && (ascii_letter(value[0]) || value[0] == '_');
  for (std::size_t i = 1; ok && i < value.size(); ++i) {
    const char c = value[i];
    ok = ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-';
  }
  if (ok) return std::nullopt;
  // The doubled braces are fmt escapes; the message shows {0,63}.
  return fmt::format("tool name {} must match ^[A-Za-z_][A-Za-z0-9_-]{{0,63}}$",
                     debug_quote(value));
}

// Repeats are dropped by a linear search that keeps first-use order: parameters used as b, a, b
// give two names, b then a.
std::vector<std::string> recipe_query_parameter_names(std::string_view cypher) {
  const cypher::TokenizedStatement tokens = cypher::tokenize(cypher);
  std::vector<std::string> names;
  for (const cypher::Token& token : tokens.tokens) {
    if (token.kind != cypher::TokenKind::Parameter) continue;
    if (std::find(names.begin(), names.end(), token.text) == names.end()) {
      names.push_back(token.text);
    }
  }
  return names;
}

// Name and description are taken over without a check here; recipe_validate tests them before it
// calls this.
std::variant<CatalogQuery, std::string> catalog_query_build(std::string name,
                                                            std::string description,
                                                            std::string cypher,
                                                            const nlohmann::json& parameters,
                                                            std::optional<std::string> tool) {
  if (tool) {
    if (auto problem = tool_name_check(*tool)) return std::move(*problem);
  }
  session::QueryClassification facts;
  try {
    // Only EngineError becomes a message; another exception type passes through to the caller.
    facts = session::query_mutates_cached(cypher);
  } catch (const EngineError& e) {
    return fmt::format("cypher is not a valid Tovlex query: {}", e.display());
  }
  if (facts.explain) return std::string("EXPLAIN is not allowed in recipe queries");
  if (facts.profile) return std::string("PROFILE is not allowed in recipe queries");
  if (facts.csv_output) return std::string("FORMAT CSV is not allowed in recipe queries");
  if (facts.has_load_csv) return std::string("LOAD CSV is not allowed in recipe queries");
  // One match anywhere in the list is enough: limits 10 and 200 are refused, 10 and 199 pass.
  if (std::find(facts.literal_limits.begin(), facts.literal_limits.end(), kReservedRecipeLimit) !=
      facts.literal_limits.end()) {
    return fmt::format(
        "literal LIMIT {} is reserved for the recipe result payload cap; stored queries must not "
        "hide overflow from the server",
        kReservedRecipeLimit);
  }
  // Tested after the other facts, so a statement that both loads CSV and mutates gets the LOAD CSV
  // message.
  if (facts.mutates) return std::string("cypher must be read-only; mutation clauses are not allowed");
  std::vector<std::string> names;
  try {
    names = recipe_query_parameter_names(cypher);
  } catch (const EngineError& e) {
    return fmt::format("could not collect Cypher parameter names: {}", e.display());
  }
  auto accepted = recipe_parameters_check(parameters, names);
  if (auto* message = std::get_if<std::string>(&accepted)) {
    return fmt::format("parameters schema is invalid: {}", *message);
  }
  // The string alternative has returned above, so std::get finds the accepted parameters. The
  // texts are moved only here, after their last use.
  return CatalogQuery{std::move(std::get<AcceptedParameters>(accepted)), std::move(name),
                      std::move(description), std::move(cypher), std::move(tool)};
}

}  // namespace tovlex::recipes
