// Bulk loading into a disk graph: the pending-edge section and the CSR build over it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

constexpr std::uint64_t kDiskPendingSlotCapacity = 1024;
constexpr std::uint64_t kDiskPendingOffsetsCapacity = 1025;
constexpr std::uint64_t kDiskPendingEdgeCapacity = 1048576;
constexpr const char* kDiskPendingEdgesFile = "_pending_edges.bin";

void disk_builder_mkdirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) throw EngineError::io("create directory", p.string(), ec.value());
}

// A zero-filled section of `count` elements: a file `name` in `dir`, or a heap array when `dir`
// is empty.
template <class T>
MmapOrVec<T> disk_builder_section(const std::string& dir, const char* name, std::uint64_t count) {
  if (dir.empty()) {
    const std::vector<T> zeros(static_cast<std::size_t>(count));
    return MmapOrVec<T>::from_raw_bytes(zeros.data(), count);
  }
  return MmapOrVec<T>::create_zeroed((std::filesystem::path(dir) / name).string(), count);
}

// Orders one node's adjacency range by the connection-type key of its edges (unsigned), ties
// by edge index, so every build of the same edges gives the same bytes.
void disk_builder_sort_range(AdjacencyEntry* first, AdjacencyEntry* last,
                             const MmapOrVec<EdgeEndpoint>& endpoints) {
  if (last - first < 2) return;
  std::sort(first, last, [&](const AdjacencyEntry& a, const AdjacencyEntry& b) {
    const std::uint64_t ta = endpoints.get(a.edge).connection_type.as_u64();
    const std::uint64_t tb = endpoints.get(b.edge).connection_type.as_u64();
    return ta != tb ? ta < tb : a.edge < b.edge;
  });
}

}  // namespace

std::unique_ptr<DiskGraph> DiskGraph::open_pending_edges(const std::string& dir) {
  namespace fs = std::filesystem;
  disk_builder_mkdirs(dir);
  const fs::path data = fs::path(dir) / "seg_000";
  disk_builder_mkdirs(data);
  DiskSections s;
  s.node_slots = MmapOrVec<NodeSlot>::create_mapped((data / kDiskNodeSlotsFile).string(),
                                                    kDiskPendingSlotCapacity);
  s.out_offsets = MmapOrVec<std::uint64_t>::create_mapped((data / kDiskOutOffsetsFile).string(),
                                                          kDiskPendingOffsetsCapacity);
  s.in_offsets = MmapOrVec<std::uint64_t>::create_mapped((data / kDiskInOffsetsFile).string(),
                                                         kDiskPendingOffsetsCapacity);
  std::unique_ptr<DiskGraph> g = from_sections(std::move(s), nullptr);
  try {
    g->pending_list_ = MmapOrVec<EdgeEndpoint>::create_mapped(
        (data / kDiskPendingEdgesFile).string(), kDiskPendingEdgeCapacity);
  } catch (const std::exception&) {
    // Bulk loading keeps its records in memory instead.
    g->pending_list_ = MmapOrVec<EdgeEndpoint>::new_heap();
  }
  g->graph_dir_ = dir;
  g->data_dir_ = data.string();
  return g;
}

std::uint32_t DiskGraph::try_add_pending_edge(std::uint32_t source, std::uint32_t target,
                                              EdgeData record) {
  TOVLEX_CHECK(next_edge_idx_ < kNoIndex, "DiskGraph edge index space exhausted");
  const std::uint32_t e = next_edge_idx_;
  if (pending_list_.empty()) pending_base_ = e;
  pending_list_.push(EdgeEndpoint{source, target, record.connection_type});
  if (!record.properties.empty()) set_edge_props(e, std::move(record.properties));
  ++next_edge_idx_;
  ++edge_count_;
  return e;
}

void DiskGraph::build_pending() {
  if (!pending_list_.empty()) DiskGraphBuilder::build_csr(*this);
}

void DiskGraphBuilder::sort_ranges_by_type(DiskSections& s) {
  if (s.out_edges.empty()) return;
  AdjacencyEntry* outs = const_cast<AdjacencyEntry*>(s.out_edges.as_slice().data());
  AdjacencyEntry* ins = const_cast<AdjacencyEntry*>(s.in_edges.as_slice().data());
  const std::uint64_t n = s.out_offsets.len() == 0 ? 0 : s.out_offsets.len() - 1;
  for (std::uint64_t v = 0; v < n; ++v) {
    disk_builder_sort_range(outs + s.out_offsets.get(v), outs + s.out_offsets.get(v + 1),
                            s.endpoints);
    disk_builder_sort_range(ins + s.in_offsets.get(v), ins + s.in_offsets.get(v + 1),
                            s.endpoints);
  }
}

void DiskGraphBuilder::build_csr(DiskGraph& g) {
  namespace fs = std::filesystem;
  const std::uint64_t pending = g.pending_list_.len();
  if (pending == 0) return;
  TOVLEX_CHECK(!g.undo_, "DiskGraph CSR build inside a write statement");
  const bool debug = std::getenv("TOVLEX_BUILD_DEBUG") != nullptr;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  const std::uint64_t n = g.node_slot_capacity();
  const std::uint64_t m = g.next_edge_idx_;
  const std::uint64_t base = g.pending_base_;
  // Every edge keeps its index: the graph's own edges below the pending ones (removed ones
  // read as vacant), then the pending records. A record naming a node beyond the slots is
  // kept as a vacant edge rather than written past the last node's range.
  auto endpoint = [&](std::uint64_t e) -> EdgeEndpoint {
    EdgeEndpoint ep = e >= base && e - base < pending ? g.pending_list_.get(e - base)
                                                      : g.edge_endpoint(static_cast<std::uint32_t>(e));
    if (!ep.tombstone() && (ep.source >= n || ep.target >= n)) return EdgeEndpoint{};
    return ep;
  };

  // The section directory: the graph's own working directory.
  g.ensure_working_dir();
  std::string dir;
  if (g.working_dir_) dir = g.working_dir_->seg;
  std::string out;
  if (!dir.empty()) {
    const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    out = (fs::path(dir) / fmt::format("_csr_output_{}", stamp > 0 ? stamp : 0)).string();
    disk_builder_mkdirs(out);
  }

  DiskSections s;
  s.node_slots = disk_builder_section<NodeSlot>(out, kDiskNodeSlotsFile, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const NodeSlot slot = g.node_slot(static_cast<std::uint32_t>(i));
    if (slot.live()) s.node_slots.set(i, slot);
  }
  s.endpoints = disk_builder_section<EdgeEndpoint>(out, kDiskEdgeEndpointsFile, m);
  std::vector<std::uint64_t> out_deg(n, 0), in_deg(n, 0);
  std::uint64_t live = 0;
  bool vacant = false;
  for (std::uint64_t e = 0; e < m; ++e) {
    const EdgeEndpoint ep = endpoint(e);
    s.endpoints.set(e, ep);
    if (ep.tombstone()) {
      vacant = true;
      continue;
    }
    ++out_deg[ep.source];
    ++in_deg[ep.target];
    ++live;
  }
  if (debug)
    std::fprintf(stderr, "    CSR step 1/3: endpoints + degrees (%.1fs)\n", seconds());

  s.out_offsets = disk_builder_section<std::uint64_t>(out, kDiskOutOffsetsFile, n + 1);
  s.in_offsets = disk_builder_section<std::uint64_t>(out, kDiskInOffsetsFile, n + 1);
  std::uint64_t out_sum = 0, in_sum = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    s.out_offsets.set(v, out_sum);
    s.in_offsets.set(v, in_sum);
    out_sum += out_deg[v];
    in_sum += in_deg[v];
    out_deg[v] = 0;  // from here on the fill cursors
    in_deg[v] = 0;
  }
  s.out_offsets.set(n, out_sum);
  s.in_offsets.set(n, in_sum);
  if (debug) std::fprintf(stderr, "    CSR step 2/3: offsets (%.1fs)\n", seconds());

  s.out_edges = disk_builder_section<AdjacencyEntry>(out, kDiskOutEdgesFile, live);
  s.in_edges = disk_builder_section<AdjacencyEntry>(out, kDiskInEdgesFile, live);
  for (std::uint64_t e = 0; e < m; ++e) {
    const EdgeEndpoint ep = s.endpoints.get(e);
    if (ep.tombstone()) continue;
    const auto idx = static_cast<std::uint32_t>(e);
    s.out_edges.set(s.out_offsets.get(ep.source) + out_deg[ep.source]++,
                    AdjacencyEntry{ep.target, idx});
    s.in_edges.set(s.in_offsets.get(ep.target) + in_deg[ep.target]++,
                   AdjacencyEntry{ep.source, idx});
  }
  std::vector<std::uint64_t>().swap(out_deg);
  std::vector<std::uint64_t>().swap(in_deg);
  sort_ranges_by_type(s);
  if (debug) std::fprintf(stderr, "    CSR step 3/3: adjacency by type (%.1fs)\n", seconds());

  if (!out.empty()) {
    g.data_dir_ = dir;
    // Renamed into the section directory: a file replaced there stays alive for whoever still
    // maps it. The arrays stay mapped across the rename.
    for (const char* name : {kDiskNodeSlotsFile, kDiskOutOffsetsFile, kDiskOutEdgesFile,
                             kDiskInOffsetsFile, kDiskInEdgesFile, kDiskEdgeEndpointsFile}) {
      std::error_code ec;
      fs::rename(fs::path(out) / name, fs::path(dir) / name, ec);
      if (ec) throw EngineError::io("rename", (fs::path(out) / name).string(), ec.value());
    }
    std::error_code ignored;
    fs::remove_all(out, ignored);
  }

  g.sections_ = std::make_shared<DiskSections>(std::move(s));
  g.mapped_nodes_ = n;
  g.mapped_edges_ = m;
  g.slot_overrides_.clear();
  g.appended_slots_.clear();
  g.appended_endpoints_.clear();
  g.removed_edges_.clear();
  g.overflow_out_.clear();
  g.overflow_in_.clear();
  g.has_tombstones_ = vacant;
  g.pending_list_ = MmapOrVec<EdgeEndpoint>::new_heap();
  g.pending_base_ = 0;
  g.release_pins_now();
  if (debug)
    std::fprintf(stderr, "    CSR total: %.1fs (%llu edges, %llu nodes) [partitioned]\n",
                 seconds(), static_cast<unsigned long long>(m),
                 static_cast<unsigned long long>(n));
}

}  // namespace tovlex
