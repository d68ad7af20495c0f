// The catalogue block of run_recipe_query's description: every query with its parameters, held
// within a byte budget by shortening descriptions, or only the names when nothing else fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/recipes/catalog.h"

namespace tovlex::mcp_server {

enum class CatalogueBlockVariant : std::uint8_t { Full, Shortened, NamesOnly };

struct CatalogueBlock {
  std::string text;
  CatalogueBlockVariant variant = CatalogueBlockVariant::Full;
};

std::string render_catalogue_block(const recipes::RecipeCatalog& catalogue, std::string_view header,
                                   bool shorten, std::size_t cap);

std::string describe_recipe_parameter(std::string_view name, const nlohmann::json& property_schema,
                                      const nlohmann::json& required);

// The block that fits `block_budget` bytes, with descriptions cut to at most
// `description_budget` characters when the full form does not.
CatalogueBlock choose_catalogue_block(const recipes::RecipeCatalog& catalogue,
                                      std::uint64_t block_budget, std::uint64_t description_budget);

}  // namespace tovlex::mcp_server
