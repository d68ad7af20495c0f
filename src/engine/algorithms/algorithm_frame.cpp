#include "engine/algorithms/algorithm_frame.h"

#include <algorithm>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"

namespace tovlex::graph_algorithms {

namespace {
// Lists up to this long are sorted by insertion, which keeps equal scores in node order.
constexpr std::size_t kInsertionSortLimit = 20;
}  // namespace

bool algorithm_limit_reached(const SearchLimits& limits) {
  if (limits.deadline.expired()) return true;
  return limits.cancel != nullptr && limits.cancel->is_cancelled();
}

EngineError procedure_timeout_error() {
  return EngineError::cypher_timeout(std::string(PROCEDURE_TIMEOUT_MESSAGE), 0, 0);
}

void throw_if_limit_reached(const SearchLimits& limits) {
  if (algorithm_limit_reached(limits)) throw procedure_timeout_error();
}

TypeKeys connection_type_keys(const std::vector<std::string>& names) {
  TypeKeys keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(InternedKey::from_name(name));
  return keys;
}

std::optional<TypeKeys> connection_type_keys(
    const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  return connection_type_keys(*names);
}

std::vector<std::uint32_t> scoped_node_list(const DirGraph& graph, const NodeScope* scope) {
  std::vector<std::uint32_t> nodes;
  if (scope == nullptr) {
    NodeIndexIter it = graph.backend.node_indices();
    while (std::optional<std::uint32_t> n = it.next()) nodes.push_back(*n);
    // The whole graph is the user's nodes: the graph's own skills and recipes are not scored.
    drop_internal_nodes(graph, nodes);
    return nodes;
  }
  NodeSetIter it = graph.backend.nodes_in_set(*scope);
  while (std::optional<std::uint32_t> n = it.next()) nodes.push_back(*n);
  return nodes;
}

std::vector<std::uint32_t> nodes_of_types(const DirGraph& graph,
                                          const std::vector<std::string>& types) {
  std::vector<std::uint32_t> nodes;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (std::find(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(i), types[i]) !=
        types.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (std::optional<NodeList> list = graph.nodes_of_type(types[i])) {
      list->for_each([&](std::uint32_t n) { nodes.push_back(n); });
    }
  }
  return nodes;
}

std::vector<std::uint32_t> position_map(const DirGraph& graph,
                                        const std::vector<std::uint32_t>& nodes) {
  std::vector<std::uint32_t> positions(graph.node_bound(), kNoPosition);
  for (std::size_t p = 0; p < nodes.size(); ++p) {
    TOVLEX_CHECK(nodes[p] < positions.size(), "scope node beyond the node-index bound");
    positions[nodes[p]] = static_cast<std::uint32_t>(p);
  }
  return positions;
}

void for_each_scoped_edge(const DirGraph& graph, const TypeKeys* keys, const NodeScope* scope,
                          const std::vector<std::uint32_t>& positions,
                          absl::FunctionRef<void(std::uint32_t, std::uint32_t)> visit) {
  AllEdgesIter edges = graph.backend.all_edges();
  while (auto e = edges.next()) {
    const auto& [source, target, type] = *e;
    if (!key_admitted(keys, type)) continue;
    if (scope != nullptr && (!scope->contains(source) || !scope->contains(target))) continue;
    if (source >= positions.size() || target >= positions.size()) continue;
    const std::uint32_t ps = positions[source];
    const std::uint32_t pt = positions[target];
    if (ps == kNoPosition || pt == kNoPosition) continue;
    visit(ps, pt);
  }
}

void sort_scores_descending(std::vector<ScoredNode>& scores) {
  // "Before" is a strictly greater score; a NaN is neither greater nor smaller than anything,
  // which std::sort tolerates as long as the relation stays a strict weak order on the rest.
  auto before = [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; };
  if (scores.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < scores.size(); ++i) {
      ScoredNode item = scores[i];
      std::size_t j = i;
      while (j > 0 && before(item, scores[j - 1])) {
        scores[j] = scores[j - 1];
        --j;
      }
      scores[j] = item;
    }
    return;
  }
  // NaN breaks the transitivity std::sort relies on; ordering them as the lowest scores keeps
  // the comparison a strict weak order, and they compare equal to each other.
  std::sort(scores.begin(), scores.end(), [](const ScoredNode& a, const ScoredNode& b) {
    const bool an = a.score != a.score;
    const bool bn = b.score != b.score;
    if (an || bn) return !an && bn;
    return a.score > b.score;
  });
}

ReaderRegistration::ReaderRegistration(const DirGraph& graph) : pin_(graph.backend.pin_reads()) {}

}  // namespace tovlex::graph_algorithms
