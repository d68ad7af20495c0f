// Bulk loading into a disk graph: the pending-edge section and the CSR build over it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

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

// Items per chunk of the build's pool regions: at least kBuildMinChunk, so that a small graph
// is built in one piece on the calling thread.
constexpr std::size_t kBuildMinChunk = 16384;

std::size_t disk_build_chunk_len(std::uint64_t n) {
  return std::max(parallel::default_chunk_len(static_cast<std::size_t>(n)), kBuildMinChunk);
}

// Cuts the nodes [0, n) into at most `most` consecutive ranges of about equal work for the pool
// (fewer for small graphs), a node weighing one plus its entries in the offset arrays `a` and
// `b` (n + 1 offsets each, or empty). Gives the boundaries, from 0 to n.
std::vector<std::uint64_t> disk_node_ranges(std::span<const std::uint64_t> a,
                                            std::span<const std::uint64_t> b, std::uint64_t n,
                                            std::uint64_t most) {
  const auto weight = [&](std::uint64_t v) {
    std::uint64_t w = v;
    if (!a.empty()) w += a[v] - a[0];
    if (!b.empty()) w += b[v] - b[0];
    return w;
  };
  const std::uint64_t total = weight(n);
  const std::uint64_t ranges = std::clamp<std::uint64_t>(total / kBuildMinChunk, 1, most);
  std::vector<std::uint64_t> bounds{0};
  for (std::uint64_t r = 1; r < ranges; ++r) {
    // The first node whose weight before it reaches r / ranges of the total.
    const std::uint64_t goal = total / ranges * r;
    std::uint64_t lo = bounds.back(), hi = n;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (weight(mid) < goal) lo = mid + 1; else hi = mid;
    }
    if (lo > bounds.back() && lo < n) bounds.push_back(lo);
  }
  bounds.push_back(n);
  return bounds;
}

// Ranges for sorting: several per pool worker, so that a heavy range does not hold up the rest.
std::uint64_t disk_sort_ranges_most() { return 4 * std::uint64_t{parallel::pool_size()}; }

// Ranges for a pass in which every range reads all `records` records and keeps those of its own
// nodes, so that no counter or cursor is shared between workers: one per pool worker, one for
// few records and for more than kScanAllMostRecords (read that many times over, records that
// outgrow memory would be read from the device each time).
constexpr std::uint64_t kScanAllMostRecords = std::uint64_t{1} << 26;

std::uint64_t disk_scan_ranges_most(std::uint64_t records) {
  return records < kBuildMinChunk || records > kScanAllMostRecords
             ? 1
             : std::uint64_t{parallel::pool_size()};
}

// Runs fn(chunk) over the chunks of [0, n) on the pool and gives their results in chunk order.
// Every chunk runs to its end or its own failure, and the failure of the lowest failing chunk
// is rethrown: a damaged record is reported as a pass in index order reports it, whatever the
// scheduling.
template <class F>
auto disk_build_region(std::uint64_t n, std::size_t chunk_len, F&& fn) {
  using R = std::invoke_result_t<F&, const parallel::Chunk&>;
  auto parts = parallel::run_region(
      static_cast<std::size_t>(n), chunk_len,
      [&](const parallel::Chunk& c) -> std::pair<R, std::exception_ptr> {
        try {
          return {fn(c), nullptr};
        } catch (...) {
          return {R{}, std::current_exception()};
        }
      });
  std::vector<R> out;
  out.reserve(parts.size());
  for (auto& [r, failure] : parts) {
    if (failure) std::rethrow_exception(failure);
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the offsets of `nodes` nodes from their degrees into the zeroed offset sections of `s`
// and zeroes the degrees, in node ranges on the pool.
void disk_fill_offsets(DiskSections& s, std::vector<std::uint64_t>& out_deg,
                       std::vector<std::uint64_t>& in_deg, std::uint64_t nodes) {
  std::uint64_t* out_off = s.out_offsets.as_mut_slice().data();
  std::uint64_t* in_off = s.in_offsets.as_mut_slice().data();
  // Both passes cut [0, nodes) into the same chunks: the sums of each, then the offsets from
  // the prefix sum of the chunks before it.
  const std::size_t len = disk_build_chunk_len(nodes);
  using Sums = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Sums> starts = parallel::run_region(nodes, len, [&](const parallel::Chunk& c) {
    Sums sums{0, 0};
    for (std::uint64_t v = c.begin; v < c.end; ++v) {
      sums.first += out_deg[v];
      sums.second += in_deg[v];
    }
    return sums;
  });
  Sums total{0, 0};
  for (Sums& chunk : starts) {
    const Sums before = total;
    total.first += chunk.first;
    total.second += chunk.second;
    chunk = before;
  }
  parallel::for_each_chunk(nodes, len, [&](const parallel::Chunk& c) {
    auto [out_sum, in_sum] = starts[c.index];
    for (std::uint64_t v = c.begin; v < c.end; ++v) {
      out_off[v] = out_sum;
      in_off[v] = in_sum;
      out_sum += out_deg[v];
      in_sum += in_deg[v];
      out_deg[v] = 0;
      in_deg[v] = 0;
    }
  });
  out_off[nodes] = total.first;
  in_off[nodes] = total.second;
}

// Faults in the pages of a fresh mapped section before the pool writes it, from one thread:
// the first writes into one file from several threads wait on each other in the file system,
// while one thread per file does not. Only a speed-up; a refusal leaves the pages to be faulted
// by the writes.
void disk_prefault(std::span<std::byte> section) {
  if (!section.empty()) ::madvise(section.data(), section.size(), MADV_POPULATE_WRITE);
}

template <class T>
std::span<std::byte> disk_mapped_bytes(MmapOrVec<T>& a) {
  if (!a.is_mapped() || a.empty()) return {};
  return std::as_writable_bytes(a.as_mut_slice());
}

// A derived section of `count` values that fill(T*) writes: the file `name` in `dir`, or a heap
// array when `dir` is empty. A file of at least the mapped minimum is made at its size and
// written in place, with no flush of its own (publishing a generation flushes every file it
// holds); a shorter one is written whole, then mapped.
template <class T, class Fill>
MmapOrVec<T> disk_derived_section(const std::string& dir, const char* name, std::uint64_t count,
                                  Fill&& fill) {
  if (dir.empty() || count < mmap_detail::kMinMappedElements) {
    std::vector<T> values(static_cast<std::size_t>(count));
    fill(values.data());
    if (dir.empty()) return MmapOrVec<T>::new_heap(values);
    const std::string path = (std::filesystem::path(dir) / name).string();
    disk_build_write_file(path, values.data(), values.size() * sizeof(T));
    return MmapOrVec<T>::open_existing(path, count);
  }
  MmapOrVec<T> a = MmapOrVec<T>::create_zeroed((std::filesystem::path(dir) / name).string(), count);
  const std::span<std::byte> bytes = disk_mapped_bytes(a);
  disk_prefault(bytes);
  fill(a.as_mut_slice().data());
  // The written pages leave this process's resident set (they stay in the page cache with
  // their data), as a trimmed array's do.
  ::madvise(bytes.data(), bytes.size(), MADV_DONTNEED);
  return a;
}

// The debug lines of the two derived indexes of `s`, built since `start`.
void disk_report_conn_type_index(const DiskSections& s,
                                 std::chrono::steady_clock::time_point start) {
  std::fprintf(stderr, "    Built conn-type inverted index: %llu types, %llu source entries (%.1fs)\n",
               static_cast<unsigned long long>(s.conn_types.len()),
               static_cast<unsigned long long>(s.conn_sources.len()),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void disk_report_peer_counts(const DiskSections& s, std::chrono::steady_clock::time_point start) {
  std::fprintf(stderr, "    Built peer-count histogram: %llu types, %llu (peer, count) pairs (%.1fs)\n",
               static_cast<unsigned long long>(s.peer_types.len()),
               static_cast<unsigned long long>(s.peer_entries.len() / 2),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// An adjacency entry with its sort key, gathered once per entry rather than per comparison.
struct DiskTypeSortKey {
  std::uint64_t type;
  std::uint32_t edge;
  std::uint32_t peer;
};

// Orders one node's adjacency range by the connection-type key of its edges (unsigned), ties
// by edge index, so every build of the same edges gives the same bytes whatever order the range
// was filled in. `keys` is scratch.
void disk_builder_sort_range(AdjacencyEntry* first, AdjacencyEntry* last,
                             std::span<const EdgeEndpoint> endpoints,
                             std::vector<DiskTypeSortKey>& keys) {
  if (last - first < 2) return;
  keys.clear();
  for (const AdjacencyEntry* p = first; p != last; ++p) {
    TOVLEX_CHECK(p->edge < endpoints.size(), "adjacency entry names an edge beyond the records");
    keys.push_back(DiskTypeSortKey{endpoints[p->edge].connection_type.as_u64(), p->edge, p->peer});
  }
  const auto less = [](const DiskTypeSortKey& a, const DiskTypeSortKey& b) {
    return a.type != b.type ? a.type < b.type : a.edge < b.edge;
  };
  // A range filled in edge order with a single type is in order already.
  if (std::is_sorted(keys.begin(), keys.end(), less)) return;
  std::sort(keys.begin(), keys.end(), less);
  for (const DiskTypeSortKey& k : keys) *first++ = AdjacencyEntry{k.peer, k.edge};
}

// Sorts the range of every node of [0, n) in `adjacency` on the pool, in node ranges of about
// equal work.
void disk_builder_sort_ranges(MmapOrVec<AdjacencyEntry>& adjacency,
                              const MmapOrVec<std::uint64_t>& offsets,
                              std::span<const EdgeEndpoint> endpoints, std::uint64_t n) {
  if (adjacency.empty() || n == 0) return;
  AdjacencyEntry* entries = adjacency.as_mut_slice().data();
  const std::span<const std::uint64_t> off = offsets.as_slice();
  const std::vector<std::uint64_t> bounds = disk_node_ranges(off, {}, n, disk_sort_ranges_most());
  parallel::for_each_chunk(bounds.size() - 1, 1, [&](const parallel::Chunk& c) {
    std::vector<DiskTypeSortKey> keys;
    for (std::uint64_t v = bounds[c.index]; v < bounds[c.index + 1]; ++v)
      disk_builder_sort_range(entries + off[v], entries + off[v + 1], endpoints, keys);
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
  relationship_keys_.note(record.connection_type, record.properties);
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

void disk_offsets_from_degrees(DiskSections& s, const std::string& dir,
                               std::vector<std::uint64_t>& out_deg,
                               std::vector<std::uint64_t>& in_deg, std::uint64_t nodes) {
  s.out_offsets = disk_zeroed_section<std::uint64_t>(dir, kDiskOutOffsetsFile, nodes + 1);
  s.in_offsets = disk_zeroed_section<std::uint64_t>(dir, kDiskInOffsetsFile, nodes + 1);
  disk_fill_offsets(s, out_deg, in_deg, nodes);
}

void DiskGraphBuilder::sort_ranges_by_type(DiskSections& s) {
  if (s.out_edges.empty()) return;
  const std::uint64_t n = s.out_offsets.len() == 0 ? 0 : s.out_offsets.len() - 1;
  // Every node's ranges are its own and their order is total (type, then edge index), so the
  // nodes are sorted side by side with the bytes of sorting them one after another.
  const std::span<const EdgeEndpoint> endpoints = s.endpoints.as_slice();
  disk_builder_sort_ranges(s.out_edges, s.out_offsets, endpoints, n);
  disk_builder_sort_ranges(s.in_edges, s.in_offsets, endpoints, n);
}

void DiskGraphBuilder::build_conn_type_index(DiskSections& s, const std::string& dir,
                                             bool report) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t n = s.out_offsets.len() == 0 ? 0 : s.out_offsets.len() - 1;
  const std::span<const AdjacencyEntry> outs = s.out_edges.as_slice();
  const std::span<const std::uint64_t> off = s.out_offsets.as_slice();
  // Per node range on the pool, the nodes of each type in the range; the ranges are ascending,
  // so each type's list is the concatenation of its lists in range order.
  using Lists = std::map<std::uint64_t, std::vector<std::uint32_t>>;
  const std::vector<std::uint64_t> bounds =
      n == 0 ? std::vector<std::uint64_t>{} : disk_node_ranges(off, {}, n, disk_sort_ranges_most());
  const std::vector<Lists> parts = parallel::run_region(
      bounds.empty() ? 0 : bounds.size() - 1, 1, [&](const parallel::Chunk& c) {
        Lists lists;
        for (std::uint64_t v = bounds[c.index]; v < bounds[c.index + 1]; ++v) {
          std::optional<std::uint64_t> previous;
          for (std::uint64_t p = off[v], end = off[v + 1]; p < end; ++p) {
            const AdjacencyEntry a = outs[p];
            if (a.edge == kNoIndex) continue;
            const std::uint64_t t = s.endpoints.get(a.edge).connection_type.as_u64();
            if (previous && *previous == t) continue;
            previous = t;
            std::vector<std::uint32_t>& list = lists[t];
            // Ranges are grouped by type, so a node meets each of its types once; the check
            // keeps the lists clean for ranges that are not. Nodes come in ascending order, so
            // every list is ascending with each node once.
            if (list.empty() || list.back() != v) list.push_back(static_cast<std::uint32_t>(v));
          }
        }
        return lists;
      });
  // Per type, its first source and where each range's list of it starts.
  std::map<std::uint64_t, std::vector<std::uint64_t>> at_of;
  for (const Lists& lists : parts)
    for (const auto& [t, list] : lists) at_of.try_emplace(t);
  std::uint64_t total = 0;
  for (auto& [t, at] : at_of) {
    at.assign(parts.size() + 1, 0);
    at[0] = total;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto it = parts[k].find(t);
      total += it == parts[k].end() ? 0 : it->second.size();
      at[k + 1] = total;
    }
  }
  s.conn_types = disk_derived_section<std::uint64_t>(
      dir, kDiskConnTypesFile, at_of.size(), [&](std::uint64_t* out) {
        for (const auto& [t, at] : at_of) *out++ = t;
      });
  s.conn_offsets = disk_derived_section<std::uint64_t>(
      dir, kDiskConnOffsetsFile, at_of.size() + 1, [&](std::uint64_t* out) {
        for (const auto& [t, at] : at_of) *out++ = at.front();
        *out = total;
      });
  s.conn_sources = disk_derived_section<std::uint32_t>(
      dir, kDiskConnSourcesFile, total, [&](std::uint32_t* out) {
        parallel::for_each_chunk(parts.size(), 1, [&](const parallel::Chunk& c) {
          for (const auto& [t, list] : parts[c.index])
            std::copy(list.begin(), list.end(), out + at_of.find(t)->second[c.index]);
        });
      });
  if (report) disk_report_conn_type_index(s, start);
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
  // The distinct types of live edges, ascending, and the highest target, gathered per chunk of
  // records on the pool.
  const std::size_t len = disk_build_chunk_len(m);
  struct Seen {
    absl::flat_hash_set<std::uint64_t> types;
    std::uint32_t max_target = 0;
  };
  std::vector<std::uint64_t> type_keys;
  std::uint32_t max_target = 0;
  {
    const std::vector<Seen> seen = parallel::run_region(m, len, [&](const parallel::Chunk& c) {
      Seen out;
      std::optional<std::uint64_t> last;
      for (std::uint64_t e = c.begin; e < c.end; ++e) {
        const EdgeEndpoint& ep = eps[e];
        if (ep.tombstone()) continue;
        if (last != ep.connection_type.as_u64()) {
          last = ep.connection_type.as_u64();
          out.types.insert(*last);
        }
        out.max_target = std::max(out.max_target, ep.target);
      }
      return out;
    });
    absl::flat_hash_set<std::uint64_t> all;
    for (const Seen& part : seen) {
      all.insert(part.types.begin(), part.types.end());
      max_target = std::max(max_target, part.max_target);
    }
    type_keys.assign(all.begin(), all.end());
    std::sort(type_keys.begin(), type_keys.end());
  }
  absl::flat_hash_map<std::uint64_t, std::uint32_t> type_rank;
  for (std::size_t k = 0; k < type_keys.size(); ++k)
    type_rank.emplace(type_keys[k], static_cast<std::uint32_t>(k));
  // A type's position among the types: a look along them for a few, the map for more.
  const auto rank_of = [&](std::uint64_t key) -> std::uint64_t {
    if (type_keys.size() <= 8) {
      std::size_t k = 0;
      while (type_keys[k] != key) ++k;
      return k;
    }
    return type_rank.find(key)->second;
  };
  const std::uint64_t width = std::uint64_t{max_target} + 1;

  // Per type, the (target, count) pairs ascending by target, flattened type by type with where
  // each type's pairs start; counts saturate at the u32 maximum.
  // Few types over a graph's nodes are counted in one dense array (a type and node per cell),
  // anything wider by sorting (type, target) keys.
  std::vector<std::uint64_t> type_start(type_keys.size() + 1, 0);
  std::uint64_t pairs = 0;
  // The entries section: 2 * pairs values that fill(std::uint32_t*) writes.
  const auto write_entries = [&](auto&& fill) {
    s.peer_entries = disk_derived_section<std::uint32_t>(dir, kDiskPeerEntriesFile, 2 * pairs, fill);
  };
  // A cell counts at most every record, so below 2^32 records none saturates.
  if (!type_keys.empty() && type_keys.size() * width <= 2 * m + (std::uint64_t{1} << 24) &&
      m < std::numeric_limits<std::uint32_t>::max()) {
    std::vector<std::uint32_t> cells(static_cast<std::size_t>(type_keys.size() * width), 0);
    // Per range of targets on the pool: every range reads all records and counts its own.
    const std::vector<std::uint64_t> bounds =
        disk_node_ranges({}, {}, width, disk_scan_ranges_most(m));
    parallel::for_each_chunk(bounds.size() - 1, 1, [&](const parallel::Chunk& c) {
      const std::uint64_t lo = bounds[c.index], span = bounds[c.index + 1] - lo;
      for (const EdgeEndpoint& ep : eps) {
        if (ep.tombstone() || ep.target - lo >= span) continue;
        ++cells[rank_of(ep.connection_type.as_u64()) * width + ep.target];
      }
    });
    // The nonzero cells in cell order, which is (type, target) order, go straight from their
    // chunk of cells into the entries: first each chunk's count per type it spans, then the
    // pairs at the chunk's place.
    const std::size_t chunk = disk_build_chunk_len(cells.size());
    const std::vector<std::vector<std::uint64_t>> per_type =
        parallel::run_region(cells.size(), chunk, [&](const parallel::Chunk& c) {
          const std::uint64_t first = c.begin / width;
          std::vector<std::uint64_t> counts((c.end - 1) / width - first + 1, 0);
          for (std::uint64_t i = c.begin; i < c.end; ++i)
            if (cells[i] != 0) ++counts[i / width - first];
          return counts;
        });
    std::vector<std::uint64_t> chunk_at(per_type.size(), 0);
    for (std::size_t k = 0; k < per_type.size(); ++k) {
      chunk_at[k] = pairs;
      const std::uint64_t first = k * chunk / width;
      for (std::size_t t = 0; t < per_type[k].size(); ++t) {
        type_start[first + t + 1] += per_type[k][t];
        pairs += per_type[k][t];
      }
    }
    write_entries([&](std::uint32_t* out) {
      parallel::for_each_chunk(cells.size(), chunk, [&](const parallel::Chunk& c) {
        std::uint32_t* at = out + 2 * chunk_at[c.index];
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
          if (cells[i] == 0) continue;
          *at++ = static_cast<std::uint32_t>(i % width);
          *at++ = cells[i];
        }
      });
    });
  } else if (!type_keys.empty()) {
    std::vector<std::uint64_t> keys;
    keys.reserve(static_cast<std::size_t>(m));
    for (const EdgeEndpoint& ep : eps) {
      if (ep.tombstone()) continue;
      keys.push_back((std::uint64_t{type_rank.find(ep.connection_type.as_u64())->second} << 32) |
                     ep.target);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> flat;
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t j = i;
      while (j < keys.size() && keys[j] == keys[i]) ++j;
      const std::uint64_t run = j - i;
      ++type_start[(keys[i] >> 32) + 1];
      flat.emplace_back(
          static_cast<std::uint32_t>(keys[i]),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(run, std::numeric_limits<std::uint32_t>::max())));
      i = j;
    }
    pairs = flat.size();
    write_entries([&](std::uint32_t* out) {
      for (const auto& [node, count] : flat) {
        *out++ = node;
        *out++ = count;
      }
    });
  } else {
    write_entries([](std::uint32_t*) {});
  }
  for (std::size_t k = 0; k < type_keys.size(); ++k) type_start[k + 1] += type_start[k];
  s.peer_types = disk_derived_section<std::uint64_t>(
      dir, kDiskPeerTypesFile, type_keys.size(),
      [&](std::uint64_t* out) { std::copy(type_keys.begin(), type_keys.end(), out); });
  s.peer_offsets = disk_derived_section<std::uint64_t>(
      dir, kDiskPeerOffsetsFile, type_keys.size() + 1,
      [&](std::uint64_t* out) { std::copy(type_start.begin(), type_start.end(), out); });
  if (report) disk_report_peer_counts(s, start);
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
  saved_histogram_inexact_ = false;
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

  // The live edges first (a failure is reported as a pass in edge order reports it): their
  // count sizes the adjacency sections, which are then made with the others.
  std::uint64_t live = 0;
  bool vacant = false;
  {
    struct Tally {
      std::uint64_t live = 0;
      bool vacant = false;
    };
    const std::vector<Tally> tallies =
        disk_build_region(m, disk_build_chunk_len(m), [&](const parallel::Chunk& c) {
          Tally t;
          for (std::uint64_t e = c.begin; e < c.end; ++e) {
            if (endpoint(e).tombstone())
              t.vacant = true;
            else
              ++t.live;
          }
          return t;
        });
    for (const Tally& t : tallies) {
      live += t.live;
      vacant = vacant || t.vacant;
    }
  }
  const bool merge_sort = disk_builder_merge_sort_selected();
  const std::optional<std::uint64_t> partition = disk_builder_partition_nodes();
  const bool direct = !merge_sort && !partition && live <= kDirectFillEdges;
  DiskSections s;
  s.node_slots = disk_zeroed_section<NodeSlot>(out, kDiskNodeSlotsFile, n);
  s.endpoints = disk_zeroed_section<EdgeEndpoint>(out, kDiskEdgeEndpointsFile, m);
  s.out_offsets = disk_zeroed_section<std::uint64_t>(out, kDiskOutOffsetsFile, n + 1);
  s.in_offsets = disk_zeroed_section<std::uint64_t>(out, kDiskInOffsetsFile, n + 1);
  s.out_edges = disk_zeroed_section<AdjacencyEntry>(out, kDiskOutEdgesFile, live);
  s.in_edges = disk_zeroed_section<AdjacencyEntry>(out, kDiskInEdgesFile, live);
  // One pool task per file: the node slots and the endpoint records are copied by a task each
  // while, for the direct fill, the pages of its other sections are faulted in by a task each
  // (first writes into one file from several threads wait on each other in the file system).
  std::vector<std::span<std::byte>> faulted;
  if (direct)
    faulted = {disk_mapped_bytes(s.out_edges), disk_mapped_bytes(s.in_edges),
               disk_mapped_bytes(s.out_offsets), disk_mapped_bytes(s.in_offsets)};
  parallel::for_each_chunk(2 + faulted.size(), 1, [&](const parallel::Chunk& c) {
    if (c.index == 0) {
      for (std::uint64_t e = 0; e < m; ++e) s.endpoints.set(e, endpoint(e));
    } else if (c.index == 1) {
      for (std::uint64_t i = 0; i < n; ++i) {
        const NodeSlot slot = g.node_slot(static_cast<std::uint32_t>(i));
        if (slot.live()) s.node_slots.set(i, slot);
      }
    } else {
      disk_prefault(faulted[c.index - 2]);
    }
  });
  // The degrees per node range: every range reads all records and counts its own nodes.
  std::vector<std::uint64_t> out_deg(n, 0), in_deg(n, 0);
  if (m > 0) {
    const EdgeEndpoint* eps = s.endpoints.as_slice().data();
    const std::vector<std::uint64_t> bounds =
        disk_node_ranges({}, {}, n, disk_scan_ranges_most(m));
    parallel::for_each_chunk(bounds.size() - 1, 1, [&](const parallel::Chunk& c) {
      const std::uint64_t lo = bounds[c.index], span = bounds[c.index + 1] - lo;
      for (std::uint64_t e = 0; e < m; ++e) {
        const EdgeEndpoint ep = eps[e];
        if (ep.tombstone()) continue;
        if (ep.source - lo < span) ++out_deg[ep.source];
        if (ep.target - lo < span) ++in_deg[ep.target];
      }
    });
  }
  if (debug)
    std::fprintf(stderr, "    CSR step 1/3: endpoints + degrees (%.1fs)\n", seconds());

  // From here on the degree vectors are the fill cursors.
  disk_fill_offsets(s, out_deg, in_deg, n);
  if (debug) std::fprintf(stderr, "    CSR step 2/3: offsets (%.1fs)\n", seconds());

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
  } else if (const std::optional<std::uint64_t> chunk = partition;
             chunk || live > kDirectFillEdges) {
    // Partitioned: out-edges scattered range by range, in-edges by an external sort whose
    // chunks bound the memory; the bytes are those of the direct fill below.
    std::vector<std::uint64_t>().swap(in_deg);
    std::fill(out_deg.begin(), out_deg.end(), 0);
    disk_builder_scatter_out(s.endpoints, s.out_offsets, n, chunk.value_or(kDefaultPartitionNodes),
                             out_deg, s.out_edges);
    std::vector<std::uint64_t>().swap(out_deg);
    if (debug) std::fprintf(stderr, "    CSR step 3a/4: out_edges scatter (%.1fs)\n", seconds());
    disk_builder_sort_ranges(s.out_edges, s.out_offsets, s.endpoints.as_slice(), n);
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
    // Per node range on the pool: every range reads all records and fills the entries of its
    // own nodes in edge order; the sort by type that follows orders each node's range.
    if (live > 0) {
      AdjacencyEntry* outs = s.out_edges.as_mut_slice().data();
      AdjacencyEntry* ins = s.in_edges.as_mut_slice().data();
      const std::span<const std::uint64_t> out_off = s.out_offsets.as_slice();
      const std::span<const std::uint64_t> in_off = s.in_offsets.as_slice();
      const EdgeEndpoint* eps = s.endpoints.as_slice().data();
      const std::vector<std::uint64_t> bounds =
          disk_node_ranges(out_off, in_off, n, disk_scan_ranges_most(m));
      parallel::for_each_chunk(bounds.size() - 1, 1, [&](const parallel::Chunk& c) {
        const std::uint64_t lo = bounds[c.index], span = bounds[c.index + 1] - lo;
        for (std::uint64_t e = 0; e < m; ++e) {
          const EdgeEndpoint ep = eps[e];
          if (ep.tombstone()) continue;
          const auto idx = static_cast<std::uint32_t>(e);
          if (ep.source - lo < span)
            outs[out_off[ep.source] + out_deg[ep.source]++] = AdjacencyEntry{ep.target, idx};
          if (ep.target - lo < span)
            ins[in_off[ep.target] + in_deg[ep.target]++] = AdjacencyEntry{ep.source, idx};
        }
      });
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
  g.saved_histogram_inexact_ = false;
  // Every edge is in the new sections; a record kept vacant above no longer counts.
  g.edge_count_ = live;
  g.pending_list_ = MmapOrVec<EdgeEndpoint>::new_heap();
  g.pending_base_ = 0;
  g.release_pins_now();
  if (debug)
    std::fprintf(stderr, "    CSR total: %.1fs (%llu edges, %llu nodes) [%s]\n", seconds(),
                 static_cast<unsigned long long>(m), static_cast<unsigned long long>(n),
                 merge_sort ? "merge_sort" : "partitioned");
}

}  // namespace tovlex
