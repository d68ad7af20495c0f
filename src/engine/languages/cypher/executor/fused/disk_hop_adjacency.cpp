#include "engine/languages/cypher/executor/fused/disk_hop_adjacency.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {
namespace {

struct HopAdjacencyKey {
  RetrievalGraphState graph;
  std::uint64_t type = 0;
  bool outgoing = true;
  std::uint32_t edge_bound = 0;
  std::uint64_t edges = 0;
  std::uint64_t slots = 0;
  friend bool operator==(const HopAdjacencyKey&, const HopAdjacencyKey&) = default;
};

// The rows of the last two (type, direction) walks: the two directions of an undirected walk,
// no more, since each holds a number per relationship of its type.
using HopAdjacencyCache = RetrievalAnswerCache<HopAdjacencyKey, HopAdjacency, 2>;

HopAdjacencyCache& hop_adjacency_cache() {
  static HopAdjacencyCache cache;
  return cache;
}

constexpr std::uint32_t kGatherCheckEvery = 1u << 16;

HopAdjacency gather(const CypherExecutor& exec, const DiskGraph& disk, InternedKey type, bool outgoing,
                    std::uint32_t edge_bound, std::uint64_t slots) {
  HopAdjacency out;
  out.offsets.assign(static_cast<std::size_t>(slots) + 1, 0);
  const auto key_of = [&](const EdgeEndpoint& ep) { return outgoing ? ep.source : ep.target; };
  const auto fits = [&](const EdgeEndpoint& ep) {
    return !ep.tombstone() && ep.connection_type == type && ep.source < slots && ep.target < slots;
  };
  for (std::uint32_t e = 0; e < edge_bound; ++e) {
    if (e % kGatherCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const EdgeEndpoint ep = disk.edge_endpoint(e);
    if (fits(ep)) ++out.offsets[key_of(ep) + 1];
  }
  for (std::size_t n = 1; n < out.offsets.size(); ++n) out.offsets[n] += out.offsets[n - 1];
  out.peers.resize(out.offsets.back());
  std::vector<std::uint32_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (std::uint32_t e = 0; e < edge_bound; ++e) {
    if (e % kGatherCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const EdgeEndpoint ep = disk.edge_endpoint(e);
    if (fits(ep)) out.peers[next[key_of(ep)]++] = outgoing ? ep.target : ep.source;
  }
  return out;
}

}  // namespace

std::shared_ptr<const HopAdjacency> disk_hop_adjacency(const CypherExecutor& exec, const DiskGraph& disk,
                                                       InternedKey type, tovlex::Direction direction, bool build) {
  const bool outgoing = direction == tovlex::Direction::Outgoing;
  const std::uint32_t edge_bound = disk.next_edge_index();
  const std::uint64_t slots = node_slot_bound(exec.graph());
  const HopAdjacencyKey key{retrieval_graph_state(exec), type.value, outgoing, edge_bound, disk.edge_count(), slots};
  // A statement in a transaction reads a graph its own writes may have changed.
  const bool shareable = exec.identity() == nullptr;
  if (shareable) {
    if (std::shared_ptr<const HopAdjacency> known = hop_adjacency_cache().find(key)) return known;
  }
  if (!build) return nullptr;
  return hop_adjacency_cache().get(shareable, key,
                                   [&] { return gather(exec, disk, type, outgoing, edge_bound, slots); });
}

}  // namespace tovlex::cypher
