#include "engine/languages/cypher/executor/sampled_filter_estimate.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/known_typed_degree.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/relationship_reads.h"

namespace tovlex {
namespace {

using M = cypher::PropertyMatcher;

bool sampled_kind(const M& m) {
  return m.as<M::In>() != nullptr || m.as<M::GreaterThan>() != nullptr ||
         m.as<M::GreaterOrEqual>() != nullptr || m.as<M::LessThan>() != nullptr ||
         m.as<M::LessOrEqual>() != nullptr || m.as<M::Range>() != nullptr ||
         m.as<M::StartsWith>() != nullptr;
}

// The node at `at` of the list.
std::uint32_t node_at(const NodeList& list, std::uint64_t at) {
  switch (list.shape()) {
    case NodeList::Shape::Plain:
      return list.plain_nodes()[at];
    case NodeList::Shape::Packed:
      return NodeList::read_le32(&list.packed_bytes()[4 * at]);
    case NodeList::Shape::Chunks:
      for (const auto& chunk : list.chunk_list()) {
        if (at < chunk.size()) return chunk[at];
        at -= chunk.size();
      }
      break;
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> sampled_nodes_kept(const DirGraph& graph, std::string_view type,
                                                std::string_view property, const M& condition) {
  if (!sampled_kind(condition)) return std::nullopt;
  const std::optional<NodeList> list = graph.nodes_of_type(type);
  if (!list || list->empty()) return std::nullopt;
  const std::uint64_t total = list->size();
  const std::uint64_t sampled = std::min<std::uint64_t>(total, kFilterSampleNodes);
  const cypher::PropertyMatcherMap test{{std::string(property), condition}};
  // Planning holds no pin of its own; a disk graph's records read here live as long as this one.
  PinGuard pin = graph.backend.pin_reads();
  NodeScanContext ctx;
  ctx.graph = &graph;
  ctx.parallel_allowed = false;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < sampled; ++i) {
    // Evenly spread: the i-th of `sampled` equal parts of the list, at its start.
    const std::uint64_t at = static_cast<std::uint64_t>(
        static_cast<double>(i) * static_cast<double>(total) / static_cast<double>(sampled));
    if (node_matches_properties(ctx, node_at(*list, at), test)) ++kept;
  }
  if (sampled == total) return kept;
  const double share = kept == 0 ? 0.5 / static_cast<double>(sampled)
                                 : static_cast<double>(kept) / static_cast<double>(sampled);
  return static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(total)));
}

// The relationships one estimate reads: past them it ends at the node it is at, once it has
// visited the fewest nodes that tell an average. A node's relationships are tested for the far
// node's type up to a bound, and counted further up to a larger one, the far share of the tested
// ones standing for the rest: a node of very many (a hub) costs no more than a few of the others,
// yet counts as the many it has, so a type whose nodes mostly hold more than the first bound is
// not judged to hold that bound each. The counting ends, too, once it has passed the relationships
// a few of the visited nodes may count between them, past the fewest nodes that tell a mean of
// hubs.
constexpr std::uint64_t kSampledRelationships = 4096;
constexpr std::uint64_t kFewestSampledNodes = 32;
constexpr std::uint64_t kRelationshipsReadPerNode = 1024;
constexpr std::uint64_t kRelationshipsCountedPerNode = 16384;
constexpr std::uint64_t kCountedRelationships = 8 * kRelationshipsCountedPerNode;
constexpr std::uint64_t kFewestCountedNodes = 8;

std::optional<double> sampled_relationships_per_node(const DirGraph& graph, std::string_view type,
                                                     std::string_view connection_type,
                                                     cypher::Direction direction,
                                                     std::optional<std::string_view> far_type) {
  const std::optional<NodeList> list = graph.nodes_of_type(type);
  if (!list || list->empty()) return std::nullopt;
  const std::uint64_t total = list->size();
  const std::uint64_t sampled = std::min<std::uint64_t>(total, kFilterSampleNodes);
  const InternedKey rel = InternedKey::from_name(connection_type);
  const std::optional<InternedKey> far = far_type ? std::optional(InternedKey::from_name(*far_type)) : std::nullopt;
  std::vector<tovlex::Direction> ways;
  if (direction != cypher::Direction::Incoming) ways.push_back(tovlex::Direction::Outgoing);
  if (direction != cypher::Direction::Outgoing) ways.push_back(tovlex::Direction::Incoming);
  // Planning holds no pin of its own; a disk graph's records read here live as long as this one.
  PinGuard pin = graph.backend.pin_reads();
  const cypher::KnownTypedDegrees known_degrees(graph.backend, rel);
  std::uint64_t read = 0;
  std::uint64_t counted_all = 0;
  double found_share = 0;
  std::uint64_t visited = 0;
  // The nodes in the order of the golden ratio's multiples over the list: every first few of
  // them are spread over it, so a count that ends early still samples the whole type.
  constexpr double kGolden = 0.6180339887498949;
  double place = 0;
  while (visited < sampled && (visited < kFewestSampledNodes || read < kSampledRelationships) &&
         (visited < kFewestCountedNodes || counted_all < kCountedRelationships)) {
    const std::uint64_t at = std::min(total - 1, static_cast<std::uint64_t>(place * static_cast<double>(total)));
    place += kGolden;
    if (place >= 1.0) place -= 1.0;
    const std::uint32_t node = node_at(*list, at);
    std::uint64_t tested = 0;
    std::uint64_t counted = 0;
    std::uint64_t kept = 0;
    for (const tovlex::Direction way : ways) {
      // Where the graph knows how many there are, the walk reads only the ones it tests for the
      // far node's type (none without one); the count is the walk's own.
      const std::optional<std::uint64_t> known = known_degrees.of(node, way);
      const std::uint64_t bound =
          known ? counted + std::min(*known, kRelationshipsCountedPerNode - counted) : kRelationshipsCountedPerNode;
      if (known && !far) {
        const std::uint64_t taken = bound - counted;
        const std::uint64_t tests = std::min(taken, kRelationshipsReadPerNode - tested);
        tested += tests;
        kept += tests;
        counted = bound;
        continue;
      }
      cypher::TypedEdgeCursor cursor = cypher::edges_directed_typed(graph.backend, node, way, true, rel);
      while (counted < bound) {
        if (known && tested >= kRelationshipsReadPerNode) {
          counted = bound;
          break;
        }
        const std::optional<EdgeRef> e = cursor.next();
        if (!e) break;
        ++counted;
        if (tested >= kRelationshipsReadPerNode) continue;
        ++tested;
        const std::uint32_t other = way == tovlex::Direction::Outgoing ? e->target : e->source;
        if (!far || graph.primary_type_of(other) == far) ++kept;
      }
    }
    read += tested;
    counted_all += counted;
    found_share += tested == 0 ? 0.0
                               : static_cast<double>(kept) * static_cast<double>(counted) / static_cast<double>(tested);
    ++visited;
  }
  return found_share / static_cast<double>(visited);
}

}  // namespace tovlex
