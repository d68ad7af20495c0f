#include "engine/selection/selection_identity.h"

#include <algorithm>
#include <optional>

#include "engine/selection/selection.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

constexpr std::uint32_t kGoneSlot = 0xFFFFFFFFu;

std::optional<SelectedNodeIdentity> identity_of(const DirGraph& graph, std::uint32_t slot) {
  const std::optional<InternedKey> type = graph.backend.node_type_of(slot);
  if (!type) return std::nullopt;
  const std::optional<NodeView> view = graph.backend.node_view(slot);
  if (!view) return std::nullopt;
  return SelectedNodeIdentity{slot, *type, view->id()};
}

}  // namespace

std::vector<SelectedNodeIdentity> note_selected_identities(const DirGraph& graph,
                                                           const CurrentSelection& selection) {
  std::vector<std::uint32_t> slots;
  for (const SelectionLevel& level : selection.levels) {
    if (!level.applied()) continue;
    for (const auto& [parent, nodes] : level.groups) {
      if (parent) slots.push_back(*parent);
      slots.insert(slots.end(), nodes.begin(), nodes.end());
    }
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  std::vector<SelectedNodeIdentity> out;
  out.reserve(slots.size());
  PinGuard pin = graph.backend.pin_reads();
  for (std::uint32_t slot : slots) {
    if (std::optional<SelectedNodeIdentity> identity = identity_of(graph, slot))
      out.push_back(std::move(*identity));
    else
      out.push_back(SelectedNodeIdentity{slot, InternedKey{}, Value::null(), true});
  }
  return out;
}

bool drop_replaced_nodes(const DirGraph& graph, Arc<CurrentSelection>& selection,
                         const std::vector<SelectedNodeIdentity>& noted) {
  if (noted.empty()) return false;
  // Every index keeps its place except the replaced ones, which the renumbering drops.
  std::vector<std::uint32_t> remap(
      std::max<std::size_t>(std::size_t{noted.back().slot} + 1, graph.node_bound()));
  for (std::uint32_t i = 0; i < remap.size(); ++i) remap[i] = i;
  bool any = false;
  bool vacancies = false;
  {
    PinGuard pin = graph.backend.pin_reads();
    // A slot still stands for what the selection chose while it holds the same node, or no
    // node: a removed node stays counted (len, indices) but names nothing. A slot that went to
    // another node, or that was vacant and now holds one, leaves.
    for (const SelectedNodeIdentity& n : noted) {
      const std::optional<SelectedNodeIdentity> now = identity_of(graph, n.slot);
      if (!now) {
        vacancies = true;
        continue;
      }
      if (!n.vacant && now->type == n.type && now->id == n.id) continue;
      remap[n.slot] = kGoneSlot;
      any = true;
    }
  }
  if (any) {
    for (SelectionLevel& level : selection.make_mut().levels)
      if (level.applied()) level.remap_node_indices(remap);
  }
  return vacancies;
}

}  // namespace tovlex
