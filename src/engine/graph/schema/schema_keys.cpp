/*
 * Derives uniqueness rules and lost constraints from schema declarations alone, without reading a
 * graph. The two functions that return lists take a schema pointer, give an empty list for null,
 * and sort before returning so that the order does not depend on how declarations are stored. The
 * merge works on its own copy of the base.
 */
#include "engine/graph/schema/schema_keys.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovlex::schema {

std::vector<UniquenessKey> uniqueness_keys(const SchemaDefinition* schema) {
  std::vector<UniquenessKey> keys;
  if (schema == nullptr) return keys;
  for (const auto& [type, decl] : schema->node_schemas) {
    // The primary key is wrapped as a one-element tuple so that it compares equal to a
    // one-property unique tuple.
    if (decl.primary_key && *decl.primary_key != "id")
      keys.emplace_back(type, std::vector<std::string>{*decl.primary_key});
    if (!decl.unique) continue;
    for (const TextList& tuple : *decl.unique) {
      if (!tuple.empty()) keys.emplace_back(type, tuple);
    }
  }
  std::sort(keys.begin(), keys.end());
  // std::unique drops only adjacent repeats, so the sort must come first. Primary key "code" plus
  // unique tuple {"code"} yields two equal pairs, and one stays.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

SchemaDefinition merge(SchemaDefinition base, const SchemaDefinition& incoming) {
  // Nothing is combined inside a declaration: a required field that only the base version lists is
  // gone once incoming names that type.
  for (const auto& [type, decl] : incoming.node_schemas) base.node_schemas.insert_or_assign(type, decl);
  for (const auto& [type, decl] : incoming.connection_schemas)
    base.connection_schemas.insert_or_assign(type, decl);
  return base;
}

std::vector<std::string> replace_warning_items(const SchemaDefinition* current,
                                               const SchemaDefinition& incoming) {
  std::vector<std::string> items;
  if (current == nullptr) return items;
  for (const auto& [type, decl] : current->node_schemas) {
    if (incoming.node_schemas.contains(type)) continue;
    if (decl.primary_key) items.push_back(fmt::format("{}.{} (PRIMARY KEY)", type, *decl.primary_key));
    if (decl.unique) {
      for (const TextList& tuple : *decl.unique) {
        if (!tuple.empty())
          items.push_back(fmt::format("{}.({}) (UNIQUE)", type, fmt::join(tuple, ", ")));
      }
    }
    for (const std::string& field : decl.required_fields)
      items.push_back(fmt::format("{}.{} (NOT NULL)", type, field));
  }
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace tovlex::schema
