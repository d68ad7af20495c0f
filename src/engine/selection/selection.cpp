#include "engine/selection/selection.h"

#include <algorithm>
#include <limits>

namespace tovlex {

namespace {
constexpr std::uint32_t kGone = 0xFFFFFFFFu;

std::optional<std::uint32_t> remapped(std::uint32_t old, std::span<const std::uint32_t> remap) {
  if (old >= remap.size() || remap[old] == kGone) return std::nullopt;
  return remap[old];
}
}  // namespace

void SelectionLevel::set_group(std::optional<std::uint32_t> parent,
                               std::vector<std::uint32_t> nodes) {
  groups.insert_or_assign(parent, std::move(nodes));
}

std::uint64_t SelectionLevel::node_count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& [parent, nodes] : groups) n += nodes.size();
  return n;
}

std::vector<const SelectionLevel::Groups::value_type*> SelectionLevel::ordered_groups() const {
  // The root group (key 0) first, then by ascending parent. The keys are copied out of the map
  // so that ordering them does not reach into its scattered slots; parents that lie close
  // together (as the nodes of one type loaded together do) are placed by their offset from the
  // lowest instead of sorted.
  std::vector<std::pair<std::uint64_t, const Groups::value_type*>> keyed;
  keyed.reserve(groups.size());
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t highest = 0;
  for (const auto& entry : groups) {
    const std::uint64_t key = entry.first ? std::uint64_t{*entry.first} + 1 : 0;
    lowest = std::min(lowest, key);
    highest = std::max(highest, key);
    keyed.emplace_back(key, &entry);
  }
  std::vector<const Groups::value_type*> out;
  out.reserve(keyed.size());
  if (!keyed.empty() && highest - lowest < 4 * keyed.size() + 64) {
    // Keys are distinct (one group per parent), so each has a place of its own.
    std::vector<const Groups::value_type*> placed(highest - lowest + 1, nullptr);
    for (const auto& [key, entry] : keyed) placed[key - lowest] = entry;
    for (const Groups::value_type* entry : placed)
      if (entry != nullptr) out.push_back(entry);
    return out;
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, entry] : keyed) out.push_back(entry);
  return out;
}

std::vector<std::uint32_t> SelectionLevel::all_nodes() const {
  std::vector<std::uint32_t> out;
  out.reserve(node_count());
  for (const auto* group : ordered_groups())
    out.insert(out.end(), group->second.begin(), group->second.end());
  return out;
}

void SelectionLevel::remap_node_indices(std::span<const std::uint32_t> remap) {
  Groups old = std::move(groups);
  groups = Groups();
  groups.reserve(old.size());
  for (auto& [parent, nodes] : old) {
    std::optional<std::uint32_t> key;
    if (parent) {
      key = remapped(*parent, remap);
      if (!key) continue;
    }
    std::vector<std::uint32_t> kept;
    kept.reserve(nodes.size());
    for (std::uint32_t n : nodes)
      if (std::optional<std::uint32_t> now = remapped(n, remap)) kept.push_back(*now);
    groups.insert_or_assign(key, std::move(kept));
  }
}

CurrentSelection::CurrentSelection() : levels(1) {}

void CurrentSelection::clear() {
  levels.clear();
  execution_plan.clear();
  levels.emplace_back();
}

SelectionLevel* CurrentSelection::current_level() noexcept {
  return levels.empty() ? nullptr : &levels.back();
}

const SelectionLevel* CurrentSelection::current_level() const noexcept {
  return levels.empty() ? nullptr : &levels.back();
}

void CurrentSelection::remap_node_indices(std::span<const std::uint32_t> remap) {
  for (SelectionLevel& level : levels) level.remap_node_indices(remap);
}

Arc<CurrentSelection> new_shared_selection() { return make_arc<CurrentSelection>(); }

void reset_selection(Arc<CurrentSelection>& selection) {
  if (CurrentSelection* own = selection ? selection.get_mut() : nullptr) {
    own->clear();
  } else {
    // Copying a shared selection only to clear the copy would give a new selection anyway.
    selection = new_shared_selection();
  }
}

}  // namespace tovlex
