#include "engine/io/export/left_behind.h"

#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"

namespace tovlex {

namespace {

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// "Type.column" of a store key (type, column + "_emb").
std::string store_name(const EmbeddingRegistryKey& key) {
  std::string column = key.second;
  if (column.size() > 4 && column.ends_with("_emb")) column.resize(column.size() - 4);
  return fmt::format("{}.{}", key.first, column);
}

}  // namespace

std::vector<std::string> left_behind_warnings(const DirGraph& graph,
                                              std::span<const std::uint32_t> nodes, bool all_nodes,
                                              std::string_view what, std::string_view where,
                                              const std::set<std::string>& series_kept) {
  absl::flat_hash_set<std::uint64_t> taken;
  if (!all_nodes) taken.insert(nodes.begin(), nodes.end());
  auto in_scope = [&](std::uint64_t node) { return all_nodes || taken.contains(node); };

  std::vector<std::string> out;
  struct Series {
    std::uint64_t nodes = 0;
    std::set<std::string> channels;
  };
  std::map<std::string, Series> series;
  for (const auto& [node, s] : graph.node_timeseries) {
    if (!in_scope(node) || s.dates.empty()) continue;
    const auto named = node_type_name_and_id(graph, static_cast<std::uint32_t>(node));
    if (!named) continue;
    Series& entry = series[named->first];
    ++entry.nodes;
    for (const auto& [channel, _values] : s.channels) entry.channels.insert(channel);
  }
  for (const auto& [type, s] : series)
    if (!series_kept.contains(type))
      out.push_back(fmt::format(
        "{}: the time series of {} '{}' node(s) (channels {}) are not carried over; {}", what,
        s.nodes, type, joined(s.channels), where));

  auto stores = [&](const EmbeddingStoreMap& map, bool of_edges) {
    for (const auto& [key, store] : map) {
      std::uint64_t vectors = 0;
      for (const auto& [entity, _slot] : store->node_to_slot()) {
        if (!of_edges) {
          if (in_scope(entity)) ++vectors;
          continue;
        }
        if (all_nodes) {
          ++vectors;
          continue;
        }
        const auto ends = graph.backend.edge_endpoints(static_cast<std::uint32_t>(entity));
        if (ends && in_scope(ends->first) && in_scope(ends->second)) ++vectors;
      }
      if (vectors == 0) continue;
      out.push_back(fmt::format("{}: the {} vector(s) of the {} vector store '{}' are not carried "
                                "over; {}",
                                what, vectors, of_edges ? "relationship" : "node",
                                store_name(key), where));
    }
  };
  stores(graph.node_embeddings, false);
  stores(graph.edge_embeddings, true);
  return out;
}

}  // namespace tovlex
