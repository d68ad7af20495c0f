#include "engine/graph/schema/connection_stats.h"

#include <algorithm>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/type_connectivity_scan.h"
#include "engine/graph/schema/property_stats.h"
#include "engine/util/error.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {

namespace {

struct KeyPairHash {
  std::size_t operator()(const std::pair<InternedKey, InternedKey>& p) const noexcept {
    FxHasher h;
    h.write_u64(p.first.value);
    h.write_u64(p.second.value);
    return static_cast<std::size_t>(h.finish());
  }
};

using PairCounts = absl::flat_hash_map<std::pair<InternedKey, InternedKey>, std::uint64_t, KeyPairHash>;

struct PairTally {
  PairCounts outgoing;
  PairCounts incoming;
};

// The far end's type: from the dense table when one was built, else from the storage.
struct FarTypes {
  const GraphBackend& backend;
  std::optional<NodeTypeTable> table;
  std::optional<InternedKey> of(std::uint32_t node) const {
    if (!table) return backend.node_type_of(node);
    const std::uint16_t code = table->code(node);
    if (code == 0) return std::nullopt;
    return table->key(code);
  }
};

// A type that holds a good share of the graph meets most nodes at its far ends: one pass over
// the nodes for a dense type table is then cheaper than a node record read per relationship.
FarTypes far_types(const DirGraph& graph, std::uint64_t type_nodes) {
  FarTypes far{graph.backend, std::nullopt};
  if (type_nodes >= 4096 && type_nodes * 32 >= graph.node_total())
    far.table = NodeTypeTable::build(graph.backend.innermost());
  return far;
}

void count_node(const GraphBackend& backend, const FarTypes& far, std::uint32_t node,
                PairTally& tally) {
  for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
    const bool out = d == Direction::Outgoing;
    PairCounts& counts = out ? tally.outgoing : tally.incoming;
    EdgeCursor edges = backend.edges_directed(node, d);
    while (std::optional<EdgeRef> e = edges.next()) {
      const std::optional<InternedKey> other = far.of(out ? e->target : e->source);
      if (!other) continue;
      ++counts[{e->connection_type, *other}];
    }
  }
}

std::vector<ConnectionCount> named(const DirGraph& graph, const PairCounts& counts) {
  std::vector<ConnectionCount> out;
  out.reserve(counts.size());
  for (const auto& [key, n] : counts)
    out.push_back({graph.interner.resolve(key.first), graph.interner.resolve(key.second), n});
  return out;
}

void sort_by_names(std::vector<ConnectionCount>& list) {
  std::sort(list.begin(), list.end(), [](const ConnectionCount& a, const ConnectionCount& b) {
    return std::tie(a.connection_type, a.other_type) < std::tie(b.connection_type, b.other_type);
  });
}

NodeList type_nodes(const DirGraph& graph, std::string_view node_type) {
  std::optional<NodeList> list = graph.nodes_of_type(node_type);
  if (!list)
    throw EngineError::invalid_argument(missing_node_type_text(graph, node_type));
  return std::move(*list);
}

}  // namespace

ConnectionStats neighbors_schema_stats(const DirGraph& graph, std::string_view node_type) {
  PinGuard pin = graph.backend.pin_reads();
  const NodeList list = type_nodes(graph, node_type);
  const FarTypes far = far_types(graph, list.size());
  PairTally tally;
  if (far.table) {
    // A type this large meets a good share of all relationships: one pass over the relationship
    // array in storage order beats walking each node's adjacency, which jumps through memory.
    // An edge counts for every end that is a node of the type, as the per-node walk counts it.
    std::vector<bool> member;
    list.for_each([&](std::uint32_t n) {
      if (n >= member.size()) member.resize(std::size_t{n} + 1 + member.size() / 2, false);
      member[n] = true;
    });
    auto of_type = [&](std::uint32_t n) { return n < member.size() && member[n]; };
    AllEdgesIter edges = graph.backend.all_edges();
    while (auto e = edges.next()) {
      const auto [source, target, connection] = *e;
      if (of_type(source))
        if (auto other = far.of(target)) ++tally.outgoing[{connection, *other}];
      if (of_type(target))
        if (auto other = far.of(source)) ++tally.incoming[{connection, *other}];
    }
  } else {
    list.for_each([&](std::uint32_t n) { count_node(graph.backend, far, n, tally); });
  }
  ConnectionStats out{named(graph, tally.outgoing), named(graph, tally.incoming)};
  sort_by_names(out.outgoing);
  sort_by_names(out.incoming);
  return out;
}

ConnectionStats connection_stats(const DirGraph& graph, std::string_view node_type) {
  PinGuard pin = graph.backend.pin_reads();
  std::optional<NodeList> found = graph.nodes_of_type(node_type);
  if (!found || found->size() <= kConnectionExactNodes)
    return neighbors_schema_stats(graph, node_type);
  const NodeList& list = *found;
  const double factor =
      static_cast<double>(list.size()) / static_cast<double>(kConnectionSampleNodes);
  // A sample of 10,000 nodes reads few far ends: the storage answers them directly, and no
  // table of every node's type is built for it.
  const FarTypes far{graph.backend, std::nullopt};
  PairTally tally;
  std::uint64_t seen = 0;
  list.for_each([&](std::uint32_t n) {
    if (seen++ < kConnectionSampleNodes) count_node(graph.backend, far, n, tally);
  });
  ConnectionStats out{named(graph, tally.outgoing), named(graph, tally.incoming)};
  for (std::vector<ConnectionCount>* list_of : {&out.outgoing, &out.incoming}) {
    for (ConnectionCount& c : *list_of) c.count = scale_count(c.count, factor);
    std::stable_sort(list_of->begin(), list_of->end(),
                     [](const ConnectionCount& a, const ConnectionCount& b) {
                       if (a.count != b.count) return a.count > b.count;
                       return a.connection_type < b.connection_type;
                     });
  }
  return out;
}

}  // namespace tovlex
