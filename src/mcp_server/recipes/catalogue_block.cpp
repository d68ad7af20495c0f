/*
 * Renders a recipe catalogue as text and picks one of three forms by size: full descriptions,
 * descriptions cut to a common length, or bare names. Candidates for the first two are rendered
 * whole and measured in bytes, so the length tested is the length returned. The names-only form is
 * the last resort and is returned without being measured.
 */
#include "mcp_server/recipes/catalogue_block.h"

#include <algorithm>

namespace tovlex::mcp_server {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFullHeader = "Catalogue — call with `recipe` and `query` from this list:";
constexpr std::string_view kShortenedHeader =
    "Catalogue — call with `recipe` and `query` from this list; descriptions are shortened, see "
    "list_recipe_queries for the full text:";
constexpr std::string_view kNamesOnlyHeader = "Catalogue — see list_recipe_queries for parameters:";

// Compact JSON that never throws: a text that is not UTF-8 is written with U+FFFD.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The first `cap` characters of `text` (UTF-8), never ending inside a character, and "…" when
// anything was cut.
std::string shortened(std::string_view text, std::size_t cap) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached only when a further character follows the cap, and i is then at that character's
    // first byte. So "abc" comes back whole with cap 3 and as "ab…" with cap 2.
    if (chars == cap) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::string parameter_list(const Json& schema) {
  if (!schema.is_object()) return "none";
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object() || properties->empty()) return "none";
  // Static, so that the reference below can bind to it without copying the schema's own list or
  // pointing at a temporary.
  static const Json kNoRequired = Json::array();
  const auto required = schema.find("required");
  const Json& names = required != schema.end() && required->is_array() ? *required : kNoRequired;
  std::string out;
  // The object keeps its members in byte order of the names.
  for (const auto& [name, property] : properties->items()) {
    if (!out.empty()) out += ", ";
    out += describe_recipe_parameter(name, property, names);
  }
  return out;
}

}  // namespace

// Builds the text in a fixed order: name, type, allowed values, default, required mark. A required
// string `mode` with enum a and b and default a reads: mode: string one of ["a","b"] ="a"
// (required). Enum values and defaults are written as JSON, hence the quotes.
std::string describe_recipe_parameter(std::string_view name, const Json& property_schema,
                                      const Json& required) {
  std::string out(name);
  out += ": ";
  const Json* type = nullptr;
  if (property_schema.is_object()) {
    if (const auto it = property_schema.find("type"); it != property_schema.end()) type = &*it;
  }
  if (type != nullptr && type->is_string()) {
    out += type->get_ref<const std::string&>();
  } else if (type != nullptr && type->is_array()) {
    bool first = true;
    for (const Json& member : *type) {
      // A type list such as ["integer","null"] reads integer|null; members that are not strings
      // are passed over.
      if (!member.is_string()) continue;
      if (!first) out += "|";
      out += member.get_ref<const std::string&>();
      first = false;
    }
  } else {
    // Covers a missing type, a type that is neither string nor array, and a property schema that
    // is not an object.
    out += "any";
  }
  if (property_schema.is_object()) {
    if (const auto values = property_schema.find("enum"); values != property_schema.end() && values->is_array()) {
      out += " one of [";
      bool first = true;
      for (const Json& value : *values) {
        if (!first) out += ",";
        out += compact(value);
        first = false;
      }
      out += "]";
    }
    if (const auto fallback = property_schema.find("default"); fallback != property_schema.end()) {
      out += " =" + compact(*fallback);
    }
  }
  if (required.is_array() &&
      std::any_of(required.begin(), required.end(), [&](const Json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == name;
      })) {
    out += " (required)";
  }
  return out;
}

// Writes the header, then one line per query, such as: graph.hubs — Finds hubs; params: limit:
// integer =10 → tool: hubs. The cap counts only when shorten is set, and cap 0 then leaves out the
// dash as well as the description.
std::string render_catalogue_block(const recipes::RecipeCatalog& catalogue, std::string_view header,
                                   bool shorten, std::size_t cap) {
  std::string out(header);
  for (const auto& [recipe, group] : catalogue) {
    for (const auto& [name, query] : group.queries) {
      out += "\n";
      out += recipe;
      out += ".";
      out += name;
      if (!shorten) {
        out += " — " + query.description;
      } else if (cap > 0) {
        out += " — " + shortened(query.description, cap);
      }
      out += "; params: ";
      out += parameter_list(query.parameters.document);
      if (query.tool) out += " → tool: " + *query.tool;
    }
  }
  return out;
}

CatalogueBlock choose_catalogue_block(const recipes::RecipeCatalog& catalogue,
                                      std::uint64_t block_budget, std::uint64_t description_budget) {
  std::string full = render_catalogue_block(catalogue, kFullHeader, false, 0);
  // The block budget is compared with bytes, whereas the description cap counts characters, so a
  // dash like the one in the header costs three bytes here.
  if (full.size() <= block_budget) return {std::move(full), CatalogueBlockVariant::Full};

  const auto fits = [&](std::uint64_t cap) {
    return render_catalogue_block(catalogue, kShortenedHeader, true, cap).size() <= block_budget;
  };
  // Cap 0 drops the descriptions altogether; if even that is too long, no other cap can fit.
  if (!fits(0)) {
    std::string names(kNamesOnlyHeader);
    names += "\n";
    bool first = true;
    for (const auto& [recipe, group] : catalogue) {
      for (const auto& entry : group.queries) {
        if (!first) names += ", ";
        names += recipe + "." + entry.first;
        first = false;
      }
    }
    return {std::move(names), CatalogueBlockVariant::NamesOnly};
  }
  // The rendered length never shrinks as the cap grows, so the largest fitting cap is found by
  // halving; cap 0 is known to fit.
  std::uint64_t low = 0;
  // With a description budget of 0 the loop does not run, and the block lists the queries without
  // descriptions.
  std::uint64_t high = description_budget;
  while (low < high) {
    const std::uint64_t span = high - low;
    // Rounds up so that the loop ends: with low 4 and high 5, mid is 5, and either low becomes 5
    // or high becomes 4. Rounding down would give 4 again and again whenever 4 fits. Adding half
    // the span to low also avoids overflow in low + high.
    const std::uint64_t mid = low + span / 2 + span % 2;
    if (fits(mid)) {
      // low only takes caps that were measured to fit, so the block rendered from it after the
      // loop is within the budget.
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return {render_catalogue_block(catalogue, kShortenedHeader, true, low), CatalogueBlockVariant::Shortened};
}

}  // namespace tovlex::mcp_server
