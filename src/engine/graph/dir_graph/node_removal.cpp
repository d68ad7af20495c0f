#include "engine/graph/dir_graph/node_removal.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/graph_caches.h"
#include "engine/graph/dir_graph/relationship_removal.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/schema/embedding_journal.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

namespace {

// Every relationship touching a node of the set, removed once: a relationship between two
// removed nodes, or a loop, goes when its first end is visited. A node's lists are complete
// before any of its relationships goes, so no adjacency is walked while it changes.
std::uint64_t remove_incident_edges(DirGraph& g, const RemovedNodeSet& nodes) {
  absl::flat_hash_set<std::uint32_t> seen;
  std::vector<std::uint32_t> edges;
  for (std::uint32_t n : nodes) {
    edges.clear();
    {
      PinGuard pin = g.backend.pin_reads();
      for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
        EdgeCursor c = g.backend.edges_directed(n, d);
        while (auto ref = c.next()) edges.push_back(ref->edge);
      }
    }
    for (std::uint32_t e : edges) {
      if (seen.insert(e).second) (void)remove_edge(g, e);
    }
  }
  return seen.size();
}

// Groups the live nodes by type, with their ids, and notes which id indexes covered their type
// exactly before anything is removed.
RemovedNodeGroups group_by_type(const DirGraph& g, const RemovedNodeSet& nodes) {
  RemovedNodeGroups groups;
  std::uint64_t live = 0;
  {
    PinGuard pin = g.backend.pin_reads();
    for (std::uint32_t n : nodes) {
      std::optional<std::pair<std::string, Value>> type_id = node_type_name_and_id(g, n);
      if (!type_id) continue;
      groups.by_type[std::move(type_id->first)].emplace_back(std::move(type_id->second), n);
      ++live;
    }
  }
  groups.all_live = live == nodes.size();
  for (const auto& [type, group] : groups.by_type) {
    if (!g.type_indices.holds(type)) continue;
    Arc<IdIndexSet::IdMap> ids = g.id_indices.find(type);
    const std::uint64_t count = g.type_node_count(type);
    if (ids && ids->size() == count && ids->node_count == count)
      groups.complete_id_indexes.insert(type);
  }
  return groups;
}

void remove_one_node(DirGraph& g, std::uint32_t n, NodeTimeseriesMap* timeseries) {
  // A captured image of the node keeps its secondary labels: read them while it still exists.
  std::optional<std::vector<std::string>> labels;
  if (const RecordingGraph* rec = g.backend.as_recording(); rec != nullptr && rec->change_capture)
    labels = g.label_names(n);
  // A node slot freed below is reused by the next node created; a vector left behind would
  // belong to that stranger. Each store that held one journals it for a failed statement,
  // before the node's own entry: undone newest first, the node is back (and any move to another
  // slot known) when its vectors return.
  (void)remove_entity_vectors(g, EmbeddingKind::Node, n);
  // The node's text documents are marked rather than dropped: the indexes are shared with
  // snapshots that still hold the node, and a failed statement brings it back. The next refresh
  // finds the slot vacant (or holding a stranger) and takes the document out.
  if (!g.node_text_indexes.empty()) {
    if (std::optional<InternedKey> type = g.backend.node_type_of(n)) {
      if (const std::string* name = g.interner.find(*type))
        invalidate_text_index_property(g, n, *name, std::nullopt);
    }
  }
  // The disk property indexes mark the node changed here once the disk graph keeps them.
  (void)g.backend.remove_node(n);
  if (labels) attach_node_labels(g.backend, n, std::move(*labels));
  if (timeseries != nullptr) {
    auto it = timeseries->find(n);
    if (it != timeseries->end()) {
      if (RollbackJournal* j = statement_journal_mut(g.backend))
        j->entries.emplace_back(journal::TimeSeriesReplaced{n, std::any(std::move(it->second))});
      timeseries->erase(it);
    }
  }
}

// Takes the removed nodes out of every label list; a label left without nodes leaves the index.
// (The entries were journaled with the other indexes.)
void remove_from_labels(DirGraph& g, const RemovedNodeSet& nodes) {
  if (!g.has_labels) return;
  for (auto it = g.secondary_labels.begin(); it != g.secondary_labels.end();) {
    std::erase_if(it->second, [&](std::uint32_t n) { return nodes.contains(n); });
    it = it->second.empty() ? g.secondary_labels.erase(it) : std::next(it);
  }
  if (g.secondary_labels.empty()) g.has_labels = false;
}

}  // namespace

NodeRemovalCounts remove_nodes(DirGraph& g, const RemovedNodeSet& nodes, NodeRemovalTargets targets) {
  if (nodes.empty()) return {};
  NodeRemovalCounts counts;
  counts.nodes = nodes.size();
  counts.relationships = remove_incident_edges(g, nodes);
  if (counts.relationships > 0 && targets.caches != nullptr)
    targets.caches->invalidate_edge_type_caches();
  const RemovedNodeGroups groups = group_by_type(g, nodes);
  for (std::uint32_t n : nodes) remove_one_node(g, n, targets.timeseries);
  remove_nodes_from_indexes(g, nodes, groups);
  remove_from_labels(g, nodes);
  return counts;
}

}  // namespace tovlex
