#include "engine/graph/storage/disk/disk_graph.h"

#include "engine/util/error.h"

namespace tovlex {

// No DiskGraph can be made before the disk storage files exist, so none of these is reachable;
// each reports the broken invariant if one ever is.
namespace {
[[noreturn]] void unavailable(const char* op) {
  throw InternalError("DiskGraph", std::string(op) + ": disk graph storage is not available");
}
}  // namespace

DiskGraph::DiskGraph() = default;
DiskGraph::~DiskGraph() = default;

std::uint64_t DiskGraph::node_slot_capacity() const { unavailable("node_slot_capacity"); }
NodeSlot DiskGraph::node_slot(std::uint32_t) const { unavailable("node_slot"); }
std::uint64_t DiskGraph::node_count() const { unavailable("node_count"); }
std::optional<NodeData> DiskGraph::node_record(std::uint32_t) const { unavailable("node_record"); }
const NodeData& DiskGraph::pin_node_record(NodeData) const { unavailable("pin_node_record"); }
NodeData* DiskGraph::materialize_node_mut(std::uint32_t) { unavailable("materialize_node_mut"); }
const ColumnStoreMap& DiskGraph::column_stores() const { unavailable("column_stores"); }
ColumnStoreMap& DiskGraph::column_stores_mut() { unavailable("column_stores_mut"); }
std::uint64_t DiskGraph::edge_count() const { unavailable("edge_count"); }
std::uint32_t DiskGraph::next_edge_index() const { unavailable("next_edge_index"); }
EdgeEndpoint DiskGraph::edge_endpoint(std::uint32_t) const { unavailable("edge_endpoint"); }
const EdgeData& DiskGraph::edge_properties(std::uint32_t) const { unavailable("edge_properties"); }
EdgeCursor::DiskStep DiskGraph::edge_iter(std::uint32_t, Direction) const {
  unavailable("edge_iter");
}
std::uint64_t DiskGraph::edges_of_node_filtered(std::uint32_t, const EdgeCountFilter&,
                                                const Deadline&) const {
  unavailable("edges_of_node_filtered");
}
std::uint32_t DiskGraph::add_node(NodeData) { unavailable("add_node"); }
std::uint32_t DiskGraph::add_edge(std::uint32_t, std::uint32_t, EdgeData) {
  unavailable("add_edge");
}
std::optional<NodeData> DiskGraph::remove_node(std::uint32_t) { unavailable("remove_node"); }
std::optional<EdgeData> DiskGraph::remove_edge(std::uint32_t) { unavailable("remove_edge"); }
EdgeData* DiskGraph::edge_data_mut(std::uint32_t) { unavailable("edge_data_mut"); }
void DiskGraph::apply_pending_writes() { unavailable("apply_pending_writes"); }
std::pair<bool, std::uint64_t> DiskGraph::mode_info() const { unavailable("mode_info"); }
std::shared_ptr<void> DiskGraph::pin_guard() const { unavailable("pin_guard"); }

}  // namespace tovlex
