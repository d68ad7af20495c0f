/*
 * Answers a lookup by name in two halves that are then merged: the index gives the nodes that
 * store a name, and a table kept per label gives those that don't, found by title. The table is
 * built on the first lookup the index can answer and reused after that, so once writes change
 * names, titles or the label's nodes, forget() must run before the next lookup. It is filed by
 * label alone, so entries from one graph must not meet a lookup on another.
 */
#include "engine/languages/cypher/executor/name_keyed_nodes.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/match_clause/indexed_join.h"

namespace tovlex::cypher {

const NameKeyedNodes::Nameless& NameKeyedNodes::nameless(const DirGraph& graph,
                                                         const std::string& label) {
  auto it = nameless_.find(label);
  if (it != nameless_.end()) return it->second;
  Nameless out;
  const InternedKey name = InternedKey::from_name("name");
  PinGuard pin = graph.backend.pin_reads();
  for (std::uint32_t node : graph.nodes_with_label(label)) {
    std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view || view->property_ref(name)) continue;
    out.all.push_back(node);
    ValueRef title = view->title_ref();
    // A node without a title, or whose title gives no join key, stays in `all` only.
    if (!title) continue;
    if (std::optional<Value> key = join_key(*title)) out.by_title[std::move(*key)].push_back(node);
  }
  // The reference points into a flat hash map, so a later insertion or forget() can invalidate it;
  // candidates() reads it at once.
  return nameless_.emplace(label, std::move(out)).first->second;
}

std::optional<std::vector<std::uint32_t>> NameKeyedNodes::candidates(const DirGraph& graph,
                                                                     const std::string& label,
                                                                     const Value& wanted) {
  // The index lists the type's own nodes; the label's members of other types and a parent
  // type's subtypes are left to the read of the label.
  if (graph.has_labels &&
      graph.secondary_labels.find(InternedKey::from_name(label)) != graph.secondary_labels.end())
    return std::nullopt;
  if (!graph.subtypes_of(label).empty()) return std::nullopt;
  std::optional<std::vector<std::uint32_t>> out = graph.lookup_index_entries(label, "name", wanted);
  if (!out) return std::nullopt;
  const Nameless& rest = nameless(graph, label);
  if (!answerable_key(wanted)) {
    out->insert(out->end(), rest.all.begin(), rest.all.end());
  } else if (std::optional<Value> key = join_key(wanted)) {
    if (auto hit = rest.by_title.find(*key); hit != rest.by_title.end())
      out->insert(out->end(), hit->second.begin(), hit->second.end());
  }
  // Index nodes {9, 4} and an unnamed node 6 come back as {4, 6, 9}.
  if (out->size() > 1) {
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
  }
  return out;
}

}  // namespace tovlex::cypher
