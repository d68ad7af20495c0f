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

// Counts keyed by (source type code, target type code, connection type): the codes of a
// NodeTypeTable, packed into one word so the map stays small and in cache.
using CodeCounts = absl::flat_hash_map<std::uint64_t, std::uint64_t>;

std::uint64_t pack(std::uint16_t source, std::uint16_t target, std::uint32_t connection) noexcept {
  return (std::uint64_t{source} << 48) | (std::uint64_t{target} << 32) | connection;
}

// Connection type keys as 32-bit codes; edges of one type tend to come in runs, so the last
// key is kept at hand.
class ConnectionCodes {
 public:
  std::uint32_t code(InternedKey key) {
    if (last_ && key == last_key_) return last_code_;
    auto [it, fresh] = codes_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
    if (fresh) keys_.push_back(key);
    last_ = true;
    last_key_ = key;
    last_code_ = it->second;
    return last_code_;
  }
  InternedKey key(std::uint32_t code) const { return keys_[code]; }
  // Codes of another instance re-numbered into this one.
  std::vector<std::uint32_t> absorb(const ConnectionCodes& other) {
    std::vector<std::uint32_t> remap;
    remap.reserve(other.keys_.size());
    for (InternedKey k : other.keys_) remap.push_back(code(k));
    return remap;
  }

 private:
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> codes_;
  std::vector<InternedKey> keys_;
  bool last_ = false;
  InternedKey last_key_;
  std::uint32_t last_code_ = 0;
};

struct RangeCounts {
  CodeCounts counts;
  ConnectionCodes connections;
};

void add_triple(const NodeTypeTable& types, RangeCounts& into, std::uint32_t source,
                std::uint32_t target, InternedKey connection) {
  const std::uint16_t s = types.code(source);
  if (s == 0) return;
  const std::uint16_t t = types.code(target);
  if (t == 0) return;
  ++into.counts[pack(s, t, into.connections.code(connection))];
}

TripleCounts resolve_codes(const NodeTypeTable& types, const RangeCounts& range) {
  TripleCounts out;
  for (const auto& [packed, n] : range.counts) {
    const auto s = static_cast<std::uint16_t>(packed >> 48);
    const auto t = static_cast<std::uint16_t>(packed >> 32);
    const auto c = static_cast<std::uint32_t>(packed);
    out[KeyTriple{types.key(s), range.connections.key(c), types.key(t)}] += n;
  }
  return out;
}

std::vector<RangeCounts> count_edge_ranges(
    const DiskGraph& disk, const NodeTypeTable& types,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  // One chunk per range: each fills a map of its own, so the counting takes no lock.
  return parallel::run_region(ranges.size(), 1, [&](const parallel::Chunk& chunk) {
    RangeCounts counts;
    const auto [begin, end] = ranges[chunk.begin];
    for (std::uint32_t e = begin; e < end; ++e) {
      const EdgeEndpoint ep = disk.edge_endpoint(e);
      if (ep.tombstone()) continue;
      add_triple(types, counts, ep.source, ep.target, ep.connection_type);
    }
    return counts;
  });
}

TripleCounts scan_disk(const DiskGraph& disk, const NodeTypeTable& types) {
  // Indices past the endpoint records read as removed, so the high-water mark bounds the walk.
  const std::uint64_t total = disk.next_edge_index();
  if (total == 0) return {};
  const std::span<std::byte> region = advisable_region(disk);
  advise(region, MADV_SEQUENTIAL);
  std::vector<RangeCounts> parts;
  try {
    parts = count_edge_ranges(
        disk, types,
        type_connectivity::edge_ranges(total, std::max<std::size_t>(parallel::pool_size(), 1)));
  } catch (...) {
    advise(region, MADV_DONTNEED);
    throw;
  }
  advise(region, MADV_DONTNEED);
  RangeCounts merged;
  for (RangeCounts& part : parts) {
    const std::vector<std::uint32_t> remap = merged.connections.absorb(part.connections);
    for (const auto& [packed, n] : part.counts) {
      const std::uint64_t key = (packed & ~std::uint64_t{0xFFFFFFFF}) | remap[static_cast<std::uint32_t>(packed)];
      merged.counts[key] += n;
    }
  }
  return resolve_codes(types, merged);
}

TripleCounts scan_memory(const GraphBackend& backend, const NodeTypeTable& types) {
  RangeCounts counts;
  AllEdgesIter edges = backend.all_edges();
  while (auto e = edges.next()) {
    const auto [source, target, type] = *e;
    add_triple(types, counts, source, target, type);
  }
  return resolve_codes(types, counts);
}

// Without a type table (more types than its codes hold): each end looked up in the storage.
TripleCounts scan_by_lookup(const GraphBackend& backend) {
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

std::optional<NodeTypeTable> NodeTypeTable::build(const GraphBackend& backend) {
  NodeTypeTable table;
  absl::flat_hash_map<InternedKey, std::uint16_t, InternedKeyHash> codes;
  InternedKey last_key;
  std::uint16_t last_code = 0;
  NodeIndexIter nodes = backend.node_indices();
  while (std::optional<std::uint32_t> n = nodes.next()) {
    const std::optional<InternedKey> type = backend.node_type_of(*n);
    if (!type) continue;
    if (last_code == 0 || *type != last_key) {
      auto [it, fresh] = codes.try_emplace(*type, static_cast<std::uint16_t>(table.keys_.size() + 1));
      if (fresh) {
        if (table.keys_.size() == 0xFFFE) return std::nullopt;
        table.keys_.push_back(*type);
      }
      last_key = *type;
      last_code = it->second;
    }
    if (*n >= table.codes_.size()) table.codes_.resize(std::size_t{*n} + 1, 0);
    table.codes_[*n] = last_code;
  }
  return table;
}

std::vector<TypeConnectivity> type_connectivity_scan(const DirGraph& graph) {
  TripleCounts counts;
  {
    PinGuard pin = graph.backend.pin_reads();
    const GraphBackend& storage = graph.backend.innermost();
    std::optional<NodeTypeTable> types = NodeTypeTable::build(storage);
    if (!types)
      counts = scan_by_lookup(storage);
    else if (const DiskGraph* disk = storage.as_disk())
      counts = scan_disk(*disk, *types);
    else
      counts = scan_memory(storage, *types);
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
