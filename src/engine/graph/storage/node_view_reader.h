// NodeViewReader: views of many nodes read one after another by one reader (a scan, a filter).
//
// GraphBackend::node_view hands out a view whose record stays valid for the reader's pin scope;
// on a disk graph that record is a copy materialised and pinned for each node, under a lock. A
// scan that reads each node once and is done with it before the next needs none of that: a
// disk node whose record is just the columnar row its slot names is viewed through a record
// the reader owns, and only the other nodes (a record of its own in the node overlay) go the
// general way. A view is valid until the next call of view(); one reader serves one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex {

class GraphBackend;
class DiskGraph;
class ColumnStore;

class NodeViewReader {
 public:
  explicit NodeViewReader(const GraphBackend& backend);
  NodeViewReader(const NodeViewReader&) = delete;
  NodeViewReader& operator=(const NodeViewReader&) = delete;

  // The view node_view(i) gives (its record, store and row read the same), or none for an index
  // that holds no node.
  std::optional<NodeView> view(std::uint32_t i);
  // That view when it needs no record of the graph's: always none off a disk graph, and on one
  // for a node that is not live or has a record of its own (read those through node_view under
  // a pin).
  std::optional<NodeView> plain_view(std::uint32_t i);

 private:
  const GraphBackend& backend_;
  const DiskGraph* disk_ = nullptr;
  NodeData plain_;
  std::optional<InternedKey> store_type_;
  const ColumnStore* store_ = nullptr;
};

}  // namespace tovlex
