// What one export covers: which nodes, in which order, and which of their relationships.
//
// A scope is built at the start of one export call and ends with it. On a disk graph it holds
// a reader pin for its whole life, so the relationship records the disk graph materialises
// during the export stay valid; the pin goes with the scope on every path, failures included.
//
// The nodes are the given list (a selection's current level, as the caller flattened it) or,
// without one, every live node in ascending index order. A node the list names more than once
// is kept at its first place only: a traversal often reaches one node from several parents,
// and writing it twice would give duplicate element ids and doubled relationships.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

class ExportScope {
 public:
  // `selected` absent: the whole graph.
  ExportScope(const DirGraph& graph, std::optional<std::span<const std::uint32_t>> selected);
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

  const std::vector<std::uint32_t>& nodes() const noexcept { return nodes_; }
  bool contains(std::uint32_t node) const { return whole_graph_ || members_.contains(node); }
  // No node list was given: the scope holds every node of the graph.
  bool whole_graph() const noexcept { return whole_graph_; }

  // Calls fn(source, target, record) for each outgoing relationship of `source` whose target
  // the scope holds, in the order the backend yields them.
  template <class Fn>
  void edges_of(std::uint32_t source, Fn&& fn) const {
    const GraphBackend& backend = graph_.backend;
    EdgeCursor cursor = backend.edges(source);
    while (std::optional<EdgeRef> e = cursor.next()) {
      if (!contains(e->target)) continue;
      const EdgeData* record = e->data != nullptr ? e->data : backend.edge_record(e->edge);
      if (record == nullptr) continue;
      fn(e->source, e->target, *record);
    }
  }

 private:
  const DirGraph& graph_;
  PinGuard pin_;  // first member set: held before any record is read
  std::vector<std::uint32_t> nodes_;
  absl::flat_hash_set<std::uint32_t> members_;
  bool whole_graph_ = false;
};

// The node's id and title: the record's own, else (Null in a columnar record) the row's.
Value export_node_id(const NodeView& view);
Value export_node_title(const NodeView& view);
// A node or relationship type name. A key the interner lacks is a broken invariant.
const std::string& export_type_name(const DirGraph& graph, InternedKey key);

}  // namespace tovlex
