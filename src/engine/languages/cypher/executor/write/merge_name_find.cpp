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

const std::vector<std::uint32_t>& MergeNameFind::nameless(const DirGraph& graph,
                                                          const std::string& label) {
  auto it = nameless_.find(label);
  if (it != nameless_.end()) return it->second;
  std::vector<std::uint32_t> out;
  const InternedKey name = InternedKey::from_name(kName);
  PinGuard pin = graph.backend.pin_reads();
  for (std::uint32_t node : graph.nodes_with_label(label)) {
    std::optional<NodeView> view = graph.backend.node_view(node);
    if (view && !view->property_ref(name)) out.push_back(node);
  }
  return nameless_.emplace(label, std::move(out)).first->second;
}

std::optional<std::optional<std::uint32_t>> MergeNameFind::find(
    const DirGraph& graph, const std::string& label, const Value& wanted,
    const std::function<bool(std::uint32_t)>& matches) {
  std::optional<std::vector<std::uint32_t>> named = graph.lookup_index_entries(label, kName, wanted);
  if (!named) return std::nullopt;
  std::optional<std::uint32_t> found;
  std::size_t count = 0;
  for (std::uint32_t node : *named) {
    if (!matches(node)) continue;
    if (count++ == 0) found = node;
    if (count > 1) break;
  }
  for (std::uint32_t node : nameless(graph, label)) {
    if (!matches(node)) continue;
    if (count++ == 0) found = node;
    break;
  }
  if (count <= 1) return std::optional<std::optional<std::uint32_t>>(found);
  // Several nodes match: the first of the label's nodes decides, as a read of the label finds.
  for (std::uint32_t node : graph.nodes_with_label(label))
    if (matches(node)) return std::optional<std::optional<std::uint32_t>>(node);
  return std::optional<std::optional<std::uint32_t>>(std::optional<std::uint32_t>());
}

void MergeNameFind::after_set(const DirGraph& graph, const std::vector<SetItem>& items) {
  if (nameless_.empty()) return;
  for (const SetItem& item : items) {
    if (may_change_names(graph, item)) {
      nameless_.clear();
      return;
    }
  }
}

}  // namespace tovlex::cypher
