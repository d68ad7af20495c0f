// Read-only label queries: a node's labels are its primary type (in the node record) and its
// secondary labels (in the secondary-label index). Also the id/title alias resolution.
#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// The list must be in ascending order, because a binary search on an unsorted list would miss
// nodes that are in it.
bool list_holds(const std::vector<std::uint32_t>& list, std::uint32_t node) {
  return std::binary_search(list.begin(), list.end(), node);
}

}  // namespace

// Walks every secondary label and searches its list for the node, so the cost grows with the
// number of labels in the graph, not with the labels of this node. Keys come out in the map's
// iteration order.
std::vector<InternedKey> DirGraph::secondary_label_keys(std::uint32_t node) const {
  std::vector<InternedKey> out;
  if (!has_labels || secondary_labels.empty()) return out;
  for (const auto& [key, list] : secondary_labels) {
    if (list_holds(list, node)) out.push_back(key);
  }
  return out;
}

// The primary type comes first, then the secondary keys. A node without a primary type gets an
// empty list, and the secondary index is not consulted for it.
std::vector<InternedKey> DirGraph::node_labels(std::uint32_t node) const {
  std::vector<InternedKey> out;
  std::optional<InternedKey> primary = primary_type_of(node);
  if (!primary) return out;
  out.push_back(*primary);
  std::vector<InternedKey> rest = secondary_label_keys(node);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Resolves the secondary labels only; the primary type is not among the names, unlike in
// node_labels.
std::vector<std::string> DirGraph::label_names(std::uint32_t node) const {
  std::vector<std::string> out;
  for (InternedKey k : secondary_label_keys(node)) out.push_back(interner.resolve(k));
  return out;
}

bool DirGraph::node_has_label(std::uint32_t node, InternedKey label) const {
  // The primary type is tested before the has_labels shortcut, since it matches even when the
  // graph has no secondary labels.
  if (std::optional<InternedKey> primary = primary_type_of(node); primary && *primary == label) {
    return true;
  }
  if (!has_labels || secondary_labels.empty()) return false;
  auto it = secondary_labels.find(label);
  return it != secondary_labels.end() && list_holds(it->second, node);
}

// The two lists are appended, not merged: primary nodes {1, 4} and secondary nodes {2} give {1, 4,
// 2}, so the result as a whole need not be ascending.
std::vector<std::uint32_t> DirGraph::nodes_with_label(std::string_view label) const {
  std::vector<std::uint32_t> out;
  if (auto list = nodes_of_type(label)) out = list->to_vec();
  if (has_labels) {
    auto it = secondary_labels.find(InternedKey::from_name(label));
    if (it != secondary_labels.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// If the type's id alias is "user_id", then "user_id" gives "id"; the id alias is tried before the
// title alias. An unmatched name is returned as the caller's own view, so it lives only as long as
// the caller's text.
std::string_view DirGraph::resolve_property_alias(std::string_view type,
                                                  std::string_view property) const {
  if (id_field_aliases->empty() && title_field_aliases->empty()) return property;
  if (auto it = id_field_aliases->find(std::string(type)); it != id_field_aliases->end() && it->second == property) {
    return "id";
  }
  if (auto it = title_field_aliases->find(std::string(type));
      it != title_field_aliases->end() && it->second == property) {
    return "title";
  }
  return property;
}

bool is_builtin_field(std::string_view name) noexcept {
  return name == "node_type" || name == "label" || name == "name" || name == "type";
}

}  // namespace tovlex
