// The selection a KnowledgeGraph handle carries: the state its chained methods build step by
// step and its retrieval methods read.
//
// A selection is a stack of levels, root first; the last is the current level. A level holds
// node indices grouped by the node they were reached from (no parent: the root group), with the
// list of operations that shaped it. Beside the levels the selection keeps the execution plan
// that `explain` prints. Levels hold node indices only; values are read from the graph when
// needed. Handles share a selection through an Arc and copy it on the first change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/filter_condition.h"
#include "engine/util/arc.h"

namespace tovlex {

inline constexpr const char* kNoActiveSelectionLevel = "No active selection level";

// The operations a level records, in the order applied.
struct FilterOperation {
  ConditionMap conditions;
  bool operator==(const FilterOperation&) const = default;
};
struct SortOperation {
  std::vector<std::pair<std::string, bool>> keys;  // property name, ascending
  bool operator==(const SortOperation&) const = default;
};
struct TraverseOperation {
  std::string connection_type;
  std::optional<std::string> direction;
  std::optional<std::uint64_t> max_nodes;
  bool operator==(const TraverseOperation&) const = default;
};
struct CustomOperation {
  std::string description;
  bool operator==(const CustomOperation&) const = default;
};
using SelectionOperation =
    std::variant<FilterOperation, SortOperation, TraverseOperation, CustomOperation>;

// One step of the execution plan, oldest first.
struct PlanStep {
  std::optional<std::uint64_t> result_count;
  std::string operation;  // upper case: "SELECT", "WHERE", "TRAVERSE", ...
  std::optional<std::string> detail;
  std::uint64_t input_count = 0;
  bool operator==(const PlanStep&) const = default;
};

class SelectionLevel {
 public:
  // Parent node (none: the root group) to the group's nodes in selection order. Visiting order
  // of the groups is unspecified and nothing may rely on it.
  using Groups = absl::flat_hash_map<std::optional<std::uint32_t>, std::vector<std::uint32_t>>;

  std::vector<SelectionOperation> operations;
  Groups groups;
  // Set by every operation that wrote this level's groups, also by those that log nothing
  // (limit, offset). A level that was written and holds no group is an empty selection; only a
  // level nothing was applied to stands for the whole graph.
  bool written = false;

  // Whether anything was applied to this level (an operation logged or its groups written).
  bool applied() const noexcept { return written || !operations.empty(); }
  // The groups in a fixed order: the root group first, then by ascending parent index. Results
  // that reach a user walk the groups this way, so they never depend on the map's order.
  std::vector<const Groups::value_type*> ordered_groups() const;
  // Every node of every group, groups as ordered_groups gives them, each in its own order.
  std::vector<std::uint32_t> all_nodes() const;

  // Stores `nodes` as the group of `parent`, replacing what the group held.
  void set_group(std::optional<std::uint32_t> parent, std::vector<std::uint32_t> nodes);
  // The number of selected nodes: the sum of the group sizes.
  std::uint64_t node_count() const noexcept;
  // Rewrites the groups after the graph renumbered its nodes. `remap` has one entry per old
  // index: the new index, or 0xFFFFFFFF for a node that is gone (as is an index past its end).
  // A group whose parent is gone is dropped whole; gone nodes leave their groups, the rest keep
  // their order; a group left empty stays. Operations are unchanged.
  void remap_node_indices(std::span<const std::uint32_t> remap);
};

class CurrentSelection {
 public:
  // One empty level and an empty plan.
  CurrentSelection();

  std::vector<SelectionLevel> levels;  // never empty after construction or clear
  std::vector<PlanStep> execution_plan;

  // Back to the state of a new selection.
  void clear();
  // The current level (the last); nullptr when there is none, for which an operation fails with
  // kNoActiveSelectionLevel.
  SelectionLevel* current_level() noexcept;
  const SelectionLevel* current_level() const noexcept;
  // Every level's groups after the graph renumbered its nodes (see SelectionLevel).
  void remap_node_indices(std::span<const std::uint32_t> remap);
};

// A new selection behind a reference count of its own: what every handle that does not inherit
// a selection gets.
Arc<CurrentSelection> new_shared_selection();

// Resets a handle's selection to a new one. A selection other handles share is left to them.
void reset_selection(Arc<CurrentSelection>& selection);

}  // namespace tovlex
