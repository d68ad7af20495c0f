#include "engine/graph/dir_graph/type_connectivity_scan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

using KeyTriple = std::tuple<InternedKey, InternedKey, InternedKey>;

struct KeyTripleHash {
  std::size_t operator()(const KeyTriple& t) const noexcept {
    FxHasher h;
    h.write_u64(std::get<0>(t).value);
    h.write_u64(std::get<1>(t).value);
    h.write_u64(std::get<2>(t).value);
    return static_cast<std::size_t>(h.finish());
  }
};

using TripleCounts = absl::flat_hash_map<KeyTriple, std::uint64_t, KeyTripleHash>;

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

// The mapped endpoint section widened to whole pages, or nothing when it is not mapped.
std::span<std::byte> advisable_region(const DiskGraph& disk) {
  const MmapOrVec<EdgeEndpoint>& endpoints = disk.sections().endpoints;
  if (!endpoints.is_mapped()) return {};
  std::span<const std::byte> bytes = endpoints.as_bytes();
  if (bytes.empty()) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t aligned = start & ~(static_cast<std::uintptr_t>(page_size()) - 1);
  return {reinterpret_cast<std::byte*>(aligned), bytes.size() + (start - aligned)};
}

// Memory advice only steers the kernel's paging; a refusal changes no count.
void advise(std::span<std::byte> region, int advice) {
  if (!region.empty()) (void)::madvise(region.data(), region.size(), advice);
}

void count_edge(const DiskGraph& disk, TripleCounts& counts, std::uint32_t source,
                std::uint32_t target, InternedKey type) {
  const std::optional<InternedKey> s = disk.node_type_of(source);
  if (!s) return;
  const std::optional<InternedKey> t = disk.node_type_of(target);
  if (!t) return;
  ++counts[KeyTriple{*s, type, *t}];
}

std::vector<TripleCounts> count_edge_ranges(
    const DiskGraph& disk, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  // One chunk per range: each fills a map of its own, so the counting takes no lock.
  return parallel::run_region(ranges.size(), 1, [&](const parallel::Chunk& chunk) {
    TripleCounts counts;
    const auto [begin, end] = ranges[chunk.begin];
    for (std::uint32_t e = begin; e < end; ++e) {
      const EdgeEndpoint ep = disk.edge_endpoint(e);
      if (ep.tombstone()) continue;
      count_edge(disk, counts, ep.source, ep.target, ep.connection_type);
    }
    return counts;
  });
}

TripleCounts scan_disk(const DiskGraph& disk) {
  // Indices past the endpoint records read as removed, so the high-water mark bounds the walk.
  const std::uint64_t total = disk.next_edge_index();
  TripleCounts merged;
  if (total == 0) return merged;
  const std::span<std::byte> region = advisable_region(disk);
  advise(region, MADV_SEQUENTIAL);
  std::vector<TripleCounts> parts;
  try {
    parts = count_edge_ranges(disk, type_connectivity::edge_ranges(
                                        total, std::max<std::size_t>(parallel::pool_size(), 1)));
  } catch (...) {
    advise(region, MADV_DONTNEED);
    throw;
  }
  advise(region, MADV_DONTNEED);
  for (TripleCounts& part : parts) {
    if (merged.empty()) {
      merged = std::move(part);
      continue;
    }
    for (const auto& [key, n] : part) merged[key] += n;
  }
  return merged;
}

TripleCounts scan_memory(const GraphBackend& backend) {
  TripleCounts counts;
  AllEdgesIter edges = backend.all_edges();
  while (auto e = edges.next()) {
    const auto [source, target, type] = *e;
    const std::optional<InternedKey> s = backend.node_type_of(source);
    if (!s) continue;
    const std::optional<InternedKey> t = backend.node_type_of(target);
    if (!t) continue;
    ++counts[KeyTriple{*s, type, *t}];
  }
  return counts;
}

}  // namespace

namespace type_connectivity {

std::vector<std::pair<std::uint32_t, std::uint32_t>> edge_ranges(std::uint64_t total,
                                                                std::uint64_t threads) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  if (total == 0) return out;
  const std::uint64_t chunk = std::max(total / std::max<std::uint64_t>(threads, 1), kMinRangeEdges);
  for (std::uint64_t begin = 0; begin < total; begin += chunk) {
    const std::uint64_t end = std::min(begin + chunk, total);
    out.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  }
  return out;
}

}  // namespace type_connectivity

std::vector<TypeConnectivity> type_connectivity_scan(const DirGraph& graph) {
  TripleCounts counts;
  {
    PinGuard pin = graph.backend.pin_reads();
    const GraphBackend& storage = graph.backend.innermost();
    if (const DiskGraph* disk = storage.as_disk())
      counts = scan_disk(*disk);
    else
      counts = scan_memory(storage);
  }
  std::vector<TypeConnectivity> rows;
  rows.reserve(counts.size());
  for (const auto& [k, n] : counts) {
    rows.push_back(TypeConnectivity{graph.interner.resolve(std::get<0>(k)),
                                    graph.interner.resolve(std::get<1>(k)),
                                    graph.interner.resolve(std::get<2>(k)), n});
  }
  std::sort(rows.begin(), rows.end(), [](const TypeConnectivity& a, const TypeConnectivity& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::tie(a.source_type, a.connection_type, a.target_type) <
           std::tie(b.source_type, b.connection_type, b.target_type);
  });
  return rows;
}

}  // namespace tovlex
