#include "engine/languages/cypher/executor/write/merge_name_find.h"

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kName = "name";

// Whether a SET item may give or take a node's name, change a title or move a node between
// labels.
bool may_change_names(const DirGraph& graph, const SetItem& item) {
  const auto* property = std::get_if<SetItem::Property>(&item.kind);
  if (property == nullptr) return true;  // labels and whole maps
  const std::string& p = property->property;
  if (p == kName || p == "title") return true;
  for (const auto& [type, field] : *graph.title_field_aliases)
    if (field == p) return true;
  return false;
}

}  // namespace

std::optional<std::optional<std::uint32_t>> MergeNameFind::find(
    const DirGraph& graph, const std::string& label, const Value& wanted,
    const std::function<bool(std::uint32_t)>& matches) {
  std::optional<std::vector<std::uint32_t>> candidates = nodes_.candidates(graph, label, wanted);
  if (!candidates) return std::nullopt;
  std::optional<std::uint32_t> found;
  std::size_t count = 0;
  for (std::uint32_t node : *candidates) {
    if (!matches(node)) continue;
    if (count++ == 0) found = node;
    if (count > 1) break;
  }
  if (count <= 1) return std::optional<std::optional<std::uint32_t>>(found);
  // Several nodes match: the first of the label's nodes decides, as a read of the label finds.
  for (std::uint32_t node : graph.nodes_with_label(label))
    if (matches(node)) return std::optional<std::optional<std::uint32_t>>(node);
  return std::optional<std::optional<std::uint32_t>>(std::optional<std::uint32_t>());
}

void MergeNameFind::after_set(const DirGraph& graph, const std::vector<SetItem>& items) {
  if (!nodes_.holds_any()) return;
  for (const SetItem& item : items) {
    if (may_change_names(graph, item)) {
      nodes_.forget();
      return;
    }
  }
}

}  // namespace tovlex::cypher
