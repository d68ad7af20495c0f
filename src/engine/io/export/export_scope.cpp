/*
 * Settles one export's node list at construction, from the whole graph or a selection, and reads
 * node ids, titles and type names for the writers.
 */
#include "engine/io/export/export_scope.h"

#include "engine/graph/schema/internal_nodes.h"

namespace tovlex {

ExportScope::ExportScope(const DirGraph& graph,
                         std::optional<std::span<const std::uint32_t>> selected)
    : graph_(graph), pin_(graph.backend.pin_reads()) {
  // An empty selection is not an absent one: it passes this test and gives a scope without nodes.
  if (!selected) {
    whole_graph_ = true;
    NodeIndexIter it = graph.backend.node_indices();
    while (std::optional<std::uint32_t> i = it.next()) nodes_.push_back(*i);
    // The graph's own skills and recipes are not data nodes; they leave as skill and recipe
    // files.
    drop_internal_nodes(graph, nodes_);
    return;
  }
  nodes_.reserve(selected->size());
  members_.reserve(selected->size());
  // insert reports true only for a first occurrence, so 7, 3, 7 is kept as 7, 3.
  for (std::uint32_t i : *selected)
    if (members_.insert(i).second) nodes_.push_back(i);
}

Value export_node_id(const NodeView& view) { return view.id(); }

Value export_node_title(const NodeView& view) { return view.title(); }

const std::string& export_type_name(const DirGraph& graph, InternedKey key) {
  return graph.interner.resolve(key);
}

}  // namespace tovlex
