#include "engine/datatypes/value_nesting.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// `level` is the depth `v` sits at (1 for the value itself); the result is the deepest level
// reached, capped at limit + 1.
unsigned deepest(const Value& v, unsigned level, unsigned limit);

unsigned deepest_in_map(const PropMap& m, unsigned level, unsigned limit) {
  unsigned out = level;
  for (const PropEntry& e : m) {
    out = std::max(out, deepest(e.value, level + 1, limit));
    if (out > limit) break;
  }
  return out;
}

unsigned deepest(const Value& v, unsigned level, unsigned limit) {
  if (level > limit) return level;
  switch (v.tag()) {
    case ValueTag::List: {
      unsigned out = level;
      for (const Value& item : v.as_list()) {
        out = std::max(out, deepest(item, level + 1, limit));
        if (out > limit) break;
      }
      return out;
    }
    case ValueTag::Map: return deepest_in_map(*v.as_map(), level, limit);
    case ValueTag::Node: return deepest_in_map(*v.as_node().properties, level, limit);
    case ValueTag::Relationship: return deepest_in_map(*v.as_rel().properties, level, limit);
    case ValueTag::Path: {
      // The encoding writes a path's nodes and relationships inline: their properties sit one
      // level below the path itself.
      unsigned out = level;
      const PathValue& p = v.as_path();
      for (const NodeValue& n : p.nodes) {
        if (out > limit) break;
        out = std::max(out, deepest_in_map(*n.properties, level, limit));
      }
      for (const RelValue& r : p.rels) {
        if (out > limit) break;
        out = std::max(out, deepest_in_map(*r.properties, level, limit));
      }
      return out;
    }
    default: return level;
  }
}

}  // namespace

unsigned value_nesting_depth(const Value& v, unsigned limit) { return deepest(v, 1, limit); }

std::string too_deep_value_message(std::string_view property) {
  return fmt::format(
      "property '{}' cannot be stored: its value nests lists and maps more than {} levels deep, "
      "the most a saved graph can hold. Flatten the value, or store it as text.",
      property, kMaxValueNesting);
}

std::string too_deep_built_value_message() {
  return fmt::format(
      "value cannot be built: it would nest lists and maps more than {} levels deep, the most "
      "a saved graph can hold. Flatten the value, or store it as text.",
      kMaxValueNesting);
}

void check_nestable(const Value& element) {
  // Nodes, relationships and paths are read from the graph, never built deeper: their depth is
  // that of the stored properties they carry, so only lists and maps can grow without bound.
  if (!element.is_list() && !element.is_map()) return;
  if (value_nesting_depth(element, kMaxValueNesting - 1) > kMaxValueNesting - 1)
    throw EngineError::cypher_execution(too_deep_built_value_message());
}

void check_map_entry(const Value& entry) {
  if (!entry.is_list() && !entry.is_map()) return;
  if (!value_nesting_fits(entry)) throw EngineError::cypher_execution(too_deep_built_value_message());
}

}  // namespace tovlex
