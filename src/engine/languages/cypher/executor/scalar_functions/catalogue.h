// The function catalogue: the fixed, read-only description of every function a query can call
// (name, aliases, category, signature, one-line description), as SHOW FUNCTIONS lists it.
//
// Routing does not read it (the families match names in code), so the two are kept side by
// side: every name and alias outside the "aggregate" category is served by call_scalar_function
// and no other function name is.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace tovlex::cypher {

struct FunctionCatalogueEntry {
  std::string_view name;         // in its documented letter case: toUpper, duration.between
  std::string_view alias_list;   // further names separated by single spaces, or empty
  std::string_view category;     // "string", "numeric", ..., "aggregate"
  std::string_view signature;    // "substring(input :: STRING, ...) :: STRING?"
  std::string_view description;  // one line

  std::vector<std::string_view> aliases() const;
};

// The entries in table order (grouped by category).
std::span<const FunctionCatalogueEntry> function_catalogue() noexcept;

// The entries sorted by name in byte order: the rows of SHOW FUNCTIONS.
std::vector<const FunctionCatalogueEntry*> function_catalogue_by_name();

}  // namespace tovlex::cypher
