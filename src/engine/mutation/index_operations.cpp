/*
 * Creates, drops and looks up secondary node indexes, and passes successful creations and removals
 * to the change recorder. Each create runs its builder first and records afterwards, so a builder
 * that throws leaves no record. Each drop records only when something was really removed. Equality
 * indexes branch on whether the graph is on disk, while range and composite drops erase straight
 * from the graph's in-memory maps.
 */
#include "engine/mutation/index_operations.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex {

namespace {

// Packs one change into a log record that owns its strings: the type is copied out of its view and
// the names are moved in. `created` is true for a build and false for a removal.
void record_index_op(DirGraph& g, std::string_view type, std::vector<std::string> properties,
                     IndexChangeKind kind, bool created) {
  record_change(g.backend, WalRecord{wal::IndexChange{std::string(type), std::move(properties),
                                                      kind, created}});
}

// Gives composite names one canonical order, working on a copy so the caller's span stays as it
// was: {"b", "a"} becomes {"a", "b"}. Repeated names are kept.
std::vector<std::string> index_op_sorted_names(std::span<const std::string> properties) {
  std::vector<std::string> sorted(properties.begin(), properties.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace

bool property_index_exists(const DirGraph& g, std::string_view type, std::string_view property) {
  if (g.has_property_index(type, property)) return true;
  return has_disk_typed_index(g, type, property);
}

PropertyIndexBuild create_property_index(DirGraph& g, std::string_view type,
                                         std::string_view property) {
  PropertyIndexBuild out;
  if (is_disk_graph(g)) {
    out.count = build_disk_typed_index(g, type, property);
    out.persistent = true;
  } else {
    out.count = build_property_index(g, type, property);
  }
  record_index_op(g, type, {std::string(property)}, IndexChangeKind::Property, true);
  return out;
}

bool drop_property_index(DirGraph& g, std::string_view type, std::string_view property) {
  bool existed = false;
  if (is_disk_graph(g)) {
    existed = drop_disk_typed_index(g, type, property);
  } else {
    existed = g.property_indices.erase(TypePropKey{std::string(type), std::string(property)}) != 0;
  }
  // Dropping an index that isn't there returns false and logs nothing.
  if (existed) record_index_op(g, type, {std::string(property)}, IndexChangeKind::Property, false);
  return existed;
}

std::uint64_t create_range_index(DirGraph& g, std::string_view type, std::string_view property) {
  const std::uint64_t distinct = build_range_index(g, type, property);
  record_index_op(g, type, {std::string(property)}, IndexChangeKind::Range, true);
  return distinct;
}

bool drop_range_index(DirGraph& g, std::string_view type, std::string_view property) {
  if (g.range_indices.erase(TypePropKey{std::string(type), std::string(property)}) == 0)
    return false;
  record_index_op(g, type, {std::string(property)}, IndexChangeKind::Range, false);
  return true;
}

std::uint64_t create_composite_index(DirGraph& g, std::string_view type,
                                     std::span<const std::string> properties) {
  const std::uint64_t combinations = build_composite_index(g, type, properties);
  // Recorded in sorted order, so a creation and a later drop that list the same names differently
  // log identical names.
  record_index_op(g, type, index_op_sorted_names(properties), IndexChangeKind::Composite, true);
  return combinations;
}

bool drop_composite_index(DirGraph& g, std::string_view type,
                          std::span<const std::string> properties) {
  // Needed twice: copied into the lookup key, then moved into the record once the erase has
  // succeeded.
  std::vector<std::string> sorted = index_op_sorted_names(properties);
  if (g.composite_indices.erase(TypePropsKey{std::string(type), sorted}) == 0) return false;
  record_index_op(g, type, std::move(sorted), IndexChangeKind::Composite, false);
  return true;
}

bool has_composite_index(const DirGraph& g, std::string_view type,
                         std::span<const std::string> properties) {
  return g.composite_indices.contains(
      TypePropsKey{std::string(type), index_op_sorted_names(properties)});
}

std::uint64_t rebuild_equality_indexes(DirGraph& g) {
  // The keys are copied out first, so no iterator or reference into the map is held while the
  // builders change the graph's indexes. With no in-memory equality index the result is 0.
  std::vector<TypePropKey> keys;
  keys.reserve(g.property_indices.size());
  for (const auto& [key, layer] : g.property_indices) keys.push_back(key);
  for (const auto& [type, property] : keys) build_property_index(g, type, property);
  return keys.size();
}

}  // namespace tovlex
