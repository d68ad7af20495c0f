#include "engine/graph/dir_graph/relationship_removal.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/schema/embedding_journal.h"
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex {

namespace {

// Whether the relationship is live. On a disk graph the walk is bounded by the next edge index
// (removals lower the live count, not the indexes in use), and the record is pinned so that a
// reader of the same generation keeps seeing it after the removal.
bool edge_exists(const GraphBackend& backend, std::uint32_t edge) {
  PinGuard pin = backend.pin_reads();
  if (const DiskGraph* disk = backend.as_disk()) {
    if (edge >= disk->next_edge_index()) return false;
    if (disk->edge_endpoint(edge).tombstone()) return false;
    (void)disk->edge_properties(edge);
    return true;
  }
  return backend.edge_endpoints(edge).has_value();
}

}  // namespace

std::optional<std::vector<KeyValue>> remove_edge(DirGraph& g, std::uint32_t edge) {
  if (!edge_exists(g.backend, edge)) return std::nullopt;
  // Relationship indexes are reused too: the vectors go with the relationship, journaled for a
  // failed statement. Its text documents are marked for the next refresh to take out (the
  // indexes are shared with snapshots that still hold the relationship).
  (void)remove_entity_vectors(g, EmbeddingKind::Relationship, edge);
  text_index_delta_for_relationship_property(g, edge, std::nullopt);
  std::optional<EdgeData> removed = g.backend.remove_edge(edge);
  if (!removed) return std::nullopt;
  EdgeProperties& props = removed->properties;
  return std::vector<KeyValue>(std::make_move_iterator(props.begin()),
                               std::make_move_iterator(props.end()));
}

}  // namespace tovlex
