// Bulk loading into a disk graph: the pending-edge section and the CSR build over it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <string_view>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_section_build.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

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

// An unsigned decimal setting with an optional leading "+"; anything else reads as unset.
std::optional<std::uint64_t> disk_builder_setting(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

bool disk_builder_merge_sort_selected() {
  const char* algo = std::getenv("TOVLEX_CSR_ALGO");
  return algo != nullptr && std::string_view(algo) == "merge_sort";
}

// One adjacency entry with its sort key, as the external sort's chunk files hold it.
struct DiskEdgeSortRecord {
  std::uint32_t node = 0;
  std::uint32_t zero = 0;
  std::uint64_t type = 0;
  std::uint32_t peer = 0;
  std::uint32_t edge = 0;
};
static_assert(sizeof(DiskEdgeSortRecord) == 24);

bool disk_sort_record_less(const DiskEdgeSortRecord& a, const DiskEdgeSortRecord& b) {
  if (a.node != b.node) return a.node < b.node;
  if (a.type != b.type) return a.type < b.type;
  return a.edge < b.edge;
}

// One direction by external merge sort: the live edges are cut into chunks in edge order,
// each sorted by (node, type, edge) and written to a chunk file under `scratch` (kept in
// memory for hand-made graphs), then merged into `adjacency` position by position. Equal
// (node, type) pairs come out in chunk order, which is edge order, so the bytes equal those
// of the partitioned build.
// `default_records` is the chunk length when TOVLEX_CSR_CHUNK_MB is unset; `forcible` lets
// TOVLEX_CSR_FORCE_CHUNKS choose the chunk count.
void disk_builder_merge_sort(const MmapOrVec<EdgeEndpoint>& endpoints, std::uint64_t live,
                             bool outgoing, const std::string& scratch,
                             MmapOrVec<AdjacencyEntry>& adjacency, bool debug,
                             std::uint64_t default_records = 536870912, bool forcible = true) {
  if (live == 0) return;
  const char* label = outgoing ? "out" : "in";
  std::uint64_t chunk = 0;
  if (auto forced = disk_builder_setting("TOVLEX_CSR_FORCE_CHUNKS");
      forcible && forced && *forced > 0) {
    chunk = (live + *forced - 1) / *forced;
  } else {
    std::uint64_t budget = default_records;
    if (auto mb = disk_builder_setting("TOVLEX_CSR_CHUNK_MB"); mb && *mb > 0)
      budget = std::max<std::uint64_t>(1, *mb * 1048576 / sizeof(DiskEdgeSortRecord));
    chunk = std::min(live, budget);
  }
  const std::uint64_t chunks = (live + chunk - 1) / chunk;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  std::vector<MmapOrVec<DiskEdgeSortRecord>> parts;
  std::vector<DiskEdgeSortRecord> buf;
  buf.reserve(static_cast<std::size_t>(chunk));
  auto flush = [&] {
    std::sort(buf.begin(), buf.end(), disk_sort_record_less);
    if (chunks == 1) {
      for (std::uint64_t k = 0; k < buf.size(); ++k)
        adjacency.set(k, AdjacencyEntry{buf[k].peer, buf[k].edge});
    } else if (scratch.empty()) {
      parts.push_back(MmapOrVec<DiskEdgeSortRecord>::from_raw_bytes(buf.data(), buf.size()));
    } else {
      const std::string path = (std::filesystem::path(scratch) /
                                fmt::format("chunk_{}_{}.bin", label, parts.size()))
                                   .string();
      auto file = MmapOrVec<DiskEdgeSortRecord>::create_mapped(path, buf.size());
      for (const DiskEdgeSortRecord& r : buf) file.push(r);
      parts.push_back(std::move(file));
    }
    buf.clear();
  };
  for (std::uint64_t e = 0, m = endpoints.len(); e < m; ++e) {
    const EdgeEndpoint ep = endpoints.get(e);
    if (ep.tombstone()) continue;
    buf.push_back(DiskEdgeSortRecord{outgoing ? ep.source : ep.target, 0,
                                     ep.connection_type.as_u64(),
                                     outgoing ? ep.target : ep.source,
                                     static_cast<std::uint32_t>(e)});
    if (buf.size() == chunk) flush();
  }
  if (!buf.empty()) flush();
  std::vector<DiskEdgeSortRecord>().swap(buf);
  if (chunks == 1) {
    if (debug) std::fprintf(stderr, "      %s single-chunk sort+write: %.1fs\n", label, seconds());
    return;
  }
  if (debug)
    std::fprintf(stderr, "      %s sort %llu chunks: %.1fs\n", label,
                 static_cast<unsigned long long>(parts.size()), seconds());

  // K-way merge: the smallest (node, type, chunk) first.
  using Head = std::tuple<std::uint32_t, std::uint64_t, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
  std::vector<std::uint64_t> cursor(parts.size(), 0);
  for (std::size_t c = 0; c < parts.size(); ++c) {
    if (parts[c].empty()) continue;
    const DiskEdgeSortRecord r = parts[c].get(0);
    heap.emplace(r.node, r.type, c);
  }
  std::uint64_t pos = 0;
  while (!heap.empty()) {
    const std::size_t c = std::get<2>(heap.top());
    heap.pop();
    const DiskEdgeSortRecord r = parts[c].get(cursor[c]++);
    adjacency.set(pos++, AdjacencyEntry{r.peer, r.edge});
    if (cursor[c] < parts[c].len()) {
      const DiskEdgeSortRecord next = parts[c].get(cursor[c]);
      heap.emplace(next.node, next.type, c);
    }
  }
  parts.clear();
  if (debug) std::fprintf(stderr, "      %s merge: %.1fs\n", label, seconds());
}

// Nodes per partition of the out-edge scatter: TOVLEX_CSR_CHUNK, none when unset or 0.
std::optional<std::uint64_t> disk_builder_partition_nodes() {
  std::optional<std::uint64_t> c = disk_builder_setting("TOVLEX_CSR_CHUNK");
  if (c && *c == 0) return std::nullopt;
  return c;
}

constexpr std::uint64_t kDefaultPartitionNodes = 1000000;
// Graphs up to this many relationships fill their arrays directly unless TOVLEX_CSR_CHUNK asks
// for partitions: the partitioned build writes the same bytes, and its partition buffers and
// sort chunks only pay off once the arrays outgrow memory (at 10,000,000 relationships the
// direct fill peaks lower).
constexpr std::uint64_t kDirectFillEdges = std::uint64_t{1} << 26;
// Bytes of partition entries held before they are written out.
constexpr std::uint64_t kScatterBufferBytes = 536870900;
// The in-edge sort's chunk: 5 GiB of sort records.
constexpr std::uint64_t kInSortRecords = 223696213;

struct DiskScatterEntry {
  std::uint32_t edge;
  std::uint32_t source;
  std::uint32_t target;
};
static_assert(sizeof(DiskScatterEntry) == 12);

// Out-edges through node-range partitions: each live edge goes to the buffer of its source's
// range of `per_part` nodes; when the buffers hold about 512 MiB they are written out partition
// by partition, so the mapped output is written one region at a time. `cursor` starts as each
// node's count of entries written (zero); every node's entries come out in edge order.
void disk_builder_scatter_out(const MmapOrVec<EdgeEndpoint>& endpoints,
                              const MmapOrVec<std::uint64_t>& offsets, std::uint64_t n,
                              std::uint64_t per_part, std::vector<std::uint64_t>& cursor,
                              MmapOrVec<AdjacencyEntry>& out_edges) {
  const std::uint64_t parts = n == 0 ? 0 : (n + per_part - 1) / per_part;
  std::vector<std::vector<DiskScatterEntry>> buffers(static_cast<std::size_t>(parts));
  std::uint64_t held = 0;
  const auto flush = [&] {
    for (std::vector<DiskScatterEntry>& buffer : buffers) {
      for (const DiskScatterEntry& x : buffer)
        out_edges.set(offsets.get(x.source) + cursor[x.source]++,
                      AdjacencyEntry{x.target, x.edge});
      std::vector<DiskScatterEntry>().swap(buffer);
    }
    held = 0;
  };
  for (std::uint64_t e = 0, m = endpoints.len(); e < m; ++e) {
    const EdgeEndpoint ep = endpoints.get(e);
    if (ep.tombstone() || ep.source >= n) continue;
    buffers[ep.source / per_part].push_back(
        DiskScatterEntry{static_cast<std::uint32_t>(e), ep.source, ep.target});
    held += sizeof(DiskScatterEntry);
    if (held >= kScatterBufferBytes) flush();
  }
  flush();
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
  ++edge_changes_;
  ++next_edge_idx_;
  ++edge_count_;
  return e;
}

void DiskGraph::map_pending_edges(const std::string& path) {
  if (!pending_list_.empty()) return;
  pending_list_ = MmapOrVec<EdgeEndpoint>::create_mapped(path, kDiskPendingEdgeCapacity);
}

void DiskGraph::build_pending() {
  if (!pending_list_.empty()) DiskGraphBuilder::build_csr(*this);
}

void DiskGraphBuilder::sort_ranges_by_type(DiskSections& s) {
  if (s.out_edges.empty()) return;
  AdjacencyEntry* outs = const_cast<AdjacencyEntry*>(s.out_edges.as_slice().data());
  AdjacencyEntry* ins = const_cast<AdjacencyEntry*>(s.in_edges.as_slice().data());
  const std::uint64_t n = s.out_offsets.len() == 0 ? 0 : s.out_offsets.len() - 1;
  // Every node's ranges are its own and their order is total (type, then edge index), so the
  // nodes are sorted side by side with the bytes of sorting them one after another.
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& c) {
    for (std::uint64_t v = c.begin; v < c.end; ++v) {
      disk_builder_sort_range(outs + s.out_offsets.get(v), outs + s.out_offsets.get(v + 1),
                              s.endpoints);
      disk_builder_sort_range(ins + s.in_offsets.get(v), ins + s.in_offsets.get(v + 1),
                              s.endpoints);
    }
  });
}

void DiskGraphBuilder::build_conn_type_index(DiskSections& s, const std::string& dir,
                                             bool report) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t n = s.out_offsets.len() == 0 ? 0 : s.out_offsets.len() - 1;
  const std::span<const AdjacencyEntry> outs = s.out_edges.as_slice();
  std::map<std::uint64_t, std::vector<std::uint32_t>> lists;
  for (std::uint64_t v = 0; v < n; ++v) {
    std::optional<std::uint64_t> previous;
    for (std::uint64_t p = s.out_offsets.get(v), end = s.out_offsets.get(v + 1); p < end; ++p) {
      const AdjacencyEntry a = outs[p];
      if (a.edge == kNoIndex) continue;
      const std::uint64_t t = s.endpoints.get(a.edge).connection_type.as_u64();
      if (previous && *previous == t) continue;
      previous = t;
      std::vector<std::uint32_t>& list = lists[t];
      // Ranges are grouped by type, so a node meets each of its types once; the check keeps
      // the lists clean for ranges that are not.
      if (list.empty() || list.back() != v) list.push_back(static_cast<std::uint32_t>(v));
    }
  }
  std::uint64_t total = 0;
  for (auto& [t, list] : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    total += list.size();
  }
  auto make = [&](auto tag, const char* name, std::uint64_t count) {
    using T = decltype(tag);
    if (dir.empty()) return MmapOrVec<T>::new_heap();
    return MmapOrVec<T>::create_mapped((std::filesystem::path(dir) / name).string(), count);
  };
  MmapOrVec<std::uint64_t> types = make(std::uint64_t{}, kDiskConnTypesFile, lists.size());
  MmapOrVec<std::uint64_t> offsets =
      make(std::uint64_t{}, kDiskConnOffsetsFile, lists.size() + 1);
  MmapOrVec<std::uint32_t> sources = make(std::uint32_t{}, kDiskConnSourcesFile, total);
  std::uint64_t at = 0;
  for (const auto& [t, list] : lists) {
    types.push(t);
    offsets.push(at);
    for (std::uint32_t v : list) sources.push(v);
    at += list.size();
  }
  offsets.push(at);
  types.trim();
  offsets.trim();
  sources.trim();
  s.conn_types = std::move(types);
  s.conn_offsets = std::move(offsets);
  s.conn_sources = std::move(sources);
  if (report)
    std::fprintf(stderr,
                 "    Built conn-type inverted index: %llu types, %llu source entries (%.1fs)\n",
                 static_cast<unsigned long long>(lists.size()),
                 static_cast<unsigned long long>(total),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void DiskGraphBuilder::build_peer_counts(DiskSections& s, const std::string& dir, bool report) {
  build_peer_counts_over(s.endpoints.as_slice(), s, dir, report);
}

void DiskGraphBuilder::build_peer_counts_over(std::span<const EdgeEndpoint> eps, DiskSections& s,
                                              const std::string& dir, bool report) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t m = eps.size();
  s.peer_types = MmapOrVec<std::uint64_t>::new_heap();
  s.peer_offsets = MmapOrVec<std::uint64_t>::new_heap();
  s.peer_entries = MmapOrVec<std::uint32_t>::new_heap();
  if (m == 0) return;
  // The distinct types of live edges, ascending, and the highest target.
  std::vector<std::uint64_t> type_keys;
  std::uint32_t max_target = 0;
  {
    absl::flat_hash_set<std::uint64_t> seen;
    for (const EdgeEndpoint& ep : eps) {
      if (ep.tombstone()) continue;
      seen.insert(ep.connection_type.as_u64());
      max_target = std::max(max_target, ep.target);
    }
    type_keys.assign(seen.begin(), seen.end());
    std::sort(type_keys.begin(), type_keys.end());
  }
  absl::flat_hash_map<std::uint64_t, std::uint32_t> type_rank;
  for (std::size_t k = 0; k < type_keys.size(); ++k)
    type_rank.emplace(type_keys[k], static_cast<std::uint32_t>(k));
  const std::uint64_t width = std::uint64_t{max_target} + 1;

  // Per type, the (target, count) pairs ascending by target; counts saturate at the u32 maximum.
  // Few types over a graph's nodes are counted in one dense array (a type and node per cell),
  // anything wider by sorting (type, target) keys.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> per_type(type_keys.size());
  if (!type_keys.empty() && type_keys.size() * width <= 2 * m + (std::uint64_t{1} << 24)) {
    std::vector<std::uint32_t> cells(static_cast<std::size_t>(type_keys.size() * width), 0);
    for (const EdgeEndpoint& ep : eps) {
      if (ep.tombstone()) continue;
      std::uint32_t& c =
          cells[type_rank.find(ep.connection_type.as_u64())->second * width + ep.target];
      if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
    }
    for (std::size_t k = 0; k < type_keys.size(); ++k) {
      const std::uint32_t* row = cells.data() + k * width;
      for (std::uint64_t v = 0; v < width; ++v)
        if (row[v] != 0) per_type[k].emplace_back(static_cast<std::uint32_t>(v), row[v]);
    }
  } else if (!type_keys.empty()) {
    std::vector<std::uint64_t> keys;
    keys.reserve(static_cast<std::size_t>(m));
    for (const EdgeEndpoint& ep : eps) {
      if (ep.tombstone()) continue;
      keys.push_back((std::uint64_t{type_rank.find(ep.connection_type.as_u64())->second} << 32) |
                     ep.target);
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t j = i;
      while (j < keys.size() && keys[j] == keys[i]) ++j;
      const std::uint64_t run = j - i;
      per_type[keys[i] >> 32].emplace_back(
          static_cast<std::uint32_t>(keys[i]),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(run, std::numeric_limits<std::uint32_t>::max())));
      i = j;
    }
  }
  std::uint64_t pairs = 0;
  for (const auto& per_node : per_type) pairs += per_node.size();
  auto make = [&](auto tag, const char* name, std::uint64_t count) {
    using T = decltype(tag);
    if (dir.empty()) return MmapOrVec<T>::new_heap();
    return MmapOrVec<T>::create_mapped((std::filesystem::path(dir) / name).string(), count);
  };
  MmapOrVec<std::uint64_t> types = make(std::uint64_t{}, kDiskPeerTypesFile, type_keys.size());
  MmapOrVec<std::uint64_t> offsets =
      make(std::uint64_t{}, kDiskPeerOffsetsFile, type_keys.size() + 1);
  MmapOrVec<std::uint32_t> entries = make(std::uint32_t{}, kDiskPeerEntriesFile, 2 * pairs);
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < type_keys.size(); ++k) {
    types.push(type_keys[k]);
    offsets.push(at);
    for (const auto& [node, n] : per_type[k]) {
      entries.push(node);
      entries.push(n);
    }
    at += per_type[k].size();
  }
  offsets.push(at);
  types.trim();
  offsets.trim();
  entries.trim();
  s.peer_types = std::move(types);
  s.peer_offsets = std::move(offsets);
  s.peer_entries = std::move(entries);
  if (report)
    std::fprintf(stderr, "    Built peer-count histogram: %llu types, %llu (peer, count) pairs (%.1fs)\n",
                 static_cast<unsigned long long>(type_keys.size()),
                 static_cast<unsigned long long>(pairs),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void DiskGraph::rebuild_peer_counts(bool report) {
  const std::uint64_t bound = std::min<std::uint64_t>(next_edge_idx_, endpoint_count());
  if (bound == 0) return;
  std::vector<EdgeEndpoint> live;
  std::span<const EdgeEndpoint> eps;
  if (appended_endpoints_.empty() && removed_edges_.empty()) {
    eps = sections_->endpoints.as_slice().first(static_cast<std::size_t>(bound));
  } else {
    live.reserve(static_cast<std::size_t>(bound));
    for (std::uint64_t e = 0; e < bound; ++e)
      live.push_back(edge_endpoint(static_cast<std::uint32_t>(e)));
    eps = live;
  }
  // Built aside and swapped in whole, so a failure leaves the histogram the graph had.
  auto rebuilt = std::make_shared<DiskSections>();
  DiskGraphBuilder::build_peer_counts_over(eps, *rebuilt, std::string(), report);
  peer_sections_ = std::move(rebuilt);
  peer_counts_stamp_ = edge_changes_;
}

std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> DiskGraph::peer_counts_of_type(
    InternedKey type) const {
  const DiskSections& hist = peer_histogram();
  const std::span<const std::uint64_t> types = hist.peer_types.as_slice();
  auto it = std::lower_bound(types.begin(), types.end(), type.as_u64());
  if (it == types.end() || *it != type.as_u64()) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(it - types.begin());
  const std::uint64_t first = hist.peer_offsets.get(k);
  const std::uint64_t last = hist.peer_offsets.get(k + 1);
  absl::flat_hash_map<std::uint32_t, std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(last - first));
  for (std::uint64_t p = first; p < last; ++p)
    out.emplace(hist.peer_entries.get(2 * p), hist.peer_entries.get(2 * p + 1));
  return out;
}

std::span<const std::uint32_t> DiskGraph::sources_of_type(InternedKey type) const {
  const std::span<const std::uint64_t> types = sections_->conn_types.as_slice();
  auto it = std::lower_bound(types.begin(), types.end(), type.as_u64());
  if (it == types.end() || *it != type.as_u64()) return {};
  const std::size_t k = static_cast<std::size_t>(it - types.begin());
  const MmapOrVec<std::uint64_t>& offsets = sections_->conn_offsets;
  const std::uint64_t sources = sections_->conn_sources.len();
  if (k + 1 >= offsets.len())
    throw EngineError::file_format(
        offsets.path().empty() ? std::string("connection-type index") : offsets.path(),
        fmt::format("damaged disk graph connection-type index section: {} offsets for {} types",
                    offsets.len(), types.size()));
  const std::uint64_t first = offsets.get(k);
  const std::uint64_t last = offsets.get(k + 1);
  if (first > last || last > sources)
    throw EngineError::file_format(
        offsets.path().empty() ? std::string("connection-type index") : offsets.path(),
        fmt::format("damaged disk graph connection-type index section: type {} spans sources "
                    "{}..{} of {}",
                    k, first, last, sources));
  return sections_->conn_sources.as_slice().subspan(first, last - first);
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
  s.node_slots = disk_zeroed_section<NodeSlot>(out, kDiskNodeSlotsFile, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const NodeSlot slot = g.node_slot(static_cast<std::uint32_t>(i));
    if (slot.live()) s.node_slots.set(i, slot);
  }
  s.endpoints = disk_zeroed_section<EdgeEndpoint>(out, kDiskEdgeEndpointsFile, m);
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

  // From here on the degree vectors are the fill cursors.
  disk_offsets_from_degrees(s, out, out_deg, in_deg, n);
  if (debug) std::fprintf(stderr, "    CSR step 2/3: offsets (%.1fs)\n", seconds());

  s.out_edges = disk_zeroed_section<AdjacencyEntry>(out, kDiskOutEdgesFile, live);
  s.in_edges = disk_zeroed_section<AdjacencyEntry>(out, kDiskInEdgesFile, live);
  const bool merge_sort = disk_builder_merge_sort_selected();
  if (merge_sort) {
    std::vector<std::uint64_t>().swap(out_deg);
    std::vector<std::uint64_t>().swap(in_deg);
    // Chunk files go to their own directory beside the output.
    std::string scratch;
    if (!out.empty()) {
      scratch = (fs::path(out).parent_path() /
                 ("_csr_build_" + fs::path(out).filename().string().substr(12)))
                    .string();
      disk_builder_mkdirs(scratch);
    }
    disk_builder_merge_sort(s.endpoints, live, true, scratch, s.out_edges, debug);
    disk_builder_merge_sort(s.endpoints, live, false, scratch, s.in_edges, debug);
    if (!scratch.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    }
  } else if (const std::optional<std::uint64_t> chunk = disk_builder_partition_nodes();
             chunk || live > kDirectFillEdges) {
    // Partitioned: out-edges scattered range by range, in-edges by an external sort whose
    // chunks bound the memory; the bytes are those of the direct fill below.
    std::vector<std::uint64_t>().swap(in_deg);
    std::fill(out_deg.begin(), out_deg.end(), 0);
    disk_builder_scatter_out(s.endpoints, s.out_offsets, n, chunk.value_or(kDefaultPartitionNodes),
                             out_deg, s.out_edges);
    std::vector<std::uint64_t>().swap(out_deg);
    if (debug) std::fprintf(stderr, "    CSR step 3a/4: out_edges scatter (%.1fs)\n", seconds());
    AdjacencyEntry* outs = const_cast<AdjacencyEntry*>(s.out_edges.as_slice().data());
    for (std::uint64_t v = 0; v < n; ++v)
      disk_builder_sort_range(outs + s.out_offsets.get(v), outs + s.out_offsets.get(v + 1),
                              s.endpoints);
    if (debug)
      std::fprintf(stderr, "    CSR step 3b/4: out_edges sort by type (%.1fs)\n", seconds());
    std::string scratch;
    if (!out.empty()) {
      scratch = (fs::path(out) / "_in_sort").string();
      disk_builder_mkdirs(scratch);
    }
    disk_builder_merge_sort(s.endpoints, live, false, scratch, s.in_edges, debug, kInSortRecords,
                            false);
    if (!scratch.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    }
    if (debug)
      std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", seconds());
  } else {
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
  }
  if (debug) std::fprintf(stderr, "    CSR step 3/3: adjacency by type (%.1fs)\n", seconds());
  build_conn_type_index(s, out, debug);
  build_peer_counts(s, out, debug);

  if (!out.empty()) {
    g.data_dir_ = dir;
    // Renamed into the section directory: a file replaced there stays alive for whoever still
    // maps it. The arrays stay mapped across the rename.
    for (const char* name : {kDiskNodeSlotsFile, kDiskOutOffsetsFile, kDiskOutEdgesFile,
                             kDiskInOffsetsFile, kDiskInEdgesFile, kDiskEdgeEndpointsFile,
                             kDiskConnTypesFile, kDiskConnOffsetsFile, kDiskConnSourcesFile,
                             kDiskPeerTypesFile, kDiskPeerOffsetsFile, kDiskPeerEntriesFile}) {
      std::error_code ec;
      fs::rename(fs::path(out) / name, fs::path(dir) / name, ec);
      if (ec) throw EngineError::io("rename", (fs::path(out) / name).string(), ec.value());
    }
    std::error_code ignored;
    fs::remove_all(out, ignored);
  }

  g.sections_ = std::make_shared<DiskSections>(std::move(s));
  g.peer_sections_.reset();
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
    std::fprintf(stderr, "    CSR total: %.1fs (%llu edges, %llu nodes) [%s]\n", seconds(),
                 static_cast<unsigned long long>(m), static_cast<unsigned long long>(n),
                 merge_sort ? "merge_sort" : "partitioned");
}

}  // namespace tovlex
